/*
 * Opens the listening socket and runs the server's I/O threads. serve calls listen, builds the
 * context that all sessions share, and starts acceptLoop, which gives each accepted socket its own
 * session coroutine. The acceptor and the context are locals of serve that the coroutines use by
 * reference, so serve must stay in its run and join calls while they work.
 */
#include "tolvrane/http/server.hpp"

#include <boost/asio/ip/v6_only.hpp>
#include <thread>

#include "tolvrane/base/log.hpp"
#include "tolvrane/http/error_text.hpp"
#include "tolvrane/http/server_context.hpp"
#include "tolvrane/http/session.hpp"
#include "tolvrane/proxy.hpp"

namespace tolvrane::http {

namespace {

struct ListenAddress {
    std::string host;
    std::string port;
};

// An empty address means port 80 on all interfaces, ":8080" gives an empty host, and "8080" is an
// error for lack of a colon.
std::expected<ListenAddress, std::string> splitHostPort(std::string_view address) {
    if (address.empty()) return ListenAddress{"", "80"};
    // The last colon is the separator, so the colons of an IPv6 host stay in the host, whose
    // brackets are then removed for the resolver.
    size_t colon = address.rfind(':');
    if (colon == std::string_view::npos) {
        return std::unexpected("listen tcp " + std::string(address) + ": address " +
                               std::string(address) + ": missing port in address");
    }
    std::string host(address.substr(0, colon));
    if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
    std::string port(address.substr(colon + 1));
    // Port 0 lets the system choose a free port.
    if (port.empty()) port = "0";
    return ListenAddress{host, port};
}

std::expected<tcp::acceptor, std::string> listen(asio::io_context& io, std::string_view address) {
    auto parts = splitHostPort(address);
    if (!parts) return std::unexpected(parts.error());
    const std::string prefix = "listen tcp " + std::string(address) + ": ";
    error_code ec;
    tcp::endpoint endpoint;
    if (parts->host.empty()) {
        unsigned long port = std::strtoul(parts->port.c_str(), nullptr, 10);
        endpoint = tcp::endpoint(tcp::v6(), static_cast<unsigned short>(port));
    } else {
        tcp::resolver resolver(io);
        auto results = resolver.resolve(parts->host, parts->port, tcp::resolver::passive, ec);
        if (ec || results.empty()) return std::unexpected(prefix + "lookup " + parts->host + ": " + lowerMessage(ec));
        endpoint = *results.begin();
    }
    tcp::acceptor acceptor(io);
    acceptor.open(endpoint.protocol(), ec);
    if (ec) return std::unexpected(prefix + "socket: " + lowerMessage(ec));
    // Lets a restarted server bind while old connections of the port are still in TIME_WAIT.
    acceptor.set_option(asio::socket_base::reuse_address(true), ec);
    // With v6_only off, the IPv6 wildcard socket takes IPv4 clients as well. It has to be set
    // before the bind.
    if (endpoint.address().is_v6()) acceptor.set_option(asio::ip::v6_only(false), ec);
    acceptor.bind(endpoint, ec);
    if (ec) return std::unexpected(prefix + "bind: " + lowerMessage(ec));
    acceptor.listen(asio::socket_base::max_listen_connections, ec);
    if (ec) return std::unexpected(prefix + "listen: " + lowerMessage(ec));
    return acceptor;
}

Task<void> acceptLoop(tcp::acceptor& acceptor, ServerContext& context) {
    asio::steady_timer backoff(acceptor.get_executor());
    auto delay = std::chrono::milliseconds(5);
    while (true) {
        // Each socket gets its own strand, so the handlers of one session never run at the same
        // time although several threads share the io_context.
        auto [ec, socket] = co_await acceptor.async_accept(asio::make_strand(context.ioContext), kAwait);
        if (ec) {
            // Running out of descriptors passes; wait a little and accept again.
            logf("http: Accept error: {}; retrying in {}ms", lowerMessage(ec), delay.count());
            backoff.expires_after(delay);
            co_await backoff.async_wait(kAwait);
            // Repeated failures wait 5, 10, 20 and so on up to 640 ms, then 1000 ms each; one
            // success goes back to 5.
            delay = std::min(delay * 2, std::chrono::milliseconds(1000));
            continue;
        }
        delay = std::chrono::milliseconds(5);
        auto executor = socket.get_executor();
        asio::co_spawn(executor, runSession(context, std::move(socket)), asio::detached);
    }
}

}  // namespace

// There is no successful return: the result is an error from listening or the final "server
// stopped".
std::expected<void, std::string> serve(Proxy& proxy) {
    unsigned threads = std::max(1u, std::thread::hardware_concurrency());
    asio::io_context io(static_cast<int>(threads));
    auto acceptor = listen(io, proxy.config().proxy.address);
    if (!acceptor) return std::unexpected(acceptor.error());
    ServerContext context(proxy, io, makeUpstreamTarget(proxy.config().kest.url.buffer()));
    asio::co_spawn(io, acceptLoop(*acceptor, context), asio::detached);
    std::vector<std::thread> workers;
    // Counts from 1 because the calling thread is a worker too, through its own run below.
    for (unsigned i = 1; i < threads; ++i) workers.emplace_back([&io] { io.run(); });
    io.run();
    for (auto& worker : workers) worker.join();
    return std::unexpected(std::string("http: server stopped"));
}

}  // namespace tolvrane::http
