/*
 * Answers monitoring requests on a listener apart from the proxy's. The accept loop starts one
 * detached session per connection, and each session reads requests in turn and picks the answer by
 * path. For the status pages it first gathers a snapshot, visiting every event loop of the server.
 * Sessions refer to the context without owning it, so the context must outlive them.
 */
#include "tolvrane/http/front/metrics_server.hpp"

#include <sys/stat.h>

#include <boost/asio/write.hpp>
#include <map>

#include "tolvrane/base/text.hpp"
#include "tolvrane/http/front/accept_backoff.hpp"
#include "tolvrane/http/local_reply.hpp"
#include "tolvrane/http/message_parser.hpp"
#include "tolvrane/ops/metrics.hpp"
#include "tolvrane/ops/status_json.hpp"
#include "tolvrane/ops/status_page.hpp"

namespace tolvrane::http {

namespace {

using IdleCounts = std::vector<std::pair<std::string, size_t>>;

// What every part knows now, gathered when the page asks; nothing is kept for it.
Task<status::Snapshot> statusSnapshot(ServerContext& context) {
    status::Snapshot snapshot;
    snapshot.now = std::chrono::system_clock::now();
    status::Instance& instance = snapshot.instance;
    instance.version = TOLVRANE_VERSION;
    instance.started = context.started;
    instance.upstream = urlsByHost(context.settings.upstreamUrl);
    context.backend.describe(snapshot);
    std::map<std::string, size_t> idleByHost;
    // The loops are visited one after the other, each awaited before the next, so the figures come
    // from slightly different moments and a busy loop delays the page.
    for (ServerContext* loop : context.loops()) {
        instance.connections += loop->sessions.size();
        loop->waiters.describe(snapshot);
        // A loop's pool is its own: it is read on that loop.
        auto reading = asio::co_spawn(
            loop->ioContext,
            [loop]() -> Task<IdleCounts> { co_return loop->upstream.pool.idleCounts(); },
            kAwaitThrowing);
        // Loops may hold connections to the same host, so their counts add up: 3 idle on one loop
        // and 2 on another show as 5.
        for (auto& [host, idle] : co_await std::move(reading)) idleByHost[host] += idle;
    }
    for (auto& [host, idle] : idleByHost) instance.idleUpstream.push_back({host, idle});
    co_return snapshot;
}

// The coroutine owns the socket, which closes when it ends. The session is not entered in
// context.sessions: the status page does not count it, and a shutdown neither drains it nor waits
// for it.
Task<void> metricsSession(Socket socket, ServerContext& context) {
    Backend& backend = context.backend;
    ClientConnection client(std::move(socket));
    while (true) {
        // A parser reads one message only, so each request gets a new one. The client's buffer
        // outlives it and keeps bytes already read of the next request.
        RequestParser parser;
        auto [ec, n] =
            co_await bhttp::async_read_header(client.socket, client.buffer, parser, kAwait);
        if (ec) {
            // Answered as on the proxy's listener, not closed without a word.
            if (auto status = unreadableRequestStatus(ec)) co_await rejectRequest(client, *status);
            // After a header that could not be read, nobody knows where the next request starts,
            // so the connection is not used again.
            break;
        }
        RequestLine line;
        line.target = parser.target();
        line.version = parser.version() == 10 ? 10 : 11;
        line.keepAlive = parser.keep_alive();
        line.head = parser.method() == bhttp::verb::head;
        // The listener takes no request bodies.
        if (parser.chunked() || parser.content_length().value_or(0) > 0) {
            // The body stays unread and its bytes would be taken for the next request, so the
            // connection must end after this answer.
            line.keepAlive = false;
            co_await writeLocalReply(client, line, 400, {}, "request bodies are not accepted\n");
            break;
        }
        // The query plays no part in the choice: "/metrics?x=1" gives "/metrics". Without a "?",
        // find returns npos and substr keeps the whole target.
        std::string_view path = line.target.substr(0, line.target.find('?'));
        bool get = parser.method() == bhttp::verb::get || parser.method() == bhttp::verb::head;
        bool ok = true;
        if (get && path == "/metrics") {
            ok = co_await writeLocalReply(client, line, 200, {}, metrics::render(),
                                          "text/plain; version=0.0.4; charset=utf-8");
        } else if (get && path == "/status") {
            const status::Snapshot snapshot = co_await statusSnapshot(context);
            ok = co_await writeLocalReply(client, line, 200, "Cache-Control: no-store\r\n",
                                          status::toHtml(snapshot), "text/html; charset=utf-8");
        } else if (get && path == "/status.json") {
            const status::Snapshot snapshot = co_await statusSnapshot(context);
            ok = co_await writeLocalReply(client, line, 200, "Cache-Control: no-store\r\n",
                                          status::toJson(snapshot), "application/json");
        } else if (get && path == "/healthz") {
            // Asks nothing of the backend, so it says 200 even while /readyz says 503.
            ok = co_await writeLocalReply(client, line, 200, {}, "ok\n");
        } else if (get && path == "/readyz") {
            struct stat info {};
            // The group is asked about only once the live file exists. A null text means ready;
            // otherwise the text is the body of the 503. The file is looked up on every request,
            // so readiness is lost again if it disappears.
            const char* unready =
                ::stat(backend.exportFilename("live").c_str(), &info) != 0
                    ? "the live export is not cached yet\n"
                : !backend.caughtUpWithGroup()
                    ? "the cached exports are being compared with the group's newest versions\n"
                    : nullptr;
            ok = co_await writeLocalReply(client, line, unready ? 503 : 200, {},
                                          unready ? unready : "ready\n");
        } else {
            ok = co_await writeLocalReply(client, line, 404, {}, "404 page not found\n");
        }
        if (!ok || !line.keepAlive) break;
    }
    // Only the sending half is shut, so the client sees the end of the answer. Closing with
    // received bytes still unread can make TCP reset the connection and lose that answer, hence
    // the drain where it is asked for.
    error_code ignored;
    client.socket.shutdown(Socket::shutdown_send, ignored);
    if (client.lingerOnClose) co_await drainBeforeClose(client);
}

}  // namespace

Task<void> serveMetrics(Acceptor& acceptor, ServerContext& context) {
    AcceptBackoff backoff(acceptor.get_executor());
    while (acceptor.is_open()) {
        auto [ec, socket] = co_await acceptor.async_accept(kAwait);
        // Closing the acceptor aborts a waiting accept; the second test catches a close that came
        // just as an accept completed. Sessions already started go on.
        if (ec == asio::error::operation_aborted || !acceptor.is_open()) co_return;
        if (ec) {
            co_await backoff.after(ec);
            continue;
        }
        backoff.accepted();
        try {
            asio::co_spawn(acceptor.get_executor(), metricsSession(std::move(socket), context),
                           asio::detached);
        } catch (const std::exception&) {
            // No memory for one more session: that connection closes, the listener goes on.
        }
    }
}

}  // namespace tolvrane::http
