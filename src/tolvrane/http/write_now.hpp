#pragma once

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/buffers_suffix.hpp>
#include <tuple>

#include "tolvrane/http/asio.hpp"

namespace tolvrane::http {

// The socket a stream writes to directly, or null when bytes go through a
// layer (TLS) first. Streams of their own add an overload.
inline Socket* plainSocket(Socket& socket) { return &socket; }

// Sends what the socket takes at once, without waiting: one system call and
// no trip through the reactor. Returns the bytes sent; a full socket is no error.
template <typename Buffers>
size_t sendNow(Socket& socket, const Buffers& buffers, error_code& ec,
               Socket::message_flags flags = 0) {
    if (!socket.non_blocking()) {
        socket.non_blocking(true, ec);
        if (ec) return 0;
    }
    const size_t sent = socket.send(buffers, flags, ec);
    if (ec == asio::error::would_block || ec == asio::error::try_again) ec = {};
    return sent;
}

// Writes the buffers whole: first what the socket takes at once (a header or
// a small body mostly fits), then the rest through the reactor, where the
// slot can stop it. Saves a queued completion, and its wake-up, per write.
template <typename Stream, typename Buffers>
Task<std::tuple<error_code, size_t>> writeAll(Stream& stream, const Buffers& buffers,
                                              asio::cancellation_slot slot = {}) {
    size_t sent = 0;
    if (Socket* socket = plainSocket(stream)) {
        error_code ec;
        sent = sendNow(*socket, buffers, ec);
        if (ec || sent == asio::buffer_size(buffers)) co_return std::tuple{ec, sent};
    }
    beast::buffers_suffix<Buffers> rest(buffers);
    rest.consume(sent);
    auto [ec, n] =
        co_await asio::async_write(stream, rest, asio::bind_cancellation_slot(slot, kAwait));
    co_return std::tuple{ec, sent + n};
}

}  // namespace tolvrane::http
