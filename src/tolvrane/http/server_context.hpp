#pragma once

#include <string>

#include "tolvrane/http/asio.hpp"
#include "tolvrane/http/first_fetch.hpp"
#include "tolvrane/http/upstream.hpp"

namespace tolvrane {
class Proxy;
}

namespace tolvrane::http {

// What every connection of the server shares.
struct ServerContext {
    ServerContext(Proxy& p, asio::io_context& io, UpstreamTarget target)
        : proxy(p), ioContext(io), upstream(std::move(target)) {
        tls.set_default_verify_paths();
    }

    Proxy& proxy;
    asio::io_context& ioContext;
    UpstreamTarget upstream;
    asio::ssl::context tls{asio::ssl::context::tls_client};
    UpstreamPool pool;
    // Blocking work of requests (first fetches) runs here, off the I/O threads.
    asio::thread_pool blocking{4};
    FirstFetches firstFetches;
};

// The client side of one connection.
struct ClientConnection {
    explicit ClientConnection(tcp::socket s) : socket(std::move(s)) {}

    tcp::socket socket;
    beast::flat_buffer buffer;  // outlives requests, so pipelined bytes are kept
    std::string remoteIp;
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
