#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <expected>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "tolvrane/base/unique_fd.hpp"

namespace tolvrane {

// The access log's destination and its writer. Lines come in batches of whole
// lines, handed over by the event loops, and a thread of its own writes them:
// no loop waits for the disk. It writes once 64 KiB have gathered, else 100 ms
// after its last write. A write that fails (a full disk) is retried each
// second and logged once per failure; batches that cannot wait for that are
// dropped and counted, so memory stays bounded.
class AccessLog {
  public:
    enum class Format { Combined, Json };

    AccessLog();
    ~AccessLog();  // writes what is left, then ends its thread
    AccessLog(const AccessLog&) = delete;
    AccessLog& operator=(const AccessLog&) = delete;

    // Where the lines go from now on: empty (off), "stderr", "stdout", or a
    // file appended to, created with mode 0640. A file that cannot be opened
    // changes nothing and says why.
    std::expected<void, std::string> configure(const std::string& destination, Format format);

    // Whether lines are wanted; read on the request path, so without a lock.
    bool enabled() const { return enabled_.load(std::memory_order_relaxed); }
    Format format() const { return format_.load(std::memory_order_relaxed); }

    // Hands over whole lines; never waits for the disk.
    void write(std::string lines);
    // Opens the file again by its name, for log rotation: the next write goes
    // to the new file. Logs why when it cannot, and keeps the old one.
    void reopen();
    // Waits until what was handed over is written, at most for the time given.
    void flush(std::chrono::milliseconds longest);

    // The batch size that is written without waiting for the 100 ms.
    static constexpr size_t kBatch = size_t{64} * 1024;

  private:
    // A file (path and descriptor) or a standard stream (no path).
    struct Destination {
        std::string path;
        UniqueFd file;
        int fd = -1;
    };

    void run();
    // Writes the pending batches; with the lock held on entry and on return.
    void writePending(std::unique_lock<std::mutex>& lock);

    std::atomic<bool> enabled_{false};
    std::atomic<Format> format_{Format::Combined};

    std::mutex mutex_;
    std::condition_variable wake_;     // the writer: work, or its end
    std::condition_variable written_;  // flush: the writer has caught up
    std::deque<std::string> pending_;
    size_t pendingBytes_ = 0;
    bool writing_ = false;  // the writer holds batches outside the lock
    bool reopen_ = false;
    int flushing_ = 0;  // callers of flush waiting
    bool stop_ = false;
    bool failing_ = false;  // the last write failed: the next waits a second
    // Set by configure, taken by the writer between writes: only the writer
    // touches the destination it writes to.
    std::optional<Destination> next_;
    Destination destination_;
    std::chrono::steady_clock::time_point lastWrite_;
    std::thread writer_;
};

}  // namespace tolvrane
