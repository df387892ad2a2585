#pragma once

#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <map>
#include <string>
#include <thread>
#include <vector>

namespace testsupport {

// A scratch directory removed at the end of the test.
class TempDir {
  public:
    TempDir();
    ~TempDir();
    const std::filesystem::path& path() const { return path_; }
    std::filesystem::path operator/(const std::string& name) const { return path_ / name; }
    void write(const std::string& name, const std::string& content) const;

  private:
    std::filesystem::path path_;
};

std::string readFile(const std::filesystem::path& path);

// A started program with its standard error and output in files; stopped by its pid.
class Process {
  public:
    // Where standard error goes: straight to the file, or through a pipe of
    // the least size the system allows, which the test reads into the file
    // and may stop reading (holdStderr), as a stalled journald does.
    enum class Stderr { File, Pipe };

    Process(const std::string& binary, const std::vector<std::string>& args,
            const std::map<std::string, std::string>& env, const std::filesystem::path& cwd,
            Stderr stderrTo = Stderr::File);
    ~Process();
    Process(const Process&) = delete;
    Process& operator=(const Process&) = delete;

    pid_t pid() const { return pid_; }
    // The log once a running program has written what it had logged: its lines
    // reach standard error from a thread of its own, a few milliseconds after
    // they were logged, so the log is read when it has not grown for a while.
    std::string log() const;
    // What has reached the log so far, at once.
    std::string logSoFar() const;
    // What the program wrote on standard output so far.
    std::string output() const;
    // Waits until the log holds the text; false after the time-out.
    bool waitForLog(const std::string& text,
                    std::chrono::milliseconds timeout = std::chrono::seconds(10),
                    size_t occurrences = 1) const;
    // In the log as log() reads it.
    size_t countInLog(const std::string& text) const;
    // Waits for the process to end; its exit status, or -1 after the time-out.
    int wait(std::chrono::milliseconds timeout = std::chrono::seconds(10));
    void signal(int sig) const;
    // With Stderr::Pipe: nothing more is read from the pipe until released.
    void holdStderr() { held_ = true; }
    void releaseStderr() { held_ = false; }

  private:
    // Copies the pipe into the file while not held, until the program's end.
    void relay(int from);

    pid_t pid_ = -1;
    bool reaped_ = false;
    int status_ = -1;
    std::filesystem::path logPath_;
    std::filesystem::path outputPath_;
    std::atomic<bool> held_{false};
    std::atomic<bool> stopRelay_{false};
    std::thread relay_;
};

// The path of the built tolvrane binary (set by the build).
std::string tolvraneBinary();

// The number of descriptors the process holds open; -1 when it cannot be read.
int openDescriptors(pid_t pid);

// A TCP socket listening on 127.0.0.1 at the port (zero: one the kernel
// chooses), which is set to the one bound; -1 when that port is taken.
int listenOnLoopback(int& port);

// A free TCP port on 127.0.0.1 (bound and released), below the ephemeral range,
// and claimed for this process's life: no other test process is given it.
int freePort();

// Polls the condition every 20 ms until it holds; false when it still does not after the time-out.
template <typename Condition>
bool waitUntil(Condition condition, std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (!condition()) {
        if (std::chrono::steady_clock::now() >= deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return true;
}

// The environment a test process runs with: PATH and the given variables only.
std::map<std::string, std::string> baseEnvironment();

}  // namespace testsupport
