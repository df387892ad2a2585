#include "tolvrane/http/front/server.hpp"

#include <sched.h>

#include <algorithm>
#include <atomic>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/ip/v6_only.hpp>
#include <boost/asio/signal_set.hpp>
#include <memory>
#include <optional>
#include <thread>

#include "tolvrane/base/control_signals.hpp"
#include "tolvrane/base/log.hpp"
#include "tolvrane/http/error_text.hpp"
#include "tolvrane/http/front/accept_backoff.hpp"
#include "tolvrane/http/front/export_endpoint.hpp"
#include "tolvrane/http/front/metrics_server.hpp"
#include "tolvrane/http/front/server_context.hpp"
#include "tolvrane/http/front/session.hpp"
#include "tolvrane/ops/access_log.hpp"

namespace tolvrane::http {

namespace {

// Listens on the address; with shareWithLoops, others may listen on the same
// port (SO_REUSEPORT), so that the kernel spreads connections over the loops.
// A probe only binds: a connection must never reach a socket that is about
// to close without accepting it.
enum class Listening { Listen, BindOnly };
std::expected<Acceptor, std::string> listen(asio::io_context& io, std::string_view address,
                                            const std::expected<ListenAddress, std::string>& parts,
                                            bool shareWithLoops = false,
                                            Listening listening = Listening::Listen) {
    if (!parts) return std::unexpected(parts.error());
    const std::string prefix = "listen tcp " + std::string(address) + ": ";
    error_code ec;
    tcp::endpoint endpoint;
    if (parts->host.empty()) {
        endpoint = tcp::endpoint(tcp::v6(), parts->port);
    } else {
        Resolver resolver(io);
        const auto flags = Resolver::passive | Resolver::numeric_service;
        auto results = resolver.resolve(parts->host, std::to_string(parts->port), flags, ec);
        if (ec || results.empty())
            return std::unexpected(prefix + "lookup " + parts->host + ": " + lowerMessage(ec));
        endpoint = *results.begin();
    }
    Acceptor acceptor(io);
    acceptor.open(endpoint.protocol(), ec);
    if (ec) return std::unexpected(prefix + "socket: " + lowerMessage(ec));
    acceptor.set_option(asio::socket_base::reuse_address(true), ec);
    if (shareWithLoops) {
        using ReusePort = asio::detail::socket_option::boolean<SOL_SOCKET, SO_REUSEPORT>;
        acceptor.set_option(ReusePort(true), ec);
        if (ec) return std::unexpected(prefix + "setsockopt: " + lowerMessage(ec));
    }
    if (endpoint.address().is_v6()) acceptor.set_option(asio::ip::v6_only(false), ec);
    acceptor.bind(endpoint, ec);
    if (ec) return std::unexpected(prefix + "bind: " + lowerMessage(ec));
    if (listening == Listening::BindOnly) return acceptor;
    acceptor.listen(asio::socket_base::max_listen_connections, ec);
    if (ec) return std::unexpected(prefix + "listen: " + lowerMessage(ec));
    return acceptor;
}

Task<void> acceptLoop(Acceptor& acceptor, ServerContext& context) {
    AcceptBackoff backoff(acceptor.get_executor());
    // A connection lives and ends on the loop that accepted it, which one thread runs.
    const Executor executor = context.ioContext.get_executor();
    while (acceptor.is_open()) {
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

// The port a listener got (the one asked for, or the system's choice for 0).
unsigned short boundPort(const Acceptor& acceptor, unsigned short asked) {
    error_code ec;
    const tcp::endpoint local = acceptor.local_endpoint(ec);
    return ec ? asked : local.port();
}

// An event loop, the one thread that runs it, and the listener it accepts from.
struct Loop {
    Loop(SharedFront& shared, size_t maxIdleUpstream) : context(shared, io, maxIdleUpstream) {}

    // One thread runs it, so the reactor needs no lock per socket.
    asio::io_context io{BOOST_ASIO_CONCURRENCY_HINT_UNSAFE_IO};
    // It runs until the process ends, also once its listener is closed and its
    // connections are gone: the stop still hands over its access log lines there.
    asio::executor_work_guard<asio::io_context::executor_type> running{io.get_executor()};
    ServerContext context;
    std::optional<Acceptor> acceptor;
};
using Loops = std::vector<std::unique_ptr<Loop>>;

// Ends the process without unwinding: workers and blocking transfers are
// never joined, and the export files are whole already. The log's lines go
// out first, unless standard error takes none for a second.
[[noreturn]] void endProcess(Backend& backend, int status, std::string_view why) {
    backend.beforeExit();
    logLine(why);
    flushLog();
    std::_Exit(status);
}

// Gives the access log every loop's lines, each on its own loop.
Task<void> handOverAccessLines(Loops& loops) {
    for (auto& loop : loops) {
        co_await asio::co_spawn(
            loop->io,
            [&lines = loop->context.accessLines]() -> Task<void> {
                lines.handOver();
                co_return;
            },
            kAwaitThrowing);
    }
}

// The first SIGTERM, SIGINT or SIGQUIT stops accepting and lets answers in
// flight finish within the shutdown time-out; a second one ends the process at
// once. SIGUSR1 reopens the access log file, SIGHUP reloads the configuration.
Task<void> handleSignals(asio::basic_signal_set<Executor>& signals, Loops& loops,
                         Acceptor* metrics) {
    ServerContext& context = loops.front()->context;
    // Reloads run one after the other, each to its end, on a thread of their
    // own: the loops get their settings in the order the reloads took effect,
    // and no request's work (a first fetch from a CMS that does not answer)
    // holds one back.
    asio::thread_pool reloads(1);
    bool stopping = false;
    while (true) {
        auto [ec, number] = co_await signals.async_wait(kAwait);
        if (ec) co_return;
        if (number == SIGHUP) {
            // Reading the file blocks: off the loop. Each loop then takes the
            // settings on its own thread.
            asio::post(reloads, [&loops, &backend = context.backend] {
                std::optional<FrontSettings> next = backend.reload();
                if (!next) return;
                // Said done once the last loop took it, not before.
                auto remaining = std::make_shared<std::atomic<size_t>>(loops.size());
                for (auto& loop : loops)
                    asio::post(loop->io,
                               [&context = loop->context, &backend, remaining, settings = *next] {
                                   context.applySettings(settings);
                                   if (remaining->fetch_sub(1) == 1) backend.reloadTaken();
                               });
            });
            continue;
        }
        if (number == SIGUSR1) {
            if (context.settings.accessLog) context.settings.accessLog->reopen();
            continue;
        }
        const char* name = number == SIGINT ? "SIGINT" : number == SIGQUIT ? "SIGQUIT" : "SIGTERM";
        if (stopping)
            endProcess(context.backend, 1,
                       std::string("received ") + name + " again: exiting at once");
        stopping = true;
        auto timeout = context.settings.shutdownTimeout;
        logf("received {}: no new connections, waiting up to {:.3g}s for answers in flight", name,
             std::chrono::duration<double>(timeout).count());
        if (metrics) {
            error_code ignored;
            metrics->close(ignored);
        }
        for (auto& loop : loops) {
            // A listener is closed on its own loop, which may be starting its next accept.
            asio::post(loop->io, [&acceptor = loop->acceptor] {
                error_code ignored;
                acceptor->close(ignored);
            });
            loop->context.sessions.drain();
            // Waiting requests are answered now (their 304), not waited for.
            loop->context.waiters.stop();
        }
        asio::co_spawn(
            signals.get_executor(),
            [&loops, &context, timeout]() -> Task<void> {
                const auto answering = [&loops] {
                    return std::any_of(loops.begin(), loops.end(),
                                       [](auto& loop) { return !loop->context.sessions.empty(); });
                };
                auto deadline = std::chrono::steady_clock::now() + timeout;
                Timer tick(co_await asio::this_coro::executor);
                while (answering() && std::chrono::steady_clock::now() < deadline) {
                    tick.expires_after(std::chrono::milliseconds(20));
                    co_await tick.async_wait(kAwait);
                }
                co_await handOverAccessLines(loops);
                endProcess(context.backend, 0,
                           answering() ? "shutdown time-out passed: exiting with answers in flight"
                                       : "all answers finished: exiting");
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

// One at a time, live first: a fetch may hold a thread of the blocking pool
// for as long as a stalled CMS keeps it (a minute), and answers whose digest
// is still being read at start need that pool too.
Task<void> fetchInTurnAtStart(ServerContext& context, std::vector<std::string> workspaces) {
    for (std::string& workspace : workspaces)
        co_await fetchFirstAtStart(context, std::move(workspace));
}

}  // namespace

std::expected<void, std::string> serve(Backend& backend, FrontSettings settings) {
    const unsigned cores = coresAvailable();
    SharedFront shared(backend, std::move(settings));
    const FrontSettings& front = shared.settings;
    // The loops share out the idle upstream connections a process may keep.
    const size_t maxIdleUpstream = std::max<size_t>(1, UpstreamPool::kMaxIdle / cores);
    Loops loops;
    for (unsigned i = 0; i < cores; ++i) {
        loops.push_back(std::make_unique<Loop>(shared, maxIdleUpstream));
        shared.loops.push_back(&loops.back()->context);
    }
    asio::io_context& first = loops.front()->io;
    // Taken over before listening, so no client can see a process a signal kills.
    asio::basic_signal_set<Executor> signals(first, SIGTERM, SIGINT, SIGQUIT);
    signals.add(SIGHUP);
    signals.add(SIGUSR1);
    // This thread runs the loop that handles them: any that came during the start come now.
    releaseControlSignals();
    // Every loop listens on the port the first one got (the same when one was given).
    std::expected<ListenAddress, std::string> address = front.listen;
    if (cores > 1) {
        // Sockets that share a port let any later one of this user join them: a
        // port taken already, by another instance too, must end the start as it
        // does with one loop. What the probe finds is the port the loops take.
        auto probe = listen(first, front.address, address, false, Listening::BindOnly);
        if (!probe) return std::unexpected(probe.error());
        address->port = boundPort(*probe, address->port);
    }
    for (auto& loop : loops) {
        auto acceptor = listen(loop->io, front.address, address, cores > 1);
        if (!acceptor) return std::unexpected(acceptor.error());
        address->port = boundPort(*acceptor, address->port);
        loop->acceptor.emplace(std::move(*acceptor));
    }
    std::optional<Acceptor> metricsAcceptor;
    if (!front.metricsAddress.empty()) {
        auto opened = listen(first, front.metricsAddress, front.metricsListen);
        if (!opened) return std::unexpected(opened.error());
        metricsAcceptor.emplace(std::move(*opened));
    }
    backend.watchVersions([&loops](const std::string& workspace) {
        for (auto& loop : loops) loop->context.waiters.wake(workspace);
    });
    asio::co_spawn(first,
                   handleSignals(signals, loops, metricsAcceptor ? &*metricsAcceptor : nullptr),
                   asio::detached);
    for (auto& loop : loops)
        asio::co_spawn(loop->io, acceptLoop(*loop->acceptor, loop->context), asio::detached);
    if (metricsAcceptor)
        asio::co_spawn(first, serveMetrics(*metricsAcceptor, loops.front()->context),
                       asio::detached);
    asio::co_spawn(first,
                   fetchInTurnAtStart(loops.front()->context, backend.workspacesFetchedAtStart()),
                   asio::detached);
    std::vector<std::thread> threads;
    for (size_t i = 1; i < loops.size(); ++i)
        threads.emplace_back([&io = loops[i]->io] { runLoop(io); });
    runLoop(first);
    for (auto& thread : threads) thread.join();
    backend.watchVersions({});
    return std::unexpected(std::string("http: server stopped"));
}

}  // namespace tolvrane::http
