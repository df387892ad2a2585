#include "tolvrane/cluster/reply_framer.hpp"

#include <algorithm>
#include <charconv>

namespace tolvrane::cluster {

namespace {

// Longer than any line of a length; more is no reply.
constexpr size_t kMaxLine = 64;
// Deeper than any reply this system reads.
constexpr size_t kMaxDepth = 8;

}  // namespace

std::expected<ReplyFramer::Step, std::string> ReplyFramer::feed(std::string_view bytes) {
    Step step;
    while (step.consumed < bytes.size()) {
        if (bulkLeft_ > 0) {
            const uint64_t taken = std::min<uint64_t>(bulkLeft_, bytes.size() - step.consumed);
            bulkLeft_ -= taken;
            step.consumed += static_cast<size_t>(taken);
            if (bulkLeft_ == 0 && elementEnded()) {
                step.ended = true;
                return step;
            }
            continue;
        }
        const char c = bytes[step.consumed++];
        // A simple line (+, -, :) may be of any length: only its type and its
        // last byte are kept, to see it end in CRLF. Its length counts in the
        // reply's, which the connection bounds.
        const bool simple =
            !line_.empty() && (line_[0] == '+' || line_[0] == '-' || line_[0] == ':');
        if (simple && c != '\n') {
            if (line_.size() == 1) {
                line_ += c;
            } else {
                line_.back() = c;
            }
            continue;
        }
        line_ += c;
        if (c != '\n') {
            if (line_.size() > kMaxLine)
                return std::unexpected(std::string("a reply line too long"));
            continue;
        }
        auto ended = lineEnded();
        if (!ended) return std::unexpected(ended.error());
        if (*ended) {
            step.ended = true;
            return step;
        }
    }
    return step;
}

// A whole type line has come: true when the reply ends with it.
std::expected<bool, std::string> ReplyFramer::lineEnded() {
    std::string line = std::move(line_);
    line_.clear();
    if (line.size() < 3 || line[line.size() - 2] != '\r')
        return std::unexpected(std::string("a reply line without CRLF"));
    const char type = line[0];
    if (type == '+' || type == '-' || type == ':') return elementEnded();
    if (type != '$' && type != '*') return std::unexpected(std::string("an unknown reply type"));
    int64_t count = 0;
    const char* end = line.data() + line.size() - 2;
    auto [at, ec] = std::from_chars(line.data() + 1, end, count);
    if (ec != std::errc() || at != end || count < -1)
        return std::unexpected(std::string("a malformed reply length"));
    if (type == '$') {
        if (count == -1) return elementEnded();
        bulkLeft_ = static_cast<uint64_t>(count) + 2;
        return false;
    }
    if (count <= 0) return elementEnded();
    if (open_.size() >= kMaxDepth) return std::unexpected(std::string("a reply nested too deeply"));
    open_.push_back(count);
    return false;
}

// An element has ended: true when it was the last of the whole reply.
bool ReplyFramer::elementEnded() {
    while (!open_.empty()) {
        if (--open_.back() > 0) return false;
        open_.pop_back();
    }
    return true;
}

}  // namespace tolvrane::cluster
