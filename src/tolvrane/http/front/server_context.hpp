#pragma once

#include <atomic>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <span>
#include <string>

#include "tolvrane/http/asio.hpp"
#include "tolvrane/http/front/first_fetch.hpp"
#include "tolvrane/http/message_parser.hpp"
#include "tolvrane/http/front/open_exports.hpp"
#include "tolvrane/http/front/outstanding_read.hpp"
#include "tolvrane/http/front/proxy_services.hpp"
#include "tolvrane/http/upstream/connections.hpp"

namespace tolvrane::http {

class ClientConnection;

// The open client connections, so a stop signal can close the idle ones.
class SessionRegistry {
public:
    void add(const std::shared_ptr<ClientConnection>& client);
    void remove(const std::shared_ptr<ClientConnection>& client);
    bool empty();
    // Stops reading new requests: idle connections are closed, busy ones end after their answer.
    void drain();
    bool draining() const { return draining_.load(std::memory_order_relaxed); }

private:
    std::mutex mutex_;
    std::set<std::shared_ptr<ClientConnection>> sessions_;
    std::atomic<bool> draining_{false};
};

// What every connection of the server shares.
struct ServerContext {
    ServerContext(ProxyServices& p, asio::io_context& io, UpstreamTarget target)
        : proxy(p), ioContext(io), upstream(std::move(target)),
          pool(io.get_executor(), p.timings().upstreamIdleTimeout) {}

    ProxyServices& proxy;
    asio::io_context& ioContext;
    unsigned threads = 1;  // running ioContext
    UpstreamTarget upstream;
    UpstreamPool pool;
    // Blocking work of requests (first fetches) runs here, off the I/O threads.
    asio::thread_pool blocking{4};
    FirstFetches firstFetches;
    OpenExports exports;
    SessionRegistry sessions;
    LazyTlsContext tls;
};

// The client side of one connection.
class ClientConnection {
public:
    explicit ClientConnection(tcp::socket s) : socket(std::move(s)), buffer(kReadBufferLimit) {}

    tcp::socket socket;
    beast::flat_buffer buffer;  // outlives requests, so pipelined bytes are kept
    OutstandingRead read;       // into buffer
    std::string remoteIp;
    int status = 0;     // of the last answer, for the metrics
    bool idle = false;  // waiting for the next request
    // Unread request bytes may remain when the connection ends: drain them a
    // moment before closing.
    bool lingerOnClose = false;

    // The one buffer bodies are relayed through, in either direction, made on
    // first use in a request; releaseRelayBuffer gives it back once the
    // request is answered, so that an idle connection holds none.
    std::span<char> relayBuffer() {
        if (!relayBuffer_) relayBuffer_ = std::make_unique_for_overwrite<char[]>(kRelayPiece);
        return {relayBuffer_.get(), kRelayPiece};
    }
    void releaseRelayBuffer() { relayBuffer_.reset(); }

private:
    static constexpr size_t kRelayPiece = 32 * 1024;
    std::unique_ptr<char[]> relayBuffer_;
};

// The parts of a request line the handlers look at.
struct RequestLine {
    std::string_view target;  // as received
    std::string_view rawPath;
    std::string_view rawQuery;
    int version = 11;  // 10 or 11
    bool keepAlive = true;
};

}  // namespace tolvrane::http
