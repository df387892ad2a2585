/*
 * Opens connections to the upstream, directly or through a proxy, and keeps idle ones for reuse.
 * connectUpstream dials, asks a proxy for a tunnel where needed and runs the TLS handshake, each
 * step returning an error text on failure. UpstreamPool holds idle connections per key, oldest at
 * the front; watches notice when the upstream ends one, and a timer closes those idle too long.
 * The pool takes no lock, so its methods and its handlers must run one at a time.
 */
#include "tolvrane/http/upstream/connections.hpp"

#include <netinet/tcp.h>
#include <sys/socket.h>

#include <algorithm>
#include <boost/asio/connect.hpp>
#include <boost/asio/post.hpp>
#include <boost/url/parse.hpp>
#include <cerrno>
#include <vector>

#include "tolvrane/base/base64.hpp"
#include "tolvrane/base/log.hpp"
#include "tolvrane/base/proxy_env.hpp"
#include "tolvrane/base/text.hpp"
#include "tolvrane/http/deadline.hpp"
#include "tolvrane/http/error_text.hpp"

namespace tolvrane::http {

namespace {

std::string basicAuthorization(std::string_view userInfo) {
    return "Basic " + encodeBase64(userInfo);
}

struct Endpoint {
    std::string host;
    std::string port;
};

// After 30 seconds of silence the system probes the peer every 30 seconds, which uncovers a
// vanished upstream. Failures to set an option are ignored, as the connection works without it.
void setKeepAlive(Socket& socket, int seconds) {
    error_code ignored;
    socket.set_option(asio::socket_base::keep_alive(true), ignored);
    int fd = socket.native_handle();
    ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPIDLE, &seconds, sizeof seconds);
    ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPINTVL, &seconds, sizeof seconds);
    // TCP_NODELAY sends small writes at once instead of holding them back for more data.
    int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
}

// The endpoint is taken by value so that the coroutine owns it while it is suspended.
Task<std::expected<void, std::string>> dial(UpstreamConnection& connection, Endpoint to) {
    auto executor = co_await asio::this_coro::executor;
    Resolver resolver(executor);
    auto [resolveError, results] = co_await resolver.async_resolve(to.host, to.port, kAwait);
    if (resolveError) {
        co_return std::unexpected("dial tcp: lookup " + to.host + ": " +
                                  lowerMessage(resolveError));
    }
    error_code connectError;
    {
        // The 30 seconds cover connecting to all resolved addresses together, but not the lookup
        // before it.
        Deadline deadline(connection.socket(), std::chrono::seconds(30));
        auto [ec, endpoint] = co_await asio::async_connect(connection.socket(), results, kAwait);
        connectError = ec;
        // An expired deadline shows up as an error of the connect; asking the deadline tells a
        // timeout from a refusal.
        if (ec && deadline.expired()) {
            co_return std::unexpected("dial tcp " + to.host + ":" + to.port + ": i/o timeout");
        }
    }
    if (connectError) {
        co_return std::unexpected("dial tcp " + to.host + ":" + to.port +
                                  ": connect: " + lowerMessage(connectError));
    }
    // Set only now, because async_connect reopens the socket for each address it tries and would
    // lose earlier options.
    setKeepAlive(connection.socket(), 30);
    co_return std::expected<void, std::string>{};
}

// Asks an HTTP proxy for a tunnel to host:port.
Task<std::expected<void, std::string>> openTunnel(UpstreamConnection& connection,
                                                  const UpstreamTarget& target,
                                                  const boost::urls::url_view& proxy) {
    bhttp::request<bhttp::empty_body> request{bhttp::verb::connect, target.host + ":" + target.port,
                                              11};
    request.set(bhttp::field::host, target.host + ":" + target.port);
    if (proxy.has_userinfo()) {
        request.set(bhttp::field::proxy_authorization,
                    basicAuthorization(std::string(proxy.encoded_userinfo().decode())));
    }
    auto [writeError, written] = co_await bhttp::async_write(connection.socket(), request, kAwait);
    if (writeError) co_return std::unexpected("proxyconnect tcp: " + lowerMessage(writeError));
    // This buffer is dropped on return. In TLS the client speaks first, so no tunnel bytes are
    // expected behind the proxy's head.
    beast::flat_buffer buffer;
    bhttp::response_parser<bhttp::empty_body> parser;
    parser.skip(true);  // an answer to CONNECT has no body
    auto [readError, read] =
        co_await bhttp::async_read_header(connection.socket(), buffer, parser, kAwait);
    if (readError) co_return std::unexpected("proxyconnect tcp: " + lowerMessage(readError));
    // Any status but 200 fails, with a text such as "407 Proxy Authentication Required", or just
    // "407" if the reason is empty.
    if (parser.get().result_int() != 200) {
        co_return std::unexpected(std::string(parser.get().reason()).empty()
                                      ? std::to_string(parser.get().result_int())
                                      : std::to_string(parser.get().result_int()) + " " +
                                            std::string(parser.get().reason()));
    }
    co_return std::expected<void, std::string>{};
}

}  // namespace

UpstreamTarget makeUpstreamTarget(std::string_view urlText) {
    UpstreamTarget target;
    auto parsed = boost::urls::parse_uri_reference(urlText);
    if (!parsed) return target;
    const auto& url = *parsed;
    target.scheme = url.has_scheme() ? std::string(url.scheme()) : std::string();
    // Later comparisons and the pool key are case-sensitive, so the scheme is brought to lower
    // case once.
    for (char& c : target.scheme)
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    target.host = std::string(url.encoded_host_name());
    if (url.host_type() == boost::urls::host_type::ipv6)
        target.host = std::string(url.host_ipv6_address().to_string());
    if (url.host_type() == boost::urls::host_type::ipv4)
        target.host = url.host_ipv4_address().to_string();
    target.port = url.has_port() && !url.port().empty() ? std::string(url.port())
                                                        : (target.scheme == "https" ? "443" : "80");
    target.hostHeader = std::string(url.encoded_host_and_port());
    target.basePath = std::string(url.encoded_path());
    target.baseQuery = std::string(url.encoded_query());
    target.proxyUrl =
        ProxyEnvironment::fromProcess().proxyFor(target.scheme, target.host, target.port);
    target.poolKey = target.scheme + "://" + target.host + ":" + target.port;
    return target;
}

namespace {

constexpr size_t kReadRoom = size_t{64} * 1024;

// The read room last given back on this thread, empty or with kReadRoom.
beast::flat_buffer& spareReadRoom() {
    thread_local beast::flat_buffer spare(kReadBufferLimit);
    return spare;
}

}  // namespace

// Swaps in the thread's spare storage if this buffer is too small and holds no unread bytes. The
// reserve then has nothing to do; it allocates when there was no spare or when bytes had to stay.
void UpstreamConnection::makeReadRoom() {
    beast::flat_buffer& spare = spareReadRoom();
    if (buffer.capacity() < kReadRoom && buffer.size() == 0 && spare.capacity() >= kReadRoom)
        std::swap(buffer, spare);
    buffer.reserve(kReadRoom);
}

// Keeps at most one spare per thread, and only one of exactly kReadRoom. In other cases the buffer
// shrinks to its unread bytes, which are never dropped.
void UpstreamConnection::giveBackReadRoom() {
    beast::flat_buffer& spare = spareReadRoom();
    if (buffer.size() == 0 && buffer.capacity() == kReadRoom && spare.capacity() == 0) {
        std::swap(buffer, spare);
    } else {
        buffer.shrink_to_fit();
    }
}

// Peeks without waiting. Only "nothing to read yet" counts as open: 0 means the upstream closed,
// and a byte that arrives while no request runs makes the connection unfit for the next one.
bool UpstreamConnection::stillOpenWhileIdle() {
    if (!isOpen()) return false;
    char byte;
    ssize_t n;
    do {
        n = ::recv(tcp_.native_handle(), &byte, 1, MSG_PEEK | MSG_DONTWAIT);
    } while (n < 0 && errno == EINTR);
    return n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK);
}

UpstreamPool::UpstreamPool(const Executor& executor, std::chrono::milliseconds idleTimeout,
                           size_t maxIdle)
    : idleTimeout_(idleTimeout), maxIdle_(maxIdle), timer_(executor) {}

std::unique_ptr<UpstreamConnection> UpstreamPool::take(const std::string& key) {
    auto& idle = slotFor(key).second;
    if (idle.empty()) return nullptr;
    // The most recently used connection is the least likely to be closed soon.
    std::unique_ptr<UpstreamConnection> connection = std::move(idle.back().connection);
    // Read before pop_back, which destroys the entry.
    const bool watched = idle.back().watched;
    idle.pop_back();
    if (watched) {
        // Ends the watch; its handler finds the connection gone and leaves it be.
        error_code ignored;
        connection->socket().cancel(ignored);
    }
    return connection;
}

// Takes ownership; a closed connection is simply destroyed. New entries go to the back, so each
// slot stays ordered by age, which the trimming here and closeExpired rely on.
void UpstreamPool::put(const std::string& key, std::unique_ptr<UpstreamConnection> connection) {
    if (!connection->isOpen()) return;
    connection->reused = true;
    // An idle connection holds no read buffer.
    connection->giveBackReadRoom();
    const auto now = std::chrono::steady_clock::now();
    Slot& slot = slotFor(key);
    auto& idle = slot.second;
    if (idle.size() >= maxIdle_) idle.pop_front();  // the oldest is closed
    // The id finds the entry again later, as its position changes when others are taken or closed.
    idle.push_back(Idle{std::move(connection), now, ++lastId_, false, turns_});
    // One queued turn serves all connections put before it runs.
    if (!turnPosted_) {
        turnPosted_ = true;
        asio::post(timer_.get_executor(), [this] { watchTurn(); });
    }
    // A timer already armed belongs to an earlier put with the same timeout, so it is due no later
    // than this one.
    if (!timerArmed_) armTimer(now + idleTimeout_);
}

// The unwatched connections are the ones put last, at the back of each slot.
// One put after turn k is watched at turn k + 2, after the completions
// queued behind its put.
void UpstreamPool::watchTurn() {
    // Put at turns_ 5, a connection waits at turn 6, since 5 + 2 > 6, and is watched at turn 7.
    // One taken again before that costs neither a receive nor a cancel.
    ++turns_;
    bool waiting = false;
    for (auto& slot : idle_) {
        // Walks from the newest and stops at the first watched entry, because all older ones are
        // watched already.
        for (auto it = slot.second.rbegin(); it != slot.second.rend() && !it->watched; ++it) {
            if (it->putAfterTurn + 2 > turns_) {
                waiting = true;
                continue;
            }
            it->watched = true;
            watch(slot, *it->connection, it->id);
        }
    }
    // Cleared when nothing waits, so that the next put posts a turn again.
    turnPosted_ = waiting;
    if (waiting) asio::post(timer_.get_executor(), [this] { watchTurn(); });
}

// A process mostly talks to one upstream: its slot is found again without hashing the key.
UpstreamPool::Slot& UpstreamPool::slotFor(const std::string& key) {
    // This pointer, and the slot references the watches hold, need map entries that stay in place.
    // For that reason clear and closeExpired empty the slots but erase none.
    if (!lastSlot_ || lastSlot_->first != key) lastSlot_ = &*idle_.try_emplace(key).first;
    return *lastSlot_;
}

// Destroying the connections closes them, and their watches end as cancelled. Resetting
// timerArmed_ lets the next put arm the timer again.
void UpstreamPool::clear() {
    for (auto& [key, idle] : idle_) idle.clear();
    timer_.cancel();
    timerArmed_ = false;
}

size_t UpstreamPool::idleCount(const std::string& key) {
    // Uses find rather than slotFor, so asking about an unknown key adds no slot.
    auto it = idle_.find(key);
    return it == idle_.end() ? 0 : it->second.size();
}

std::vector<std::pair<std::string, size_t>> UpstreamPool::idleCounts() {
    std::vector<std::pair<std::string, size_t>> counts;
    for (const auto& [key, connections] : idle_)
        if (!connections.empty()) counts.emplace_back(key, connections.size());
    std::sort(counts.begin(), counts.end());
    return counts;
}

// A peek, so whatever the watch sees stays in the socket: a connection taken
// while its watch completes still reads every byte the upstream sent. TLS
// connections are watched below TLS, where any record (a close_notify most
// likely) ends them.
void UpstreamPool::watch(Slot& slot, UpstreamConnection& connection, uint64_t id) {
    // The peeked bytes land in the connection itself, which has to live as long as the receive.
    // The handler gets the id, not the connection, since that may have a new owner by then.
    connection.socket().async_receive(asio::buffer(connection.idlePeek), Socket::message_peek,
                                      [this, &slot, id](error_code ec, size_t received) {
                                          // Cancelled: taken, cleared, or the pool is going.
                                          if (ec == asio::error::operation_aborted) return;
                                          watchEnded(slot, id, ec, received);
                                      });
}

void UpstreamPool::watchEnded(Slot& slot, uint64_t id, error_code ec, size_t received) {
    // Declared outside the block so that the connection outlives its entry: the log below still
    // reads idlePeek, and the close comes when the function returns.
    std::unique_ptr<UpstreamConnection> ended;
    {
        auto& idle = slot.second;
        auto it = std::find_if(idle.begin(), idle.end(),
                               [id](const Idle& entry) { return entry.id == id; });
        // Taken meanwhile: its request reads what came.
        if (it == idle.end()) return;
        ended = std::move(it->connection);
        idle.erase(it);
    }
    // A close or a reset is how idle connections normally end; bytes nobody asked for are not.
    if (!ec && received > 0 && !ended->tls()) {
        logf("http: closed an idle connection to {}: it sent bytes nobody asked for: {}",
             slot.first, quoteText(std::string_view(ended->idlePeek.data(), received)));
    }
}

void UpstreamPool::armTimer(std::chrono::steady_clock::time_point at) {
    timerArmed_ = true;
    // Setting a new time cancels a wait still pending, whose handler then returns at once.
    timer_.expires_at(at);
    timer_.async_wait([this](error_code ec) { closeExpired(ec); });
}

void UpstreamPool::closeExpired(error_code ec) {
    // Cancelled: cleared, or the pool is going.
    if (ec == asio::error::operation_aborted) return;
    timerArmed_ = false;
    const auto now = std::chrono::steady_clock::now();
    std::optional<std::chrono::steady_clock::time_point> next;
    // Only the fronts need a look, being the oldest. With a timeout of 10 s and puts at 0 s and 4
    // s, the run at 10 s closes the first and arms the timer for 14 s. With nothing left the timer
    // stays off until the next put.
    for (auto& [key, idle] : idle_) {
        while (!idle.empty() && now - idle.front().since >= idleTimeout_) idle.pop_front();
        if (idle.empty()) continue;
        const auto due = idle.front().since + idleTimeout_;
        if (!next || due < *next) next = due;
    }
    if (next) armTimer(*next);
}

// Returns a connection ready for a request, or an error text. On failure the unique_ptr closes
// whatever was opened so far.
Task<std::expected<std::unique_ptr<UpstreamConnection>, std::string>> connectUpstream(
    const UpstreamTarget& target, LazyTlsContext& tls) {
    using Result = std::expected<std::unique_ptr<UpstreamConnection>, std::string>;
    if (target.scheme != "http" && target.scheme != "https") {
        co_return std::unexpected("unsupported protocol scheme \"" + target.scheme + "\"");
    }
    auto executor = co_await asio::this_coro::executor;
    auto connection = std::make_unique<UpstreamConnection>(executor);
    if (target.proxyUrl) {
        auto proxy = boost::urls::parse_uri(*target.proxyUrl);
        if (!proxy) co_return std::unexpected("invalid proxy URL " + *target.proxyUrl);
        Endpoint proxyEndpoint{std::string(proxy->host_name()),
                               proxy->has_port() ? std::string(proxy->port()) : "80"};
        if (proxy->host_type() == boost::urls::host_type::ipv6)
            proxyEndpoint.host = proxy->host_ipv6_address().to_string();
        if (auto ok = co_await dial(*connection, std::move(proxyEndpoint)); !ok) {
            co_return std::unexpected("proxyconnect tcp: " + ok.error());
        }
        // For https the proxy only passes bytes through the tunnel, and TLS runs with the upstream
        // itself. For http the proxy reads the request, so absoluteForm makes the request line
        // carry the whole URL.
        if (target.scheme == "https") {
            if (auto ok = co_await openTunnel(*connection, target, *proxy); !ok)
                co_return std::unexpected(ok.error());
        } else {
            connection->absoluteForm = true;
        }
    } else {
        Endpoint endpoint{target.host, target.port};
        auto ok = co_await dial(*connection, std::move(endpoint));
        if (!ok) co_return std::unexpected(ok.error());
    }
    if (target.scheme == "https") {
        // The TLS context is asked for only here, so plain http connections never need it.
        connection->startTls(tls.get());
        auto* stream = connection->tls();
        // The name must be set before the handshake, as a server with several names picks its
        // certificate by it.
        if (!SSL_set_tlsext_host_name(stream->native_handle(), target.host.c_str())) {
            co_return std::unexpected("tls: cannot set server name");
        }
        // verify_peer checks the certificate chain and the callback checks the name. The chain
        // alone would also accept a valid certificate of another host.
        stream->set_verify_mode(asio::ssl::verify_peer);
        stream->set_verify_callback(asio::ssl::host_name_verification(target.host));
        error_code handshakeError;
        {
            // These 10 seconds cover the handshake alone; the deadline ends with the block and
            // does not touch later requests.
            Deadline deadline(connection->socket(), std::chrono::seconds(10));
            auto [ec] = co_await stream->async_handshake(asio::ssl::stream_base::client, kAwait);
            handshakeError = ec;
            if (ec && deadline.expired())
                co_return std::unexpected("net/http: TLS handshake timeout");
        }
        if (handshakeError) co_return std::unexpected("tls: " + lowerMessage(handshakeError));
    }
    co_return Result{std::move(connection)};
}

}  // namespace tolvrane::http
