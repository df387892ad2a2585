/*
 * Runs tolvrane against a generated config.json and waits until it accepts connections. The
 * constructor does what is needed once: it picks the port, fills the cache directory, writes the
 * configuration and keeps the environment in members. start relies only on those, which lets
 * restart launch a new process on the same files and port.
 */
#include "proxy_under_test.hpp"

#include <signal.h>

#include <thread>

#include "http_client.hpp"

namespace testsupport {

ProxyUnderTest::ProxyUnderTest(Options options) {
    port_ = options.port != 0 ? options.port : freePort();
    std::filesystem::create_directories(cacheDir());
    // The cache directory has to exist by now, because TempDir::write opens the file without
    // creating its parents.
    for (const auto& [name, content] : options.cacheFiles) dir_.write("cache/" + name, content);
    std::string config = "{\"proxy\":{\"address\":\"127.0.0.1:" + std::to_string(port_) + "\"" +
                         options.proxySettings + "},\"kest\":{\"host\":\"" + options.upstream +
                         "\"},\"cache\":{\"directory\":\"" + cacheDir().string() +
                         "\",\"autoUpdateDuration\":\"" + options.autoUpdateDuration + "\"" +
                         options.cacheSettings + "},\"channels\":" + options.channels +
                         ",\"callbacks\":" + options.callbacks + options.extraConfig;
    if (options.metricsPort != 0) {
        config +=
            ",\"metrics\":{\"address\":\"127.0.0.1:" + std::to_string(options.metricsPort) + "\"}";
    }
    config += "}";
    dir_.write("config.json", config);
    env_ = baseEnvironment();
    env_["API_KEY"] = options.apiKey;
    env_["TOLVRANE_TEST_WORKER_PAUSE_MS"] = std::to_string(options.workerPauseMs);
    if (!options.fetchAtStart) env_["TOLVRANE_TEST_NO_FETCH_AT_START"] = "1";
    // Applied last, so a test can override any variable set above, API_KEY included.
    for (const auto& [k, v] : options.env) env_[k] = v;
    metricsPort_ = options.metricsPort;
    stderrTo_ = options.stderrTo;
    start();
}

void ProxyUnderTest::start() {
    started_ = false;
    // The new process is launched before the assignment destroys the old one, which is why restart
    // waits for the old one's end first.
    process_ = std::make_unique<Process>(tolvraneBinary(), std::vector<std::string>{}, env_,
                                         dir_.path(), stderrTo_);
    if (!process_->waitForLog("start proxy on")) return;
    // The metrics listener opens just after the proxy's own: a test that uses
    // it must not see the moment between the two.
    auto listening = [&](int port) {
        // Up to 200 tries with 10 ms between them, about two seconds; each trial connection is
        // closed again at once.
        for (int attempt = 0; attempt < 200; ++attempt) {
            if (RawConnection(port).connected()) return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return false;
    };
    started_ = listening(port_) && (metricsPort_ == 0 || listening(metricsPort_));
}

bool ProxyUnderTest::restart() {
    // Nothing is sent to a process that has ended already.
    process_->signal(SIGTERM);
    process_->wait();
    start();
    return started_;
}

}  // namespace testsupport
