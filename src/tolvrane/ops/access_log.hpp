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
#include <vector>

#include "tolvrane/base/unique_fd.hpp"

namespace tolvrane {

// The access log's destination and its writer. Lines come in batches of whole
// lines, handed over by the event loops, and a thread of its own writes them:
// no loop waits for the disk. It writes once 64 KiB have gathered, else 100 ms
// after its last write. A write that fails (a full disk) is retried each
// second and logged once per failure, and once when it works again; a line it
// cut short is taken back off the file, so that no file holds part of a line.
// Batches that cannot wait for that are dropped and counted, so memory stays
// bounded.
class AccessLog {
  public:
    enum class Format { Combined, Json };

    // What lines are made now: whether any, in which format, and for which
    // configuration (each configure makes a new one).
    struct Setting {
        bool enabled = false;
        Format format = Format::Combined;
        uint64_t generation = 0;
    };

    AccessLog();
    ~AccessLog();  // writes what is left, then ends its thread
    AccessLog(const AccessLog&) = delete;
    AccessLog& operator=(const AccessLog&) = delete;

    // Where the lines go from now on: empty (off), "stderr", "stdout", or a
    // file appended to, created with mode 0640. A file that cannot be opened
    // changes nothing and says why. Batches made before still go where they
    // were meant to, in their format: the destination before stays open for
    // them a few seconds.
    std::expected<void, std::string> configure(const std::string& destination, Format format);

    // Read on the request path: one atomic load, no lock.
    Setting setting() const;
    bool enabled() const { return setting().enabled; }
    Format format() const { return setting().format; }

    // Hands over whole lines, made under the setting of that generation;
    // never waits for the disk.
    void write(std::string lines, uint64_t generation);
    // Opens the file again by its name, for log rotation: the lines not yet
    // written go to the new file. Logs why when it cannot, and keeps the old one.
    void reopen();
    // Waits until what was handed over is written, at most for the time given.
    void flush(std::chrono::milliseconds longest);

    // The batch size that is written without waiting for the 100 ms.
    static constexpr size_t kBatch = size_t{64} * 1024;

  private:
    // A file (path and descriptor) or a standard stream (no path), and the
    // generation of the configuration that named it.
    struct Destination {
        std::string path;
        UniqueFd file;
        int fd = -1;
        uint64_t generation = 0;
    };
    struct Batch {
        std::string lines;
        uint64_t generation = 0;
    };

    void run();
    // Writes the pending batches; with the lock held on entry and on return.
    void writePending(std::unique_lock<std::mutex>& lock);
    // Writes the batches to the destination; those not written whole stay in
    // them, the first one cut to what did not go out (a line the failure cut
    // short is taken back off the file and stays whole). Returns 0 or the error.
    int writeTo(Destination& to, std::vector<Batch>& batches);
    // Where batches of the generation go: the destination made for it while it
    // is kept; none once it is let go.
    Destination* destinationOf(uint64_t generation);

    // The generation, the format and whether on, in one word.
    std::atomic<uint64_t> setting_{0};

    std::mutex mutex_;
    std::condition_variable wake_;     // the writer: work, or its end
    std::condition_variable written_;  // flush: the writer has caught up
    std::deque<Batch> pending_;
    size_t pendingBytes_ = 0;
    uint64_t generations_ = 0;  // configurations so far
    bool writing_ = false;      // the writer holds batches outside the lock
    bool reopen_ = false;
    int flushing_ = 0;  // callers of flush waiting
    bool stop_ = false;
    bool failing_ = false;    // the last write failed: the next waits a second
    std::string failedName_;  // of the destination that failed last; the writer's only
    // Set by configure, taken by the writer between writes: only the writer
    // touches the destinations it writes to.
    std::vector<Destination> next_;
    Destination destination_;
    // Those configure replaced, for the batches made before, each until its time is up.
    std::vector<std::pair<Destination, std::chrono::steady_clock::time_point>> previous_;
    std::chrono::steady_clock::time_point lastWrite_;
    std::thread writer_;
};

}  // namespace tolvrane
