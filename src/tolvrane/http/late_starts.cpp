#include "tolvrane/http/late_starts.hpp"

#include <boost/asio/post.hpp>

#include "tolvrane/http/outstanding_read.hpp"

namespace tolvrane::http {

LateStarts::~LateStarts() {
    // Reads that outlive the loop's pieces must not come back here.
    for (const Entry& entry : entries_) entry.read->lateIn_ = nullptr;
}

void LateStarts::add(OutstandingRead& read, Socket& socket, beast::flat_buffer& buffer) {
    if (read.lateIn_) return;
    read.lateIn_ = this;
    read.lateSlot_ = entries_.size();
    entries_.push_back({&read, &socket, &buffer, turns_});
    if (!turnPosted_) {
        turnPosted_ = true;
        asio::post(executor_, [this] { turn(); });
    }
}

void LateStarts::cancel(OutstandingRead& read) {
    const size_t slot = read.lateSlot_;
    read.lateIn_ = nullptr;
    if (slot + 1 != entries_.size()) {
        entries_[slot] = entries_.back();
        entries_[slot].read->lateSlot_ = slot;
    }
    entries_.pop_back();
}

// An entry added after turn k is due at turn k + 2: that turn was posted by
// turn k + 1, so after the completions its adder queued.
void LateStarts::turn() {
    ++turns_;
    for (size_t i = 0; i < entries_.size();) {
        Entry entry = entries_[i];
        if (entry.addedAfterTurn + 2 > turns_) {
            ++i;
            continue;
        }
        cancel(*entry.read);  // moves the last entry into slot i
        entry.read->start(*entry.socket, *entry.buffer);
    }
    turnPosted_ = !entries_.empty();
    if (turnPosted_) asio::post(executor_, [this] { turn(); });
}

}  // namespace tolvrane::http
