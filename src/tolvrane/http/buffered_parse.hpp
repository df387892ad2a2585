#pragma once

#include "tolvrane/http/asio.hpp"
#include "tolvrane/http/message_parser.hpp"

namespace tolvrane::http {

// Parses what the buffer holds already, without a trip through the reactor
// (Beast's reads complete through the queue even when they need no read).
// False when the parser needs bytes from the stream for its next step, or
// the buffer holds none; ec carries a parse error.
template <bool isRequest>
bool parseBuffered(MessageParser<isRequest>& parser, beast::flat_buffer& buffer, error_code& ec) {
    if (buffer.size() == 0) return false;
    const size_t used = parser.put(buffer.data(), ec);
    buffer.consume(used);
    if (ec == bhttp::error::need_more) {
        ec = {};
        return false;
    }
    return used > 0 || ec;
}

// Reads a message header: from the buffer when it holds the whole header (a
// request that came in one piece), else from the stream.
template <typename Stream, bool isRequest>
Task<error_code> readHeader(Stream& stream, beast::flat_buffer& buffer,
                            MessageParser<isRequest>& parser) {
    error_code ec;
    if (parseBuffered(parser, buffer, ec) && (ec || parser.is_header_done())) co_return ec;
    auto [readError, n] = co_await bhttp::async_read_header(stream, buffer, parser, kAwait);
    co_return readError;
}

}  // namespace tolvrane::http
