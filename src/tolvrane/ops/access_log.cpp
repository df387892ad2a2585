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
#include "tolvrane/base/partial_line.hpp"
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

// How long a destination replaced by configure stays open for the batches
// made before: the loops hand theirs over within 100 ms.
constexpr auto kPreviousKept = 5s;

// Writes the batches in order with as few calls as the system allows. Returns
// how many bytes went out, and the error that stopped it (0: none).
std::pair<size_t, int> writeBatches(int fd, const std::vector<std::string_view>& batches) {
    size_t total = 0;
    size_t first = 0;      // the first batch not yet out whole
    size_t firstSent = 0;  // of which this much is out
    std::vector<iovec> pieces;
    while (first < batches.size()) {
        pieces.clear();
        for (size_t i = first; i < batches.size() && pieces.size() < IOV_MAX; ++i) {
            const size_t skip = i == first ? firstSent : 0;
            // NOLINTNEXTLINE(cppcoreguidelines-pro-type-const-cast): writev only reads
            pieces.push_back(
                {const_cast<char*>(batches[i].data()) + skip, batches[i].size() - skip});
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

std::string nameOf(const std::string& path, int fd) {
    if (!path.empty()) return path;
    return fd == STDOUT_FILENO ? "stdout" : "stderr";
}

constexpr uint64_t packSetting(const AccessLog::Setting& setting) {
    return setting.generation << 2 | (setting.format == AccessLog::Format::Json ? 2 : 0) |
           (setting.enabled ? 1 : 0);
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

AccessLog::Setting AccessLog::setting() const {
    const uint64_t packed = setting_.load(std::memory_order_relaxed);
    return {(packed & 1) != 0, (packed & 2) != 0 ? Format::Json : Format::Combined, packed >> 2};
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
        next.generation = ++generations_;
        next_.push_back(std::move(next));
        setting_.store(packSetting({on, format, generations_}), std::memory_order_relaxed);
    }
    wake_.notify_one();
    return {};
}

void AccessLog::write(std::string lines, uint64_t generation) {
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
            pending_.push_back({std::move(lines), generation});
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
        const bool urgent =
            reopen_ || !next_.empty() || (flushing_ > 0 && !pending_.empty() && !failing_);
        if (pending_.empty() && !urgent) {
            // A destination replaced by configure is let go once its time is up.
            if (!previous_.empty()) {
                wake_.wait_until(lock, previous_.front().second);
                std::erase_if(previous_, [now = std::chrono::steady_clock::now()](auto& kept) {
                    return now >= kept.second;
                });
            } else {
                wake_.wait(lock);
            }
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

AccessLog::Destination* AccessLog::destinationOf(uint64_t generation) {
    if (destination_.generation == generation) return &destination_;
    for (auto& [kept, until] : previous_)
        if (kept.generation == generation) return &kept;
    return nullptr;
}

int AccessLog::writeTo(Destination& to, std::vector<Batch>& batches) {
    if (to.fd < 0) {
        batches.clear();  // the log was off for them
        return 0;
    }
    std::vector<std::string_view> texts;
    texts.reserve(batches.size());
    for (const Batch& batch : batches) texts.emplace_back(batch.lines);
    auto [sent, error] = writeBatches(to.fd, texts);
    const std::string name = nameOf(to.path, to.fd);
    if (error == 0) {
        if (sent > 0) metrics::countAccessLogWritten(sent);
        if (failing_ && name == failedName_) logf("access log: writing to {} works again", name);
        batches.clear();
        return 0;
    }
    metrics::countAccessLogWriteFailure();
    if (!failing_) logf("access log: cannot write to {}: {}; retrying", name, errnoText(error));
    failedName_ = name;
    size_t whole = 0;
    while (whole < batches.size() && sent >= batches[whole].lines.size())
        sent -= batches[whole++].lines.size();
    batches.erase(batches.begin(), batches.begin() + static_cast<std::ptrdiff_t>(whole));
    size_t counted = 0;
    for (size_t i = 0; i < whole; ++i) counted += texts[i].size();
    if (!batches.empty()) {
        // A line cut short by the disk is taken back off a file of its own and
        // goes out whole later: the rest of it would otherwise begin the next
        // file of a rotation. Standard output and error may have other writers:
        // there the rest follows the part.
        const size_t resume =
            to.file ? takeBackPartialLine(to.fd, batches.front().lines, sent) : sent;
        batches.front().lines.erase(0, resume);
        counted += resume;
    }
    if (counted > 0) metrics::countAccessLogWritten(counted);
    return error;
}

void AccessLog::writePending(std::unique_lock<std::mutex>& lock) {
    std::vector<Batch> batches(std::make_move_iterator(pending_.begin()),
                               std::make_move_iterator(pending_.end()));
    pending_.clear();
    pendingBytes_ = 0;
    const bool reopen = std::exchange(reopen_, false);
    std::vector<Destination> next = std::exchange(next_, {});
    writing_ = true;
    lock.unlock();

    for (Destination& replacing : next) {
        previous_.emplace_back(std::move(destination_),
                               std::chrono::steady_clock::now() + kPreviousKept);
        destination_ = std::move(replacing);
    }
    if (next.empty() && reopen && !destination_.path.empty()) {
        // Lines not yet written when logrotate moved the file belong in the new one.
        auto opened = openForAppending(destination_.path);
        if (opened) {
            destination_.file = std::move(*opened);
            destination_.fd = destination_.file.get();
        } else {
            logf("access log: cannot reopen: {}; writing on to the file it had", opened.error());
        }
    }

    // In order, each run of batches to the destination made for it; what
    // cannot be written waits, with everything after it.
    std::vector<Batch> left;
    int error = 0;
    for (size_t i = 0; i < batches.size() && error == 0;) {
        Destination* to = destinationOf(batches[i].generation);
        size_t end = i + 1;
        while (end < batches.size() && destinationOf(batches[end].generation) == to) ++end;
        const auto first = batches.begin() + static_cast<std::ptrdiff_t>(i);
        const auto last = batches.begin() + static_cast<std::ptrdiff_t>(end);
        i = end;
        if (to == nullptr) {
            // Their destination's time ran out while it failed: dropped, as they
            // belong in no other file and would hold back the lines after them.
            size_t lines = 0;
            for (auto batch = first; batch != last; ++batch) lines += lineCount(batch->lines);
            metrics::countAccessLogDropped(lines);
            continue;
        }
        std::vector<Batch> run(std::make_move_iterator(first), std::make_move_iterator(last));
        error = writeTo(*to, run);
        if (error != 0) {
            left = std::move(run);
            left.insert(left.end(), std::make_move_iterator(last),
                        std::make_move_iterator(batches.end()));
        }
    }
    std::erase_if(previous_, [now = std::chrono::steady_clock::now()](auto& kept) {
        return now >= kept.second;
    });

    lock.lock();
    failing_ = error != 0;
    lastWrite_ = std::chrono::steady_clock::now();
    for (auto it = left.rbegin(); it != left.rend(); ++it) {
        pendingBytes_ += it->lines.size();
        pending_.push_front(std::move(*it));
    }
    writing_ = false;
    written_.notify_all();
}

}  // namespace tolvrane
