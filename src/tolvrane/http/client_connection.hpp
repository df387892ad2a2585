#pragma once

#include <chrono>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "tolvrane/http/answer_record.hpp"
#include "tolvrane/http/asio.hpp"
#include "tolvrane/http/message_parser.hpp"
#include "tolvrane/http/outstanding_read.hpp"

namespace tolvrane::http {

// The client side of one connection.
class ClientConnection : public std::enable_shared_from_this<ClientConnection> {
  public:
    explicit ClientConnection(Socket s) : socket(std::move(s)), buffer(kReadBufferLimit) {}

    Socket socket;
    beast::flat_buffer buffer;  // outlives requests, so pipelined bytes are kept
    OutstandingRead read;       // into buffer
    std::string remoteIp;
    unsigned short remotePort = 0;  // 0: not known
    int status = 0;                 // of the last answer, for the metrics
    // The rest of what the access log tells of the last answer; each request
    // starts them afresh.
    AnsweredBy answeredBy = AnsweredBy::Local;
    uint64_t bodyBytes = 0;                     // the answer's body bytes sent
    std::chrono::nanoseconds upstreamTime{-1};  // to the upstream answer's head; <0: none
    // Its first byte, taken with the log on only; cleared once its line is written.
    std::chrono::steady_clock::time_point requestStart;
    std::unique_ptr<KeptRequestFacts> keptRequest;  // of a request parked (log on only)
    bool idle = false;                              // waiting for the next request
    // Handed to a wait for a new export, or to its read between requests: the
    // coroutines of its session have ended, and what it waits for goes on
    // with the connection.
    bool parked = false;
    // Set once the connection has waited for a new export: from then on it is
    // parked between requests too, so that a wake of many waiters leaves their
    // connections as small as it found them. A connection that never waited
    // keeps its coroutine between requests, which costs less per request.
    bool parksWhenIdle = false;
    // Unread request bytes may remain when the connection ends: drain them a
    // moment before closing.
    bool lingerOnClose = false;

    // The one buffer bodies are relayed through, in either direction, taken
    // on first use in a request; releaseRelayBuffer gives it back once the
    // request is answered, so that an idle connection holds none. The thread
    // keeps one for the next request instead of freeing it.
    std::span<char> relayBuffer() {
        if (!relayBuffer_) {
            relayBuffer_ = std::move(spareRelayBuffer());
            if (!relayBuffer_) relayBuffer_ = std::make_unique_for_overwrite<char[]>(kRelayPiece);
        }
        return {relayBuffer_.get(), kRelayPiece};
    }
    void releaseRelayBuffer() {
        if (!relayBuffer_) return;
        if (!spareRelayBuffer()) {
            spareRelayBuffer() = std::move(relayBuffer_);
        } else {
            relayBuffer_.reset();
        }
    }

  private:
    static constexpr size_t kRelayPiece = size_t{32} * 1024;
    static std::unique_ptr<char[]>& spareRelayBuffer() {
        thread_local std::unique_ptr<char[]> spare;
        return spare;
    }
    std::unique_ptr<char[]> relayBuffer_;
};

// The parts of a request line the handlers look at.
struct RequestLine {
    std::string_view target;  // as received
    std::string_view rawPath;
    std::string_view rawQuery;
    int version = 11;  // 10 or 11
    bool keepAlive = true;
    bool head = false;  // a HEAD: a local reply tells its body's length and sends none
};

}  // namespace tolvrane::http
