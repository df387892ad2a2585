#pragma once

#include <functional>

#include "tolvrane/http/asio.hpp"
#include "tolvrane/http/late_starts.hpp"

namespace tolvrane::http {

// The one read kept outstanding on a client socket between two requests. It
// starts while the upstream works on an answer (unless the answer comes
// first, see LateStarts), where its end shows that the client went away, and
// goes on as the read of the next request. So no readiness wait is armed per
// request (an epoll_ctl each time), and an idle connection holds no buffer
// but the small room of this read.
//
// Its completion touches the buffer: once started, it must be awaited with
// finish() before anything else reads into that buffer or the buffer goes.
class OutstandingRead {
  public:
    OutstandingRead() = default;
    ~OutstandingRead() { cancelLateStart(); }
    OutstandingRead(const OutstandingRead&) = delete;
    OutstandingRead& operator=(const OutstandingRead&) = delete;

    // What an idle connection reads into; a longer header grows the buffer as it comes.
    static constexpr size_t kIdleRoom = size_t{2} * 1024;
    // What the watch of a waiting connection reads into when nothing is unread.
    static constexpr size_t kWatchRoom = 256;

    // Starts the read into the free room of the buffer, unless one is
    // outstanding already, the buffer is full, or the connection has ended.
    // An empty buffer gets the room given, one with pipelined bytes at least
    // the least a read of Beast's takes.
    void start(Socket& socket, beast::flat_buffer& buffer, size_t emptyRoom = kIdleRoom) {
        // After an end of stream the reactor waits for a readiness event that
        // never comes again: a read started then would wait for good.
        if (pending_ || ended_) return;
        const size_t least = buffer.size() == 0 ? emptyRoom : 512;
        const size_t free = buffer.max_size() - buffer.size();
        const size_t room = std::min(std::max(least, buffer.capacity() - buffer.size()), free);
        if (room == 0) return;
        pending_ = true;
        last_ = {};
        socket.async_read_some(buffer.prepare(room),
                               [this, &socket, &buffer](error_code ec, size_t n) {
                                   completed(socket, buffer, ec, n);
                               });
    }

    // Starts the read as the watch of a wait for a new export: no further
    // than the idle room, however much a client sends while it waits. A
    // waiting connection with nothing unread keeps only a small room: it is
    // there to see the client's end.
    void startWatchingWait(Socket& socket, beast::flat_buffer& buffer) {
        if (pending_ || buffer.size() >= kIdleRoom) return;
        if (buffer.size() == 0) buffer.shrink_to_fit();
        start(socket, buffer, kWatchRoom);
    }

    // Starts the read two turns of the loop late, as the watch of a request
    // that has gone upstream (see LateStarts).
    void startLate(LateStarts& late, Socket& socket, beast::flat_buffer& buffer) {
        if (!pending_ && !ended_) late.add(*this, socket, buffer);
    }
    void cancelLateStart() {
        if (lateIn_) lateIn_->cancel(*this);
    }

    bool outstanding() const { return pending_; }

    // Ends a read still outstanding without waiting for bytes: cancelled, or
    // completed with what had come already.
    Task<void> stop(Socket& socket) {
        if (!pending_) co_return;
        error_code ignored;
        socket.cancel(ignored);
        co_await finish();
    }

    // While set, an end of stream or an error of the read closes this socket
    // (an upstream connection's): the request it carries is cancelled. Bytes
    // of a next request are no reason to.
    void watch(Socket* upstream) { watched_ = upstream; }
    // While set, an end of stream or an error of the read cancels this timer:
    // the wait of a request for a new version ends when its client goes away.
    void endWaitOnEnd(Timer* wait) { endsWait_ = wait; }
    // Whether the connection's read has seen its end: nobody is left to answer.
    bool ended() const { return ended_; }

    // Calls then once the read outstanding completes, with its error, in place
    // of a coroutine awaiting finish(): a connection waiting for its next
    // request holds no coroutine. Only while a read is outstanding.
    void finishThen(std::move_only_function<void(error_code)> then) { waiter_ = std::move(then); }

    // Completes once no read is outstanding, with the error of the last one;
    // its bytes are in the buffer.
    Task<error_code> finish() {
        if (!pending_) co_return last_;
        auto [ec] = co_await asio::async_initiate<decltype(kAwait), void(error_code)>(
            [this](auto handler) { waiter_ = std::move(handler); }, kAwait);
        co_return ec;
    }

  private:
    friend class LateStarts;

    void completed(Socket& socket, beast::flat_buffer& buffer, error_code ec, size_t n) {
        buffer.commit(n);
        pending_ = false;
        last_ = ec;
        // Bytes of a next request while a wait goes on: the read goes on, so the
        // client's leaving still ends the wait. Once they fill the watch's room
        // nothing would see the client leave: the wait ends now instead.
        if (!ec && endsWait_ && !waiter_) {
            startWatchingWait(socket, buffer);
            if (pending_) return;
            endsWait_->cancel();
        }
        if (ec && ec != asio::error::operation_aborted) {
            ended_ = true;
            if (watched_) {
                error_code ignored;
                watched_->close(ignored);
            }
            if (endsWait_) endsWait_->cancel();
        }
        if (waiter_) {
            auto waiter = std::move(waiter_);
            std::move(waiter)(ec);
        }
    }

    bool pending_ = false;
    bool ended_ = false;  // by an end of stream or an error
    error_code last_;
    Socket* watched_ = nullptr;
    Timer* endsWait_ = nullptr;
    // The coroutine awaiting the read, or what goes on once it completes; the
    // read's completion runs on the connection's executor, so it calls it directly.
    std::move_only_function<void(error_code)> waiter_;
    LateStarts* lateIn_ = nullptr;  // while a late start is to come
    size_t lateSlot_ = 0;           // its entry there
};

}  // namespace tolvrane::http
