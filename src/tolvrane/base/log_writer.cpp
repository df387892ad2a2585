#include "tolvrane/base/log_writer.hpp"

#include <fmt/format.h>
#include <poll.h>
#include <pthread.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <utility>

#include "tolvrane/base/log.hpp"

namespace tolvrane {

namespace {

// What the writer's buffer keeps between writes; one grown by a stall beyond
// this is let go once written.
constexpr size_t kKeptCapacity = size_t{256} << 10;

// Between the tries of a descriptor that fails (closed, or its reader gone).
constexpr auto kRetry = std::chrono::seconds(1);

struct Outcome {
    size_t written = 0;    // bytes that went out
    uint64_t lost = 0;     // lines that did not go out whole (zero: all did)
    bool midLine = false;  // what went out ends inside a line
};

// Writes all of the text, waiting for the descriptor as long as it takes.
// Nothing is taken back off standard error when a failure cuts a line short:
// others may write to it too (a shell's 2>&1, the access log's "stderr").
Outcome writeAll(int fd, std::string_view text) {
    size_t written = 0;
    while (written < text.size()) {
        const ssize_t n = ::write(fd, text.data() + written, text.size() - written);
        if (n > 0) {
            written += static_cast<size_t>(n);
            continue;
        }
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && errno == EAGAIN) {
            // A descriptor made non-blocking by whoever gave it to us.
            pollfd writable{fd, POLLOUT, 0};
            ::poll(&writable, 1, -1);
            continue;
        }
        const std::string_view lost = text.substr(written);
        return {written, static_cast<uint64_t>(std::count(lost.begin(), lost.end(), '\n')),
                written > 0 && text[written - 1] != '\n'};
    }
    return {written};
}

}  // namespace

LogWriter::LogWriter(int fd, size_t mostPending, LogTiming timing)
    : fd_(fd), mostPending_(mostPending), timing_(timing) {
    // Signals are for the threads that wait for them, whenever this one starts:
    // it starts with all of them blocked.
    sigset_t all;
    sigset_t before;
    sigfillset(&all);
    ::pthread_sigmask(SIG_BLOCK, &all, &before);
    thread_ = std::thread([this] { run(); });
    ::pthread_sigmask(SIG_SETMASK, &before, nullptr);
    // Told apart from the loops in top -H and /proc.
    ::pthread_setname_np(thread_.native_handle(), "error-log");
}

LogWriter::~LogWriter() {
    {
        std::lock_guard lock(mutex_);
        stop_ = true;
    }
    wake_.notify_one();
    thread_.join();
}

void LogWriter::append(std::string_view lines) {
    bool wakeWriter = false;
    {
        std::lock_guard lock(mutex_);
        if (dropped_ > 0 || pending_.size() + lines.size() > mostPending_) {
            dropped_ += static_cast<uint64_t>(std::count(lines.begin(), lines.end(), '\n'));
            return;
        }
        wakeWriter = asleep_ && pending_.empty();
        pending_.append(lines);
        appended_ += lines.size();
    }
    if (wakeWriter) wake_.notify_one();
}

bool LogWriter::flush(std::chrono::milliseconds longest) {
    std::unique_lock lock(mutex_);
    const uint64_t target = appended_;
    if (done_ >= target) return true;
    ++flushing_;
    wake_.notify_one();
    const bool all = written_.wait_for(lock, longest, [&] { return done_ >= target; });
    --flushing_;
    return all;
}

void LogWriter::run() {
    const auto napsBeforeSleep = std::max<int64_t>(1, timing_.quiet / timing_.gather);
    int64_t quietNaps = 0;
    std::unique_lock lock(mutex_);
    while (true) {
        // At the end what waits goes out once more, unless the descriptor fails.
        if (stop_ && (failing_ || (pending_.empty() && dropped_ == 0))) return;
        if (pending_.empty() && dropped_ == 0) {
            if (quietNaps >= napsBeforeSleep) {
                asleep_ = true;
                wake_.wait(lock, [this] { return !pending_.empty() || stop_; });
                asleep_ = false;
                quietNaps = 0;
                continue;  // the first line after a quiet time goes out at once
            }
            wake_.wait_for(lock, timing_.gather,
                           [this] { return stop_ || (flushing_ > 0 && !pending_.empty()); });
            if (pending_.empty()) ++quietNaps;
            continue;
        }
        quietNaps = 0;
        writePending(lock);
        // The next lines gather for a while, unless a flush or the end wants them
        // now; a descriptor that failed is tried again after a second.
        if (failing_) {
            wake_.wait_for(lock, kRetry, [this] { return stop_; });
        } else {
            wake_.wait_for(lock, timing_.gather, [this] { return stop_ || flushing_ > 0; });
        }
    }
}

void LogWriter::writePending(std::unique_lock<std::mutex>& lock) {
    taken_.swap(pending_);
    const size_t taken = taken_.size();
    const uint64_t dropped = std::exchange(dropped_, 0);
    lock.unlock();

    // The dropped lines came after all that was taken, and before all that comes next.
    if (dropped > 0)
        appendLogLine(taken_,
                      fmt::format("log: dropped {} lines while standard error could not be written",
                                  dropped));
    // A line cut short before ends where it stopped, so the next do not run on from it.
    if (midLine_) taken_.insert(0, 1, '\n');
    const Outcome outcome = writeAll(fd_, taken_);
    const uint64_t lost = outcome.lost;
    if (outcome.written > 0) midLine_ = outcome.midLine;
    taken_.clear();
    if (taken_.capacity() > kKeptCapacity) std::string().swap(taken_);

    lock.lock();
    done_ += taken;
    // The line saying how many, last of all, went with them: they are told of next time.
    if (lost > 0) dropped_ += dropped + lost - (dropped > 0 ? 1 : 0);
    failing_ = lost > 0;
    written_.notify_all();
}

}  // namespace tolvrane
