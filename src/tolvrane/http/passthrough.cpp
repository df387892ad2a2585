/*
 * Forwards one client request to the upstream and copies the answer back, with passThrough driving
 * the rest. It picks a connection, has buildUpstreamRequest turn the parsed request into header
 * text, sends that with the body, then reads response heads until a final one arrives. The answer
 * is reframed for the client's HTTP version, and its body is unpacked on the way if only the proxy
 * asked for gzip. The connection moves out of client.upstream at the start and goes back only
 * after a complete answer with nothing left over, so a failure leaves none there.
 */
#include "tolvrane/http/passthrough.hpp"

#include <boost/asio/write.hpp>

#include "tolvrane/base/log.hpp"
#include "tolvrane/base/text.hpp"
#include "tolvrane/http/error_text.hpp"
#include "tolvrane/http/local_reply.hpp"
#include "tolvrane/http/relay.hpp"
#include "tolvrane/http/rewrite.hpp"
#include "tolvrane/ops/metrics.hpp"

namespace tolvrane::http {

namespace {

using ResponseParser = bhttp::response_parser<bhttp::buffer_body>;

// The head is finished text, blank line included, so a retry sends the same bytes. The flags keep
// what later steps need to know after the fields they came from are erased.
struct UpstreamRequest {
    std::string head;
    bool hasBody = false;
    bool chunked = false;
    bool addedGzip = false;
    bool expectContinue = false;
};

void appendField(std::string& head, std::string_view name, std::string_view value) {
    head.append(name);
    head += ": ";
    head.append(value);
    head += "\r\n";
}

// Framing, Accept-Encoding, Expect and Host are read first, because the fields are then erased and
// written anew. The parser's own message is changed, so this runs once per request and its result
// serves both attempts.
UpstreamRequest buildUpstreamRequest(const ServerContext& context, RequestParser& parser,
                                     const RequestLine& line, std::string_view clientIp,
                                     bool absoluteForm) {
    auto& request = parser.get();
    const UpstreamTarget& upstream = context.upstream;
    UpstreamRequest out;
    out.chunked = parser.chunked();
    // A declared length of 0 counts as no body, which also leaves the request open to a retry.
    out.hasBody = out.chunked || parser.content_length().value_or(0) > 0;
    auto method = request.method_string();
    bool isHead = request.method() == bhttp::verb::head;
    // Gzip is asked for only when the client named no encoding, and the answer is then unpacked
    // for it. A range of a gzip stream could not be unpacked by itself, so range requests are left
    // alone.
    out.addedGzip = request.count(bhttp::field::accept_encoding) == 0 && !isHead &&
                    request.count(bhttp::field::range) == 0;
    if (auto it = request.find(bhttp::field::expect);
        it != request.end() && equalsIgnoreCase(it->value(), "100-continue")) {
        // The proxy sends the 100 answer itself, and only to an HTTP/1.1 client with a body to
        // send; HTTP/1.0 has no interim answers.
        out.expectContinue = out.hasBody && line.version == 11;
    }
    std::string host = request.count(bhttp::field::host)
                           ? std::string(request[bhttp::field::host])
                           : upstream.hostHeader;
    removeHopByHopHeaders(request.base());
    request.erase(bhttp::field::host);
    request.erase(bhttp::field::content_length);
    appendForwardedFor(request.base(), clientIp);

    std::string path = joinUrlPath(upstream.basePath, line.rawPath);
    if (path.empty()) path = "/";
    std::string query = mergeQuery(upstream.baseQuery, line.rawQuery);

    std::string& head = out.head;
    head.reserve(512);
    head.append(method);
    head += ' ';
    if (absoluteForm) head += upstream.scheme + "://" + upstream.hostHeader;
    head += path;
    if (!query.empty()) {
        head += '?';
        head += query;
    }
    head += " HTTP/1.1\r\n";
    appendField(head, "Host", host);
    // Content-Length and Transfer-Encoding are gone from the fields by now, so the one written
    // below is the only framing the upstream sees.
    for (const auto& field : request) appendField(head, field.name_string(), field.value());
    if (out.addedGzip) appendField(head, "Accept-Encoding", "gzip");
    if (out.chunked) {
        appendField(head, "Transfer-Encoding", "chunked");
    } else if (out.hasBody) {
        // A body that is not chunked means a parsed length above 0, so the optional holds a value
        // although the field itself is erased.
        appendField(head, "Content-Length", std::to_string(*parser.content_length()));
    } else if (method != "GET" && method != "HEAD") {
        // Servers expect a length on requests of methods that usually carry a body.
        appendField(head, "Content-Length", "0");
    }
    head += "\r\n";
    return out;
}

// True for the failures that a connection closed by the upstream while idle shows.
bool isStaleConnection(const error_code& ec) {
    // Beast reports end_of_stream when the close comes before any byte of a head. A close inside a
    // head is partial_message, which is not listed, so a half-received answer does not lead to a
    // second send.
    return ec == bhttp::error::end_of_stream || ec == asio::error::eof ||
           ec == asio::error::connection_reset || ec == asio::error::broken_pipe;
}

// The message goes to the log alone; the client gets a plain 502, and the result of writing it
// becomes the result of passThrough.
Task<bool> proxyError(ClientConnection& client, const RequestLine& line, std::string_view message) {
    metrics::countUpstreamError();
    logf("http: proxy error: {}", message);
    co_return co_await writeLocalReply(client, line, 502, {}, {});
}

// Collects the names from all Trailer fields, so "Expires, , X-Sum" gives Expires and X-Sum. They
// are copied because the fields are erased before the names are used.
std::vector<std::string> announcedTrailers(const bhttp::fields& fields) {
    std::vector<std::string> names;
    for (auto range = fields.equal_range(bhttp::field::trailer); range.first != range.second;
         ++range.first) {
        for (std::string_view token : splitOn(range.first->value(), ',')) {
            token = trimSpaces(token);
            if (!token.empty()) names.emplace_back(token);
        }
    }
    return names;
}

// Watches the client while the upstream works on its answer: when the client
// goes away, the upstream request is cancelled by closing its connection.
class ClientWatch {
public:
    ClientWatch(tcp::socket& client, UpstreamConnection& upstream)
        : client_(client), state_(std::make_shared<State>(State{&upstream, true})) {
        // The handler may run after the watch is gone. It therefore shares the state and looks at
        // active before it touches the socket or the connection.
        client_.async_wait(tcp::socket::wait_read, [state = state_, &client](error_code ec) {
            if (ec || !state->active) return;
            char probe;
            // Peeking leaves the byte in the socket for the next request's parser, and
            // MSG_DONTWAIT keeps a false wake-up from blocking the thread.
            ssize_t n = ::recv(client.native_handle(), &probe, 1, MSG_PEEK | MSG_DONTWAIT);
            // Bytes of a next request are no reason to cancel; only an end or an error is.
            if (n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK)) {
                // The pending read of the answer's head then fails, and passThrough leaves through
                // its error path.
                state->upstream->close();
            }
        });
    }
    ~ClientWatch() {
        // Cleared before the cancel, since a handler already queued with success is no longer
        // stopped by it. The cancel ends all operations pending on the client's socket, so none of
        // passThrough's own may be running here.
        state_->active = false;
        error_code ignored;
        client_.cancel(ignored);
    }

private:
    struct State {
        UpstreamConnection* upstream;
        bool active;
    };
    tcp::socket& client_;
    std::shared_ptr<State> state_;
};

}  // namespace

// Returns whether the client's connection can take another request; false tells the caller to end
// it.
Task<bool> passThrough(ServerContext& context, ClientConnection& client, RequestParser& parser,
                       const RequestLine& line) {
    const UpstreamTarget& upstream = context.upstream;
    const bool isHead = parser.get().method() == bhttp::verb::head;
    // The client's own connection from its last request first, then the pool.
    std::unique_ptr<UpstreamConnection> connection = std::move(client.upstream);
    // A kept connection that is closed, or was idle for kIdleTimeout or longer, is given up. The
    // pool is asked next, and a new connection is opened only if it has none.
    if (connection && (!connection->isOpen() ||
                       std::chrono::steady_clock::now() - connection->idleSince >= UpstreamPool::kIdleTimeout)) {
        connection->close();
        connection.reset();
    }
    if (!connection) connection = context.pool.take(upstream.poolKey);
    if (!connection) {
        auto opened = co_await connectUpstream(upstream, context.tls);
        if (!opened) co_return co_await proxyError(client, line, opened.error());
        connection = std::move(*opened);
    }
    // A retry connects to the same target, so absoluteForm holds for the second connection as
    // well.
    UpstreamRequest request =
        buildUpstreamRequest(context, parser, line, client.remoteIp, connection->absoluteForm);

    std::optional<ResponseParser> response;
    auto sentAt = std::chrono::steady_clock::now();
    // A pooled connection may have been closed by the upstream meanwhile; a
    // request without body is then sent once more on a new connection.
    for (int attempt = 0;; ++attempt) {
        // Only the first attempt on a used connection is repeated. A relayed body has been
        // consumed from the client and could not be sent twice.
        bool mayRetry = connection->reused && attempt == 0 && !request.hasBody;
        sentAt = std::chrono::steady_clock::now();
        auto [writeError, written] =
            co_await asio::async_write(*connection, asio::buffer(request.head), kAwait);
        if (writeError) {
            connection->close();
            if (mayRetry && isStaleConnection(writeError)) {
                auto opened = co_await connectUpstream(upstream, context.tls);
                if (!opened) co_return co_await proxyError(client, line, opened.error());
                connection = std::move(*opened);
                continue;
            }
            co_return co_await proxyError(client, line, lowerMessage(writeError));
        }
        if (request.hasBody) {
            if (request.expectContinue) {
                static constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
                // Sent before the body is read, because the client may hold the body back until
                // this arrives.
                auto [ec, n] = co_await asio::async_write(client.socket, asio::buffer(kContinue), kAwait);
                if (ec) {
                    connection->close();
                    co_return false;
                }
            }
            RelayResult sent = co_await relayBody<true>(client.socket, client.buffer, parser, *connection,
                                                        request.chunked, nullptr, client.relayBuffer());
            // The zero chunk tells the upstream that the body is complete, so it is written only
            // after all of it was relayed. Its error joins the relay's result, and one check below
            // covers both.
            if (request.chunked && sent.ok()) {
                auto [ec, n] = co_await asio::async_write(*connection, asio::buffer("0\r\n\r\n", 5), kAwait);
                sent.writeError = ec;
            }
            if (!sent.ok()) {
                connection->close();
                // The client's body did not arrive whole; its connection cannot go on.
                if (sent.readError) {
                    logf("http: proxy error: {}", lowerMessage(sent.readError));
                    co_return false;
                }
                logf("http: proxy error: {}", lowerMessage(sent.writeError));
                // Part of the client's body may still be unread, so the connection ends after this
                // reply whatever writeLocalReply returns.
                co_await writeLocalReply(client, line, 502, {}, {}, "text/plain; charset=utf-8");
                co_return false;
            }
        }
        // Informational answers before the final one are not passed on.
        ClientWatch watch(client.socket, *connection);
        // One parser reads one message, so each head gets a fresh one. A 103 followed by a 200
        // takes two passes; a 101 ends the loop too, though it lies in the 1xx range.
        while (true) {
            response.emplace();
            // Up to 10 << 20 = 10485760 bytes of header are accepted. The body limit is lifted
            // because Beast would otherwise stop a long body at its default.
            response->header_limit(10 << 20);
            response->body_limit(boost::none);
            // An answer to HEAD may name a length with no body behind it; without skip the parser
            // would expect those bytes.
            if (isHead) response->skip(true);
            auto [readError, read] =
                co_await bhttp::async_read_header(*connection, connection->buffer, *response, kAwait);
            if (readError) {
                connection->close();
                if (mayRetry && isStaleConnection(readError)) {
                    // An empty response makes the code after the loop connect again, while a
                    // filled one ends the attempts.
                    response.reset();
                    break;
                }
                co_return co_await proxyError(client, line, lowerMessage(readError));
            }
            int status = response->get().result_int();
            if (status < 100 || status >= 200 || status == 101) break;
        }
        if (response) break;
        auto opened = co_await connectUpstream(upstream, context.tls);
        if (!opened) co_return co_await proxyError(client, line, opened.error());
        connection = std::move(*opened);
    }

    // Measured from the last attempt's send to the final head, so the upload of a body counts but
    // a failed first attempt does not.
    metrics::observeUpstreamLatency(
        std::chrono::duration<double>(std::chrono::steady_clock::now() - sentAt).count());
    auto& answer = response->get();
    const int status = answer.result_int();
    client.status = status;
    // Connection and Trailer are erased by removeHopByHopHeaders, so everything that depends on
    // them is read before that call.
    const bool upstreamKeepAlive = answer.keep_alive();
    const bool bodyless = isHead || status == 204 || status == 304;
    const bool decompress = request.addedGzip && !bodyless &&
                            equalsIgnoreCase(answer[bhttp::field::content_encoding], "gzip");
    const std::vector<std::string> trailers = announcedTrailers(answer.base());
    const bool knownLength = !response->chunked() && response->content_length().has_value();
    removeHopByHopHeaders(answer.base());
    if (decompress) {
        answer.erase(bhttp::field::content_encoding);
        answer.erase(bhttp::field::content_length);
    }
    bool chunkedOut = false;
    bool keepAlive = line.keepAlive && !context.sessions.draining();
    // The upstream's length cannot be used for an unpacked body, is missing for a chunked one, and
    // leaves no place for trailers. A gzip answer of 500 bytes thus goes out chunked to an
    // HTTP/1.1 client, without its Content-Length.
    if (!bodyless && (decompress || !knownLength || !trailers.empty())) {
        answer.erase(bhttp::field::content_length);
        if (line.version == 11) {
            chunkedOut = true;
        } else {
            keepAlive = false;  // an HTTP/1.0 client learns the end from the close
        }
    }

    std::string head = statusLine(line.version, status);
    head.reserve(512);
    for (const auto& field : answer) appendField(head, field.name_string(), field.value());
    if (answer.count(bhttp::field::date) == 0) appendField(head, "Date", httpDateNow());
    if (chunkedOut && !trailers.empty()) {
        std::string list;
        for (const std::string& name : trailers) list += (list.empty() ? "" : ", ") + name;
        appendField(head, "Trailer", list);
    }
    if (chunkedOut) appendField(head, "Transfer-Encoding", "chunked");
    if (!keepAlive) {
        appendField(head, "Connection", "close");
    } else if (line.version == 10) {
        appendField(head, "Connection", "keep-alive");
    }
    head += "\r\n";
    // A Content-Length from the upstream stays in this head: it tells the client a size, but no
    // body follows.
    if (bodyless) {
        auto [headError, headWritten] = co_await asio::async_write(client.socket, asio::buffer(head), kAwait);
        if (headError) {
            connection->close();
            co_return false;
        }
    } else {
        std::optional<Inflater> inflater;
        if (decompress) inflater.emplace();
        // The head has not been written yet; it is handed over to go out ahead of the body.
        RelayResult copied = co_await relayBody<false>(*connection, connection->buffer, *response,
                                                       client.socket, chunkedOut,
                                                       inflater ? &*inflater : nullptr,
                                                       client.relayBuffer(), head);
        // Part of the answer may already be out, so a 502 can no longer follow. Ending the
        // connection shows the client that the body was cut short.
        if (!copied.ok()) {
            connection->close();
            if (copied.readError || !copied.readMessage.empty()) {
                logf("httputil: ReverseProxy read error during body copy: {}",
                     copied.readMessage.empty() ? lowerMessage(copied.readError) : copied.readMessage);
            }
            co_return false;
        }
        if (chunkedOut) {
            // Beast stores the fields behind the last chunk in the same message, so trailers turn
            // up in answer once the body is read. Names that were announced but never came are
            // skipped.
            std::string last = "0\r\n";
            for (const std::string& name : trailers) {
                for (auto range = answer.equal_range(name); range.first != range.second; ++range.first) {
                    appendField(last, range.first->name_string(), range.first->value());
                }
            }
            last += "\r\n";
            auto [ec, n] = co_await asio::async_write(client.socket, asio::buffer(last), kAwait);
            if (ec) {
                connection->close();
                co_return false;
            }
        }
    }
    // Bytes left in the buffer or an unfinished answer would be taken for the start of the next
    // one, so such a connection is closed instead of kept.
    if (upstreamKeepAlive && response->is_done() && connection->buffer.size() == 0 && connection->isOpen()) {
        connection->reused = true;
        connection->idleSince = std::chrono::steady_clock::now();
        client.upstream = std::move(connection);
    } else {
        connection->close();
    }
    co_return keepAlive;
}

}  // namespace tolvrane::http
