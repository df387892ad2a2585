#pragma once

#include <fmt/format.h>

#include <array>
#include <boost/asio/cancellation_signal.hpp>
#include <span>

#include "tolvrane/http/asio.hpp"
#include "tolvrane/http/buffered_parse.hpp"
#include "tolvrane/http/message_parser.hpp"
#include "tolvrane/http/upstream/inflater.hpp"
#include "tolvrane/http/write_now.hpp"

namespace tolvrane::http {

struct RelayResult {
    error_code readError;
    std::string readMessage;  // a failure of the body's decoding
    error_code writeError;
    uint64_t bodyBytes = 0;  // written after the prefix, chunk framing included

    bool ok() const { return !readError && readMessage.empty() && !writeError; }
};

// Ends a relay from outside: once *requested is set no further read or write
// starts, and the write in progress is stopped through the slot, also between
// its steps.
struct RelayStop {
    const bool* requested = nullptr;
    asio::cancellation_slot writes;

    bool now() const { return requested && *requested; }
};

// Writes one piece of a body, framed as a chunk when chunked, after the
// prefix (the message header still unsent), all in one write; adds the bytes
// written after the prefix to bodyBytes.
template <typename Out>
Task<error_code> writeBodyPiece(Out& out, std::string_view& prefix, std::string_view piece,
                                bool chunked, asio::cancellation_slot slot, uint64_t& bodyBytes) {
    if (piece.empty()) co_return error_code{};
    char size[24];
    size_t sizeLength =
        chunked ? static_cast<size_t>(fmt::format_to(size, "{:x}\r\n", piece.size()) - size) : 0;
    std::array<asio::const_buffer, 4> buffers{
        asio::buffer(prefix.data(), prefix.size()), asio::buffer(size, sizeLength),
        asio::buffer(piece.data(), piece.size()), asio::buffer("\r\n", chunked ? 2 : 0)};
    const size_t prefixSize = prefix.size();
    prefix = {};
    auto [ec, n] = co_await writeAll(out, buffers, slot);
    if (n > prefixSize) bodyBytes += n - prefixSize;
    co_return ec;
}

// Copies the body of the message that the parser has read the header of, from
// one stream to the other, through one fixed buffer: as it is, chunked, or
// decompressed first. Back-pressure comes from waiting for every write. The
// outgoing header (prefix) goes out with the first piece, or alone at the end.
// Stopped, the relay ends with operation_aborted (a read in progress is for the
// caller to cancel).
template <bool isRequest, typename In, typename Out>
Task<RelayResult> relayBody(In& in, beast::flat_buffer& buffer, MessageParser<isRequest>& parser,
                            Out& out, bool chunked, Inflater* inflater, std::span<char> piece,
                            std::string_view prefix = {}, RelayStop stop = {}) {
    RelayResult result;
    const auto stopped = [&] {
        if (stop.now()) result.readError = asio::error::operation_aborted;
        return stop.now();
    };
    while (!parser.is_done()) {
        if (stopped()) co_return result;
        parser.setBodyBuffer(piece);
        error_code ec;
        if (!parseBuffered(parser, buffer, ec)) {
            auto [readError, n] = co_await bhttp::async_read_some(in, buffer, parser, kAwait);
            ec = readError;
        }
        if (ec == bhttp::error::need_buffer) ec = {};
        size_t got = parser.bodyReceived();
        if (got > 0) {
            std::string_view data(piece.data(), got);
            if (stopped()) co_return result;
            if (!inflater) {
                result.writeError = co_await writeBodyPiece(out, prefix, data, chunked, stop.writes,
                                                            result.bodyBytes);
            } else {
                inflater->setInput(data);
                while (true) {
                    auto inflated = inflater->next();
                    if (!inflated) {
                        result.readMessage = inflated.error();
                        co_return result;
                    }
                    if (inflated->empty()) break;
                    if (stopped()) co_return result;
                    result.writeError = co_await writeBodyPiece(out, prefix, *inflated, chunked,
                                                                stop.writes, result.bodyBytes);
                    if (result.writeError) break;
                }
            }
            if (result.writeError) co_return result;
        }
        if (ec) {
            result.readError = ec;
            co_return result;
        }
    }
    if (inflater && !inflater->finished()) result.readMessage = "unexpected EOF";
    if (!prefix.empty()) {
        auto [ec, n] = co_await writeAll(out, asio::buffer(prefix.data(), prefix.size()));
        result.writeError = ec;
    }
    co_return result;
}

}  // namespace tolvrane::http
