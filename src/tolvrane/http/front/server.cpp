#include "tolvrane/http/front/server.hpp"

#include <sched.h>

#include <boost/asio/ip/v6_only.hpp>
#include <boost/asio/signal_set.hpp>
#include <optional>
#include <thread>

#include "tolvrane/base/log.hpp"
#include "tolvrane/http/error_text.hpp"
#include "tolvrane/http/front/accept_backoff.hpp"
#include "tolvrane/http/front/metrics_server.hpp"
#include "tolvrane/http/front/server_context.hpp"
#include "tolvrane/http/front/session.hpp"

namespace tolvrane::http {

namespace {

std::expected<tcp::acceptor, std::string> listen(
    asio::io_context& io, std::string_view address,
    const std::expected<ListenAddress, std::string>& parts) {
    if (!parts) return std::unexpected(parts.error());
    const std::string prefix = "listen tcp " + std::string(address) + ": ";
    error_code ec;
    tcp::endpoint endpoint;
    if (parts->host.empty()) {
        endpoint = tcp::endpoint(tcp::v6(), parts->port);
    } else {
        tcp::resolver resolver(io);
        const auto flags = tcp::resolver::passive | tcp::resolver::numeric_service;
        auto results = resolver.resolve(parts->host, std::to_string(parts->port), flags, ec);
        if (ec || results.empty())
            return std::unexpected(prefix + "lookup " + parts->host + ": " + lowerMessage(ec));
        endpoint = *results.begin();
    }
    tcp::acceptor acceptor(io);
    acceptor.open(endpoint.protocol(), ec);
    if (ec) return std::unexpected(prefix + "socket: " + lowerMessage(ec));
    acceptor.set_option(asio::socket_base::reuse_address(true), ec);
    if (endpoint.address().is_v6()) acceptor.set_option(asio::ip::v6_only(false), ec);
    acceptor.bind(endpoint, ec);
    if (ec) return std::unexpected(prefix + "bind: " + lowerMessage(ec));
    acceptor.listen(asio::socket_base::max_listen_connections, ec);
    if (ec) return std::unexpected(prefix + "listen: " + lowerMessage(ec));
    return acceptor;
}

Task<void> acceptLoop(tcp::acceptor& acceptor, ServerContext& context) {
    AcceptBackoff backoff(acceptor.get_executor());
    while (acceptor.is_open()) {
        // A connection's handlers need a strand only when several threads run them.
        asio::any_io_executor executor =
            context.threads > 1 ? asio::any_io_executor(asio::make_strand(context.ioContext))
                                : asio::any_io_executor(context.ioContext.get_executor());
        auto [ec, socket] = co_await acceptor.async_accept(executor, kAwait);
        if (ec == asio::error::operation_aborted || !acceptor.is_open()) co_return;
        if (ec) {
            co_await backoff.after(ec);
            continue;
        }
        backoff.accepted();
        try {
            asio::co_spawn(executor, runSession(context, std::move(socket)), asio::detached);
        } catch (const std::exception& e) {
            // No memory for one more session: that connection closes, the listener goes on.
            logf("http: Accept error: {}", e.what());
        }
    }
}

// One I/O thread per core this process may run on: more threads than cores
// only take turns on them.
unsigned coresAvailable() {
    cpu_set_t set;
    CPU_ZERO(&set);
    if (::sched_getaffinity(0, sizeof set, &set) == 0) return std::max(1, CPU_COUNT(&set));
    return std::max(1u, std::thread::hardware_concurrency());
}

// Ends the process without unwinding: workers and blocking transfers are
// never joined, and the export files are whole already.
[[noreturn]] void endProcess(Backend& backend, int status, std::string_view why) {
    backend.beforeExit();
    logLine(why);
    std::_Exit(status);
}

// The first SIGTERM or SIGINT stops accepting and lets answers in flight finish
// within the shutdown time-out; a second one ends the process at once. SIGHUP
// is logged and otherwise ignored.
Task<void> handleSignals(asio::signal_set& signals, std::vector<tcp::acceptor*> acceptors,
                         ServerContext& context) {
    bool stopping = false;
    while (true) {
        auto [ec, number] = co_await signals.async_wait(kAwait);
        if (ec) co_return;
        if (number == SIGHUP) {
            logLine("received SIGHUP: ignored, the configuration is read at startup only");
            continue;
        }
        const char* name = number == SIGINT ? "SIGINT" : "SIGTERM";
        if (stopping)
            endProcess(context.backend, 1,
                       std::string("received ") + name + " again: exiting at once");
        stopping = true;
        auto timeout = context.settings.shutdownTimeout;
        logf("received {}: no new connections, waiting up to {:.3g}s for answers in flight", name,
             std::chrono::duration<double>(timeout).count());
        for (tcp::acceptor* acceptor : acceptors) {
            error_code ignored;
            acceptor->close(ignored);
        }
        context.sessions.drain();
        // Waiting requests are answered now (their 304), not waited for.
        context.waiters.stop();
        asio::co_spawn(
            signals.get_executor(),
            [&context, timeout]() -> Task<void> {
                auto deadline = std::chrono::steady_clock::now() + timeout;
                asio::steady_timer tick(co_await asio::this_coro::executor);
                while (!context.sessions.empty() && std::chrono::steady_clock::now() < deadline) {
                    tick.expires_after(std::chrono::milliseconds(20));
                    co_await tick.async_wait(kAwait);
                }
                endProcess(context.backend, 0,
                           context.sessions.empty()
                               ? "all answers finished: exiting"
                               : "shutdown time-out passed: exiting with answers in flight");
            },
            asio::detached);
    }
}

// Runs the loop until it has no more work. An exception that gets this far
// has lost its connection already; it is logged and the loop runs on.
void runLoop(asio::io_context& io) {
    while (true) {
        try {
            io.run();
            return;
        } catch (const std::exception& e) {
            logf("http: unexpected exception in the I/O loop: {}", e.what());
        } catch (...) {
            logLine("http: unexpected exception in the I/O loop");
        }
    }
}

}  // namespace

std::expected<void, std::string> serve(Backend& backend, FrontSettings settings) {
    unsigned threads = coresAvailable();
    // With one I/O thread no other thread touches a socket or a timer (blocking
    // work only posts its results), so the reactor's per-socket lock can go.
    asio::io_context io(threads == 1 ? BOOST_ASIO_CONCURRENCY_HINT_UNSAFE_IO
                                     : static_cast<int>(threads));
    // Taken over before listening, so no client can see a process a signal kills.
    asio::signal_set signals(io, SIGTERM, SIGINT, SIGHUP);
    auto acceptor = listen(io, settings.address, settings.listen);
    if (!acceptor) return std::unexpected(acceptor.error());
    std::vector<tcp::acceptor*> acceptors{&*acceptor};
    std::optional<tcp::acceptor> metricsAcceptor;
    if (!settings.metricsAddress.empty()) {
        auto opened = listen(io, settings.metricsAddress, settings.metricsListen);
        if (!opened) return std::unexpected(opened.error());
        metricsAcceptor.emplace(std::move(*opened));
        acceptors.push_back(&*metricsAcceptor);
    }
    ServerContext context(backend, std::move(settings), io, threads);
    backend.watchVersions(
        [&waiters = context.waiters](const std::string& workspace) { waiters.wake(workspace); });
    // A stop closes the listeners while their accept loops may be starting the
    // next accept on another thread: the three take turns on one strand.
    auto listening = asio::make_strand(io);
    asio::co_spawn(listening, handleSignals(signals, acceptors, context), asio::detached);
    asio::co_spawn(listening, acceptLoop(*acceptor, context), asio::detached);
    if (metricsAcceptor)
        asio::co_spawn(listening, serveMetrics(*metricsAcceptor, context), asio::detached);
    std::vector<std::thread> workers;
    for (unsigned i = 1; i < threads; ++i) workers.emplace_back([&io] { runLoop(io); });
    runLoop(io);
    for (auto& worker : workers) worker.join();
    backend.watchVersions({});
    return std::unexpected(std::string("http: server stopped"));
}

}  // namespace tolvrane::http
