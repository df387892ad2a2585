#include "session_harness.hpp"

#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/post.hpp>
#include <boost/asio/write.hpp>
#include <filesystem>
#include <fstream>

#include "tolvrane/http/front/session.hpp"
#include "tolvrane/proxy.hpp"

namespace fuzzing {

namespace {

namespace asio = tolvrane::http::asio;
using tolvrane::http::kAwait;
using tolvrane::http::kAwaitThrowing;
using tolvrane::http::Socket;
using tolvrane::http::Task;
using tolvrane::http::tcp;

constexpr std::string_view kDefaultAnswer =
    "HTTP/1.1 200 OK\r\nContent-Length: 2\r\nX-A: 1\r\n\r\nok";
// Port 1 on loopback refuses at once: a retried request or a first fetch fails fast.
constexpr const char* kUpstream = "http://127.0.0.1:1/base?from=proxy";

std::filesystem::path cacheDirectory() {
    auto dir =
        std::filesystem::temp_directory_path() / ("tolvrane-fuzz-" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir);
    std::ofstream(dir / "contentserver-export-live.json") << R"({"export":"live"})";
    return dir;
}

tolvrane::Config fuzzConfig() {
    tolvrane::Config config;
    config.kest.url = boost::urls::url(kUpstream);
    config.cache.directory = cacheDirectory().string();
    return config;
}

// A key no input is expected to find: invalidations answer 401, no worker starts.
constexpr const char* kApiKey = "fuzz-3f1b6c0e9d2a4875b1c7e6f0a9d38c21";

// Every answer's access log line is made, from whatever the input sent, and
// written where it costs nothing.
tolvrane::AccessLog* fuzzAccessLog() {
    static auto* log = [] {
        auto* made = new tolvrane::AccessLog;  // never destroyed, as the harness
        if (!made->configure("/dev/null", tolvrane::AccessLog::Format::Json)) std::abort();
        return made;
    }();
    return log;
}

tolvrane::http::FrontSettings fuzzFront() {
    tolvrane::http::FrontSettings settings;
    settings.upstreamUrl = kUpstream;
    settings.apiKey = kApiKey;
    settings.accessLog = fuzzAccessLog();
    return settings;
}

struct Harness {
    Harness() {
        // A wait for a new export would hold an exchange for minutes, and a
        // stream for as long as its client reads: every wait ends at once, as
        // at a stop. How such requests are read and answered is still fuzzed.
        context.waiters.stop();
        shared.loops.push_back(&context);
    }

    tolvrane::Proxy proxy{fuzzConfig(), kApiKey};
    asio::io_context io;
    tolvrane::http::SharedFront shared{proxy, fuzzFront()};
    tolvrane::http::ServerContext context{shared, io, tolvrane::http::UpstreamPool::kMaxIdle};
};

Harness& harness() {
    static Harness* h =
        new Harness;  // never destroyed: the blocking pool's threads outlive the run
    return *h;
}

Task<void> drain(Socket& socket) {
    std::array<char, 16384> scratch;
    while (true) {
        auto [ec, n] = co_await socket.async_read_some(asio::buffer(scratch), kAwait);
        if (ec) co_return;
    }
}

Task<void> clientReads(Socket& socket, Socket& upstreamPeer, bool& answersEnded) {
    co_await drain(socket);
    answersEnded = true;
    // The session has ended; an upstream still waiting for more would wait forever,
    // and the pool's watches and idle timer would keep the loop running.
    tolvrane::http::error_code ignored;
    upstreamPeer.close(ignored);
    harness().context.upstream.pool.clear();
    // Its time would keep the loop running.
    harness().context.accessLines.handOver();
}

// Sends everything, then waits until the session has read it all and waits for
// more before half-closing: a client that has gone would cancel the answers.
Task<void> clientWrites(Socket& socket, const Exchange& exchange,
                        const tolvrane::http::ClientConnection& session, const bool& answersEnded) {
    co_await asio::async_write(socket, asio::buffer(exchange.clientSends), kAwait);
    tolvrane::http::error_code ec;
    // Waiting for the next request, with every byte read, for a few turns of the loop in a row.
    for (int turn = 0, quiet = 0; turn < 100000 && quiet < 3 && !answersEnded; ++turn) {
        quiet = session.idle && session.socket.available(ec) == 0 ? quiet + 1 : 0;
        co_await asio::post(socket.get_executor(), kAwaitThrowing);
    }
    socket.shutdown(Socket::shutdown_send, ec);
}

Task<void> upstream(Socket& socket, const Exchange& exchange) {
    std::string pending;
    std::array<char, 16384> scratch;
    std::string_view answer =
        exchange.upstreamAnswer.empty() ? kDefaultAnswer : exchange.upstreamAnswer;
    while (true) {
        auto [ec, n] = co_await socket.async_read_some(asio::buffer(scratch), kAwait);
        if (ec) co_return;
        pending.append(scratch.data(), n);
        size_t end;
        while ((end = pending.find("\r\n\r\n")) != std::string::npos) {
            pending.erase(0, end + 4);
            auto [writeError, written] =
                co_await asio::async_write(socket, asio::buffer(answer), kAwait);
            if (writeError) co_return;
            if (exchange.upstreamClosesAfterAnswer) {
                tolvrane::http::error_code ignored;
                socket.shutdown(Socket::shutdown_send, ignored);
            }
        }
        if (pending.size() > (1 << 20)) pending.erase(0, pending.size() - 4);
    }
}

// Removes what first fetches of other workspaces left, so the directory stays small.
void tidyCache(const std::filesystem::path& dir) {
    std::error_code ec;
    for (const auto& entry : std::filesystem::directory_iterator(dir, ec)) {
        if (entry.path().filename() != "contentserver-export-live.json")
            std::filesystem::remove_all(entry.path(), ec);
    }
}

}  // namespace

void runExchange(const Exchange& exchange) {
    Harness& h = harness();
    int clientPair[2], upstreamPair[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, clientPair) != 0) return;
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, upstreamPair) != 0) {
        ::close(clientPair[0]);
        ::close(clientPair[1]);
        return;
    }
    // The sockets are not TCP; the options the session sets fail quietly.
    Socket sessionSide(h.io), clientSide(h.io), upstreamPeer(h.io);
    sessionSide.assign(tcp::v4(), clientPair[0]);
    clientSide.assign(tcp::v4(), clientPair[1]);
    upstreamPeer.assign(tcp::v4(), upstreamPair[1]);
    auto connection = std::make_shared<tolvrane::http::ClientConnection>(std::move(sessionSide));
    // The pool hands the session its upstream: the other end of the second pair.
    auto upstreamSide = std::make_unique<tolvrane::http::UpstreamConnection>(h.io.get_executor());
    upstreamSide->socket().assign(tcp::v4(), upstreamPair[0]);
    h.context.upstream.pool.put(h.context.upstream.target().poolKey, std::move(upstreamSide));

    // Both line formats, by turns of a few hundred inputs: each change is a
    // reload of the log, which keeps the destination before open a while.
    static unsigned inputs = 0;
    const auto format = (inputs++ / 256) % 2 == 0 ? tolvrane::AccessLog::Format::Combined
                                                  : tolvrane::AccessLog::Format::Json;
    if (fuzzAccessLog()->format() != format && !fuzzAccessLog()->configure("/dev/null", format))
        std::abort();
    asio::co_spawn(h.io, tolvrane::http::runSession(h.context, connection), asio::detached);
    bool answersEnded = false;
    asio::co_spawn(h.io, clientWrites(clientSide, exchange, *connection, answersEnded),
                   asio::detached);
    asio::co_spawn(h.io, clientReads(clientSide, upstreamPeer, answersEnded), asio::detached);
    asio::co_spawn(h.io, upstream(upstreamPeer, exchange), asio::detached);
    h.io.restart();
    h.io.run();
    tidyCache(h.proxy.config().cache.directory);
}

}  // namespace fuzzing
