#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>

namespace tolvrane {

// When the writer of a log writes.
struct LogTiming {
    std::chrono::milliseconds gather{5};    // between writes while lines come
    std::chrono::milliseconds quiet{1000};  // without lines, then it sleeps
};

// Whole log lines on their way to a descriptor (standard error), written by a
// thread of its own: a thread that logs only appends under a lock and never
// waits for whoever reads the descriptor. While lines come, the writer takes
// what gathered every few milliseconds and writes it at once; after a second
// without lines it sleeps until the next one, which then wakes it (the one
// call a logging thread makes, at most once per quiet second). Lines that do
// not fit in what may wait are dropped and counted; a line saying how many
// follows once the descriptor takes lines again.
class LogWriter {
  public:
    // The descriptor stays the caller's.
    explicit LogWriter(int fd, size_t mostPending = kMostPending, LogTiming timing = {});
    ~LogWriter();  // writes what waits, then ends its thread
    LogWriter(const LogWriter&) = delete;
    LogWriter& operator=(const LogWriter&) = delete;

    // Whole lines, each ended by a newline; dropped when they cannot wait.
    void append(std::string_view lines);
    // Waits until the writer is done with what was appended before (written,
    // or lost to a descriptor that fails), at most for the time given: false
    // when the time ran out first.
    bool flush(std::chrono::milliseconds longest);

    // What may wait: a few seconds of a busy proxy's lines.
    static constexpr size_t kMostPending = size_t{4} << 20;

  private:
    void run();
    // Takes what waits and writes it; with the lock held on entry and on return.
    void writePending(std::unique_lock<std::mutex>& lock);

    const int fd_;
    const size_t mostPending_;
    const LogTiming timing_;

    std::mutex mutex_;
    std::condition_variable wake_;     // the writer: lines after a quiet time, a flush, the end
    std::condition_variable written_;  // flush: the writer has caught up
    std::string pending_;
    uint64_t dropped_ = 0;   // lines since the last that was taken; until the writer
                             // takes what waits, every line is dropped, so they
                             // are all of one gap
    uint64_t appended_ = 0;  // bytes taken in, so far
    uint64_t done_ = 0;      // of which the writer is done with (written or lost)
    bool failing_ = false;   // the last write failed
    bool midLine_ = false;   // it stopped inside a line, which the next write ends first
    bool asleep_ = false;    // waits for a line, not for time: the next line wakes it
    int flushing_ = 0;       // callers of flush waiting
    bool stop_ = false;
    std::string taken_;  // what the writer writes, outside the lock
    std::thread thread_;
};

}  // namespace tolvrane
