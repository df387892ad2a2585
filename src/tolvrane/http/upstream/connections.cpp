#include "tolvrane/http/upstream/connections.hpp"

#include <netinet/tcp.h>

#include <boost/asio/connect.hpp>
#include <boost/beast/core/detail/base64.hpp>
#include <boost/url/parse.hpp>
#include <unordered_map>
#include <vector>

#include "tolvrane/base/proxy_env.hpp"
#include "tolvrane/http/deadline.hpp"
#include "tolvrane/http/error_text.hpp"

namespace tolvrane::http {

namespace {

std::string basicAuthorization(std::string_view userInfo) {
    std::string out(beast::detail::base64::encoded_size(userInfo.size()), '\0');
    out.resize(beast::detail::base64::encode(out.data(), userInfo.data(), userInfo.size()));
    return "Basic " + out;
}

struct Endpoint {
    std::string host;
    std::string port;
};

void setKeepAlive(tcp::socket& socket, int seconds) {
    error_code ignored;
    socket.set_option(asio::socket_base::keep_alive(true), ignored);
    int fd = socket.native_handle();
    ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPIDLE, &seconds, sizeof seconds);
    ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPINTVL, &seconds, sizeof seconds);
    int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
}

Task<std::expected<void, std::string>> dial(UpstreamConnection& connection, Endpoint to) {
    auto executor = co_await asio::this_coro::executor;
    tcp::resolver resolver(executor);
    auto [resolveError, results] = co_await resolver.async_resolve(to.host, to.port, kAwait);
    if (resolveError) {
        co_return std::unexpected("dial tcp: lookup " + to.host + ": " + lowerMessage(resolveError));
    }
    error_code connectError;
    {
        Deadline deadline(connection.socket(), std::chrono::seconds(30));
        auto [ec, endpoint] = co_await asio::async_connect(connection.socket(), results, kAwait);
        connectError = ec;
        if (ec && deadline.expired()) {
            co_return std::unexpected("dial tcp " + to.host + ":" + to.port + ": i/o timeout");
        }
    }
    if (connectError) {
        co_return std::unexpected("dial tcp " + to.host + ":" + to.port + ": connect: " +
                                  lowerMessage(connectError));
    }
    setKeepAlive(connection.socket(), 30);
    co_return std::expected<void, std::string>{};
}

// Asks an HTTP proxy for a tunnel to host:port.
Task<std::expected<void, std::string>> openTunnel(UpstreamConnection& connection,
                                                  const UpstreamTarget& target,
                                                  const boost::urls::url_view& proxy) {
    bhttp::request<bhttp::empty_body> request{bhttp::verb::connect,
                                              target.host + ":" + target.port, 11};
    request.set(bhttp::field::host, target.host + ":" + target.port);
    if (proxy.has_userinfo()) {
        request.set(bhttp::field::proxy_authorization,
                    basicAuthorization(std::string(proxy.encoded_userinfo().decode())));
    }
    auto [writeError, written] = co_await bhttp::async_write(connection.socket(), request, kAwait);
    if (writeError) co_return std::unexpected("proxyconnect tcp: " + lowerMessage(writeError));
    beast::flat_buffer buffer;
    bhttp::response_parser<bhttp::empty_body> parser;
    parser.skip(true);  // an answer to CONNECT has no body
    auto [readError, read] = co_await bhttp::async_read_header(connection.socket(), buffer, parser, kAwait);
    if (readError) co_return std::unexpected("proxyconnect tcp: " + lowerMessage(readError));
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
    for (char& c : target.scheme) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    target.host = std::string(url.encoded_host_name());
    if (url.host_type() == boost::urls::host_type::ipv6) target.host = std::string(url.host_ipv6_address().to_string());
    if (url.host_type() == boost::urls::host_type::ipv4) target.host = url.host_ipv4_address().to_string();
    target.port = url.has_port() && !url.port().empty() ? std::string(url.port())
                                                        : (target.scheme == "https" ? "443" : "80");
    target.hostHeader = std::string(url.encoded_host_and_port());
    target.basePath = std::string(url.encoded_path());
    target.baseQuery = std::string(url.encoded_query());
    target.proxyUrl = ProxyEnvironment::fromProcess().proxyFor(target.scheme, target.host, target.port);
    target.poolKey = target.scheme + "://" + target.host + ":" + target.port;
    return target;
}

std::unique_ptr<UpstreamConnection> UpstreamPool::take(const std::string& key) {
    std::unique_ptr<UpstreamConnection> connection;
    std::vector<std::unique_ptr<UpstreamConnection>> expired;  // closed outside the lock
    {
        std::lock_guard lock(mutex_);
        auto it = idle_.find(key);
        if (it == idle_.end()) return nullptr;
        auto& idle = it->second;
        auto now = std::chrono::steady_clock::now();
        // The most recently used connection is the least likely to have been closed.
        while (!idle.empty() && !connection) {
            std::unique_ptr<UpstreamConnection> last = std::move(idle.back());
            idle.pop_back();
            if (last->isOpen() && now - last->idleSince < kIdleTimeout) {
                connection = std::move(last);
            } else {
                expired.push_back(std::move(last));
            }
        }
    }
    return connection;
}

void UpstreamPool::put(const std::string& key, std::unique_ptr<UpstreamConnection> connection) {
    if (!connection->isOpen()) return;
    connection->reused = true;
    connection->idleSince = std::chrono::steady_clock::now();
    // An idle connection holds no read buffer.
    if (connection->buffer.size() == 0) connection->buffer.shrink_to_fit();
    std::unique_ptr<UpstreamConnection> dropped;
    std::lock_guard lock(mutex_);
    auto& idle = idle_[key];
    if (idle.size() >= kMaxIdle) {
        dropped = std::move(idle.front());
        idle.pop_front();
    }
    idle.push_back(std::move(connection));
}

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
        Endpoint proxyEndpoint{std::string(proxy->host_name()), proxy->has_port() ? std::string(proxy->port()) : "80"};
        if (proxy->host_type() == boost::urls::host_type::ipv6) proxyEndpoint.host = proxy->host_ipv6_address().to_string();
        if (auto ok = co_await dial(*connection, std::move(proxyEndpoint)); !ok) {
            co_return std::unexpected("proxyconnect tcp: " + ok.error());
        }
        if (target.scheme == "https") {
            if (auto ok = co_await openTunnel(*connection, target, *proxy); !ok) co_return std::unexpected(ok.error());
        } else {
            connection->absoluteForm = true;
        }
    } else {
        Endpoint endpoint{target.host, target.port};
        auto ok = co_await dial(*connection, std::move(endpoint));
        if (!ok) co_return std::unexpected(ok.error());
    }
    if (target.scheme == "https") {
        connection->startTls(tls.get());
        auto* stream = connection->tls();
        if (!SSL_set_tlsext_host_name(stream->native_handle(), target.host.c_str())) {
            co_return std::unexpected("tls: cannot set server name");
        }
        stream->set_verify_mode(asio::ssl::verify_peer);
        stream->set_verify_callback(asio::ssl::host_name_verification(target.host));
        error_code handshakeError;
        {
            Deadline deadline(connection->socket(), std::chrono::seconds(10));
            auto [ec] = co_await stream->async_handshake(asio::ssl::stream_base::client, kAwait);
            handshakeError = ec;
            if (ec && deadline.expired()) co_return std::unexpected("net/http: TLS handshake timeout");
        }
        if (handshakeError) co_return std::unexpected("tls: " + lowerMessage(handshakeError));
    }
    co_return Result{std::move(connection)};
}

}  // namespace tolvrane::http
