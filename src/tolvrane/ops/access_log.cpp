#include "tolvrane/ops/access_log.hpp"

#include <fcntl.h>
#include <pthread.h>
#include <sys/uio.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <vector>

#include "tolvrane/base/errno_text.hpp"
#include "tolvrane/base/log.hpp"
#include "tolvrane/ops/metrics.hpp"

namespace tolvrane {

namespace {

using namespace std::chrono_literals;

// What may wait for a disk that takes no more; beyond it batches are dropped.
constexpr size_t kMostPending = size_t{8} << 20;

std::expected<UniqueFd, std::string> openForAppending(const std::string& path) {
    UniqueFd fd(::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NOCTTY, 0640));
    if (!fd) return std::unexpected("open " + path + ": " + errnoText(errno));
    return fd;
}

size_t lineCount(const std::string& lines) {
    return static_cast<size_t>(std::count(lines.begin(), lines.end(), '\n'));
}

// Writes the batches in order with as few calls as the system allows. Returns
// how many bytes went out, and the error that stopped it (0: none).
std::pair<size_t, int> writeBatches(int fd, const std::deque<std::string>& batches) {
    size_t total = 0;
    size_t first = 0;      // the first batch not yet out whole
    size_t firstSent = 0;  // of which this much is out
    std::vector<iovec> pieces;
    while (first < batches.size()) {
        pieces.clear();
        for (size_t i = first; i < batches.size() && pieces.size() < IOV_MAX; ++i) {
            const size_t skip = i == first ? firstSent : 0;
            pieces.push_back(
                {const_cast<char*>(batches[i].data()) + skip,  // NOLINT: writev reads only
                 batches[i].size() - skip});
        }
        const ssize_t sent = ::writev(fd, pieces.data(), static_cast<int>(pieces.size()));
        if (sent < 0) {
            if (errno == EINTR) continue;
            return {total, errno};
        }
        if (sent == 0) return {total, EIO};
        total += static_cast<size_t>(sent);
        size_t left = static_cast<size_t>(sent);
        while (left > 0) {
            const size_t rest = batches[first].size() - firstSent;
            if (left < rest) {
                firstSent += left;
                break;
            }
            left -= rest;
            ++first;
            firstSent = 0;
        }
    }
    return {total, 0};
}

}  // namespace

AccessLog::AccessLog() : writer_([this] { run(); }) {
    // Told apart from the loops in top -H and /proc.
    ::pthread_setname_np(writer_.native_handle(), "access-log");
}

AccessLog::~AccessLog() {
    {
        std::lock_guard lock(mutex_);
        stop_ = true;
    }
    wake_.notify_one();
    writer_.join();
}

std::expected<void, std::string> AccessLog::configure(const std::string& destination,
                                                      Format format) {
    Destination next;
    if (destination == "stderr") {
        next.fd = STDERR_FILENO;
    } else if (destination == "stdout") {
        next.fd = STDOUT_FILENO;
    } else if (!destination.empty()) {
        auto opened = openForAppending(destination);
        if (!opened) return std::unexpected(opened.error());
        next.path = destination;
        next.file = std::move(*opened);
        next.fd = next.file.get();
    }
    const bool on = next.fd >= 0;
    {
        std::lock_guard lock(mutex_);
        next_ = std::move(next);
    }
    wake_.notify_one();
    format_.store(format, std::memory_order_relaxed);
    enabled_.store(on, std::memory_order_relaxed);
    return {};
}

void AccessLog::write(std::string lines) {
    if (lines.empty()) return;
    size_t dropped = 0;
    bool wakeWriter = false;
    {
        std::lock_guard lock(mutex_);
        if (pendingBytes_ + lines.size() > kMostPending) {
            dropped = lineCount(lines);
        } else {
            // The first batch starts the writer's clock; a full one is due at once.
            wakeWriter = pending_.empty();
            pendingBytes_ += lines.size();
            pending_.push_back(std::move(lines));
            wakeWriter = wakeWriter || (pendingBytes_ >= kBatch && !failing_);
        }
    }
    if (dropped > 0) metrics::countAccessLogDropped(dropped);
    if (wakeWriter) wake_.notify_one();
}

void AccessLog::reopen() {
    {
        std::lock_guard lock(mutex_);
        reopen_ = true;
    }
    wake_.notify_one();
}

void AccessLog::flush(std::chrono::milliseconds longest) {
    std::unique_lock lock(mutex_);
    ++flushing_;
    wake_.notify_one();
    written_.wait_for(lock, longest, [this] { return pending_.empty() && !writing_; });
    --flushing_;
}

void AccessLog::run() {
    std::unique_lock lock(mutex_);
    while (!stop_) {
        // A failing disk is tried again each second, whatever asks for a write.
        const bool urgent = reopen_ || next_ || (flushing_ > 0 && !pending_.empty() && !failing_);
        if (pending_.empty() && !urgent) {
            wake_.wait(lock);
            continue;
        }
        const auto due = lastWrite_ + (failing_ ? 1s : 100ms);
        const bool full = pendingBytes_ >= kBatch && !failing_;
        if (!urgent && !full && std::chrono::steady_clock::now() < due) {
            wake_.wait_until(lock, due);
            continue;
        }
        writePending(lock);
    }
    // What is left goes out once more before the end.
    writePending(lock);
}

void AccessLog::writePending(std::unique_lock<std::mutex>& lock) {
    std::deque<std::string> batches;
    batches.swap(pending_);
    pendingBytes_ = 0;
    const bool reopen = std::exchange(reopen_, false);
    std::optional<Destination> next = std::exchange(next_, std::nullopt);
    writing_ = true;
    lock.unlock();

    // A new destination, or the file opened again, takes what is pending too:
    // lines not yet written when logrotate moved the file belong in the new one.
    if (next) {
        destination_ = std::move(*next);
    } else if (reopen && !destination_.path.empty()) {
        auto opened = openForAppending(destination_.path);
        if (opened) {
            destination_.file = std::move(*opened);
            destination_.fd = destination_.file.get();
        } else {
            logf("access log: cannot reopen: {}; writing on to the file it had", opened.error());
        }
    }

    const std::string name = destination_.path.empty()
                                 ? (destination_.fd == STDOUT_FILENO ? "stdout" : "stderr")
                                 : destination_.path;
    auto [sent, error] =
        destination_.fd >= 0 ? writeBatches(destination_.fd, batches) : std::pair<size_t, int>{};
    if (sent > 0) metrics::countAccessLogWritten(sent);
    if (error != 0) {
        metrics::countAccessLogWriteFailure();
        if (!failing_) logf("access log: cannot write to {}: {}; retrying", name, errnoText(error));
        // What did not go out goes first next time.
        while (!batches.empty() && sent >= batches.front().size()) {
            sent -= batches.front().size();
            batches.pop_front();
        }
        if (!batches.empty()) batches.front().erase(0, sent);
    } else {
        batches.clear();
    }

    lock.lock();
    failing_ = error != 0;
    lastWrite_ = std::chrono::steady_clock::now();
    for (auto it = batches.rbegin(); it != batches.rend(); ++it) {
        pendingBytes_ += it->size();
        pending_.push_front(std::move(*it));
    }
    writing_ = false;
    written_.notify_all();
}

}  // namespace tolvrane
