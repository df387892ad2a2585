#include "tolvrane/http/front/access_lines.hpp"

namespace tolvrane::http {

void AccessLines::add(const AccessEntry& entry) {
    if (!log_) return;
    const AccessLog::Setting setting = log_->setting();
    if (!setting.enabled) return;
    // A batch holds the lines of one setting: those made before go where it said.
    if (setting.generation != generation_) handOver();
    generation_ = setting.generation;
    const std::time_t now = std::time(nullptr);
    if (setting.format == AccessLog::Format::Json) {
        appendJsonLine(lines_, entry, now);
    } else {
        appendCombinedLine(lines_, entry, now);
    }
    if (lines_.size() >= AccessLog::kBatch) {
        handOver();
        return;
    }
    if (timing_) return;
    timing_ = true;
    timer_.expires_after(std::chrono::milliseconds(100));
    timer_.async_wait([this](error_code ec) {
        // Cancelled: the lines went already, or this is being destroyed.
        if (ec) return;
        timing_ = false;
        handOver();
    });
}

void AccessLines::handOver() {
    if (timing_) {
        timing_ = false;
        timer_.cancel();
    }
    if (lines_.empty() || !log_) return;
    std::string batch;
    batch.reserve(lines_.capacity());
    batch.swap(lines_);
    log_->write(std::move(batch), generation_);
}

}  // namespace tolvrane::http
