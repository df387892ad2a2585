#pragma once

#include <memory>
#include <string>

#include "process.hpp"

namespace testsupport {

// The built tolvrane running in a scratch directory with a config.json made
// from the given JSON members, listening on a free port of 127.0.0.1.
class ProxyUnderTest {
  public:
    struct Options {
        std::string upstream = "http://127.0.0.1:9";
        std::string extraConfig;  // more top-level JSON members, with a leading comma
        std::string autoUpdateDuration;
        std::string proxySettings;  // more members of "proxy", with a leading comma
        std::string cacheSettings;  // more members of "cache", with a leading comma
        std::string channels = "{}";
        std::string callbacks = "{}";
        std::string apiKey = "secret-key";
        int port = 0;         // of the proxy listener; zero: a free one
        int metricsPort = 0;  // set: the metrics listener on this port of 127.0.0.1
        int workerPauseMs = 200;
        // Whether the instance fetches what readiness and the hooks need at
        // start: left out where a test counts what the upstream gets.
        bool fetchAtStart = false;
        std::map<std::string, std::string> env;
        std::map<std::string, std::string> cacheFiles;  // in the cache directory before the start
        Process::Stderr stderrTo = Process::Stderr::File;
    };

    explicit ProxyUnderTest(Options options);
    ProxyUnderTest() : ProxyUnderTest(Options{}) {}

    int port() const { return port_; }
    Process& process() { return *process_; }
    const TempDir& dir() const { return dir_; }
    std::filesystem::path cacheDir() const { return dir_ / "cache"; }
    std::filesystem::path exportFile(const std::string& workspace) const {
        return cacheDir() / ("contentserver-export-" + workspace + ".json");
    }
    bool started() const { return started_; }
    // Starts the proxy again on its directory and cache (a warm restart),
    // once the running one, if any, has stopped; whether it started. The
    // process and its log are the new one's from then on.
    bool restart();

  private:
    void start();

    TempDir dir_;
    int port_ = 0;
    int metricsPort_ = 0;
    std::map<std::string, std::string> env_;
    Process::Stderr stderrTo_ = Process::Stderr::File;
    bool started_ = false;
    std::unique_ptr<Process> process_;
};

}  // namespace testsupport
