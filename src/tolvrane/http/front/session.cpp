#include "tolvrane/http/front/session.hpp"

#include <netinet/tcp.h>

#include <boost/asio/post.hpp>
#include <boost/url/parse.hpp>

#include "tolvrane/base/log.hpp"
#include "tolvrane/base/text.hpp"
#include "tolvrane/base/workspace.hpp"
#include "tolvrane/http/buffered_parse.hpp"
#include "tolvrane/http/deadline.hpp"
#include "tolvrane/http/front/access_line.hpp"
#include "tolvrane/http/front/cache_control.hpp"
#include "tolvrane/http/front/dispatch.hpp"
#include "tolvrane/http/front/export_endpoint.hpp"
#include "tolvrane/http/front/export_events.hpp"
#include "tolvrane/http/front/invalidation_endpoint.hpp"
#include "tolvrane/http/front/wait_preference.hpp"
#include "tolvrane/http/local_reply.hpp"
#include "tolvrane/http/upstream/passthrough.hpp"
#include "tolvrane/ops/metrics.hpp"

namespace tolvrane::http {

namespace {

// A list field given more than once is one list.
std::string joinedValues(const HeaderFields& fields, HeaderFields::FieldId id) {
    std::string joined;
    fields.forEachValue(id, [&](std::string_view value) {
        if (!joined.empty()) joined += ", ";
        joined += value;
    });
    return joined;
}

// Percent-encodes what may not stand in a path as it is, so a decoded path can
// be sent back in a Location header.
std::string escapePath(std::string_view path) {
    return percentEncode(path, "/!$&'()*+,;=:@", false);
}

std::string htmlEscape(std::string_view text) {
    std::string out;
    for (char c : text) {
        switch (c) {
            case '<':
                out += "&lt;";
                break;
            case '>':
                out += "&gt;";
                break;
            case '&':
                out += "&amp;";
                break;
            case '"':
                out += "&#34;";
                break;
            case '\'':
                out += "&#39;";
                break;
            default:
                out.push_back(c);
        }
    }
    return out;
}

// Reads and drops the body of a request the proxy answers itself. Callers
// skip it for a request without body: its frame holds the scratch buffer.
Task<bool> discardBody(ClientConnection& client, RequestParser& parser) {
    std::array<char, 8192> scratch;
    while (!parser.is_done()) {
        parser.setBodyBuffer(scratch);
        auto [ec, n] =
            co_await bhttp::async_read_some(client.socket, client.buffer, parser, kAwait);
        if (ec && ec != bhttp::error::need_buffer) co_return false;
    }
    co_return true;
}

bool hasValidFraming(const RequestParser& parser) {
    const HeaderFields& request = parser.fields();
    size_t encodings = request.count(bhttp::field::transfer_encoding);
    if (encodings == 0) return true;
    // Only a plain "chunked" is accepted; anything else could be read two ways.
    return encodings == 1 &&
           equalsIgnoreCase(request[bhttp::field::transfer_encoding], "chunked") &&
           request.count(bhttp::field::content_length) == 0;
}

void configureSocket(Socket& socket) {
    error_code ignored;
    // Answers are sent straight from the handlers when the socket takes them
    // (sendNow); set here once rather than at a connection's first answer,
    // which for a waiting request comes with thousands of others.
    socket.non_blocking(true, ignored);
    socket.set_option(asio::socket_base::keep_alive(true), ignored);
    socket.set_option(tcp::no_delay(true), ignored);
    int period = 180;
    ::setsockopt(socket.native_handle(), IPPROTO_TCP, TCP_KEEPIDLE, &period, sizeof period);
    ::setsockopt(socket.native_handle(), IPPROTO_TCP, TCP_KEEPINTVL, &period, sizeof period);
}

// Sends a path that cleaning changes to its clean form, with the query.
Task<bool> redirectToCleanPath(ClientConnection& client, RequestParser& parser,
                               const RequestLine& line, std::string_view cleaned) {
    if (!parser.is_done() && !co_await discardBody(client, parser)) co_return false;
    std::string location = escapePath(cleaned);
    if (!line.rawQuery.empty()) location += "?" + std::string(line.rawQuery);
    std::string headers = "Location: " + location + "\r\n";
    if (parser.method() == bhttp::verb::get) {
        std::string body = "<a href=\"" + htmlEscape(location) + "\">Moved Permanently</a>.\n\n";
        co_return co_await writeLocalReply(client, line, 301, headers, body,
                                           "text/html; charset=utf-8");
    }
    co_return co_await writeLocalReply(client, line, 301, headers, {},
                                       parser.method() == bhttp::verb::head
                                           ? "text/html; charset=utf-8"
                                           : "text/plain; charset=utf-8");
}

Task<bool> answerExport(ServerContext& context, ClientConnection& client, RequestParser& parser,
                        const RequestLine& line) {
    if (!parser.is_done() && !co_await discardBody(client, parser)) co_return false;
    const HeaderFields& request = parser.fields();
    std::string user(request["X-User"]);
    ExportConditions conditions{joinedValues(request, bhttp::field::accept_encoding),
                                joinedValues(request, bhttp::field::if_none_match),
                                preferredWait(joinedValues(request, bhttp::field::prefer)),
                                {},
                                wantsEventStream(joinedValues(request, bhttp::field::accept)),
                                std::string(request["Last-Event-ID"]),
                                false,
                                {}};
    request.forEachValue(bhttp::field::cache_control, [&](std::string_view value) {
        conditions.onlyIfCached = conditions.onlyIfCached || asksOnlyIfCached(value);
    });
    // A field given twice is ignored, as one that is no date.
    size_t modifiedSinceFields = 0;
    request.forEachValue(bhttp::field::if_modified_since, [&](std::string_view value) {
        if (++modifiedSinceFields == 1) conditions.ifModifiedSince = parseHttpDate(value);
    });
    if (modifiedSinceFields > 1) conditions.ifModifiedSince.reset();
    bool ok = co_await serveCachedKestContentServerExport(
        context, client, line, parser.methodString(), user, conditions, &resumeSession);
    if (client.parked) co_return true;
    co_return ok&& line.keepAlive;
}

Task<bool> answerInvalidation(ServerContext& context, ClientConnection& client,
                              RequestParser& parser, const RequestLine& line) {
    if (!parser.is_done() && !co_await discardBody(client, parser)) co_return false;
    const HeaderFields& request = parser.fields();
    InvalidationRequest invalidation{parser.methodString(), request[bhttp::field::authorization],
                                     request["X-User"]};
    bool ok = co_await invalidateCache(context, client, line, invalidation);
    co_return ok&& line.keepAlive;
}

// Answers one request whose header has been read; false ends the connection.
Task<bool> answerRequest(ServerContext& context, ClientConnection& client, RequestParser& parser,
                         RequestLine& line) {
    const HeaderFields& request = parser.fields();
    if (!hasValidFraming(parser)) {
        co_await rejectRequest(client, "400 Bad Request");
        co_return false;
    }
    size_t hosts = request.count(bhttp::field::host);
    if (hosts > 1 || (hosts == 0 && parser.version() == 11)) {
        co_await rejectRequest(client, "400 Bad Request");
        co_return false;
    }
    if (line.target == "*") {
        line.keepAlive = false;
        co_await writeLocalReply(client, line, 400, {}, {});
        co_return false;
    }
    if (parser.method() == bhttp::verb::connect) {
        line.keepAlive = false;
        co_await writeLocalReply(client, line, 404, {}, "404 page not found\n");
        co_return false;
    }
    if (line.target.starts_with('/')) {
        size_t question = line.target.find('?');
        line.rawPath = line.target.substr(0, question);
        if (question != std::string_view::npos) line.rawQuery = line.target.substr(question + 1);
    } else {
        auto absolute = boost::urls::parse_absolute_uri(line.target);
        if (!absolute) {
            co_await rejectRequest(client, "400 Bad Request");
            co_return false;
        }
        line.rawPath = absolute->encoded_path();
        line.rawQuery = absolute->encoded_query();
    }
    // Most paths need neither decoding nor cleaning and are routed as they came.
    std::string decoded;
    std::string_view path = line.rawPath;
    if (path.find('%') != std::string_view::npos) {
        auto percentDecoded = percentDecode(path, false);
        if (!percentDecoded) {
            co_await rejectRequest(client, "400 Bad Request");
            co_return false;
        }
        decoded = std::move(*percentDecoded);
        path = decoded;
    }

    if (!isCleanPath(path)) {
        std::string cleaned = cleanPath(path);
        if (cleaned != path) {
            client.answeredBy = AnsweredBy::Redirect;
            co_return co_await redirectToCleanPath(client, parser, line, cleaned);
        }
    }

    switch (proxyRoutes().match(path)) {
        case Route::PassThrough: {
            client.answeredBy = AnsweredBy::Pass;
            co_return co_await passThrough(context.upstream, client, parser, line,
                                           context.sessions.drainingFlag());
        }
        case Route::NotFound:
            if (!parser.is_done() && !co_await discardBody(client, parser)) co_return false;
            co_return co_await writeLocalReply(client, line, 404, {}, "404 page not found\n");
        case Route::CachedExport:
            client.answeredBy = AnsweredBy::Export;
            co_return co_await answerExport(context, client, parser, line);
        case Route::InvalidateCache:
            client.answeredBy = AnsweredBy::Invalidation;
            co_return co_await answerInvalidation(context, client, parser, line);
    }
    co_return false;
}

// Counts the answer to the request answered last, whatever answered it, as
// its access log line tells it (one the access log would not write, as of a
// client that left before any answer, is none).
void countAnswer(const ClientConnection& client) {
    if (client.status != 0) metrics::countRequest(client.answeredBy, client.status);
}

// Whether the request answered last began with the log on: one that began
// before a reload turned it on has no start to time it from.
bool timed(const ClientConnection& client) {
    return client.requestStart != std::chrono::steady_clock::time_point{};
}

// Writes the access log line of the request answered last; its start is used up.
void logAnswer(ServerContext& context, ClientConnection& client, const RequestFacts& request) {
    if (!timed(client)) return;
    AccessEntry entry{client.remoteIp,
                      request,
                      client.status,
                      client.bodyBytes,
                      std::chrono::steady_clock::now() - client.requestStart,
                      client.answeredBy,
                      {}};
    if (client.upstreamTime.count() >= 0) entry.upstream = client.upstreamTime;
    context.accessLines.add(entry);
    client.requestStart = {};
}

// The line of a header that did not arrive in time, as nginx writes it: 408,
// no request line, nothing sent.
void logHeaderTimeout(ServerContext& context, ClientConnection& client) {
    if (!context.accessLines.enabled()) return;
    client.status = 408;
    client.answeredBy = AnsweredBy::Local;
    client.bodyBytes = 0;
    client.upstreamTime = std::chrono::nanoseconds(-1);
    logAnswer(context, client, RequestFacts{});
}

// The answer's log line from the request's parser, or, for a request parked
// to wait, the facts kept for the line written when its wait is answered.
void logOrKeepAnswer(ServerContext& context, ClientConnection& client, const RequestParser& parser,
                     const RequestLine& line) {
    if (!context.accessLines.enabled() || !timed(client) ||
        (client.status == 0 && !client.parked)) {
        // A start left over would time some later request that began with the log off.
        if (!client.parked) client.requestStart = {};
        return;
    }
    const HeaderFields& fields = parser.fields();
    // An invalidation's Authorization is the proxy's key, no user.
    const std::string user = client.answeredBy == AnsweredBy::Invalidation
                                 ? std::string()
                                 : basicUser(fields[bhttp::field::authorization]);
    // Only the JSON lines name it.
    const bool namesWorkspace =
        context.accessLines.json() && client.answeredBy != AnsweredBy::Pass &&
        client.answeredBy != AnsweredBy::Redirect && client.answeredBy != AnsweredBy::Local;
    const std::string workspace = namesWorkspace ? getRequestedWorkspace(line.rawQuery) : "";
    const RequestFacts request{parser.methodString(),
                               parser.target(),
                               line.version,
                               user,
                               fields[bhttp::field::referer],
                               fields[bhttp::field::user_agent],
                               workspace};
    if (client.parked) {
        client.keptRequest = std::make_unique<KeptRequestFacts>(request);
    } else {
        logAnswer(context, client, request);
    }
}

// Handles one request whose header has been read, and logs its answer;
// false ends the connection.
Task<bool> handleRequest(ServerContext& context, ClientConnection& client, RequestParser& parser) {
    RequestLine line;
    line.target = parser.target();
    line.version = parser.version() == 10 ? 10 : 11;
    line.keepAlive = parser.keep_alive() && !context.sessions.draining();
    client.status = 0;
    client.answeredBy = AnsweredBy::Local;
    client.bodyBytes = 0;
    client.upstreamTime = std::chrono::nanoseconds(-1);
    const bool goOn = co_await answerRequest(context, client, parser, line);
    // A parked request is counted once it is answered.
    if (!client.parked) countAnswer(client);
    logOrKeepAnswer(context, client, parser, line);
    co_return goOn;
}

// Waits for the first bytes of the next request through the connection's
// outstanding read; false when the connection ends first.
Task<bool> awaitNextRequest(ClientConnection& client) {
    if (client.buffer.size() > 0) {
        // Pipelined bytes are here already: a read still outstanding must not wait for more.
        co_await client.read.stop(client.socket);
        // Their header is parsed without a read, so the other connections of
        // this thread get their turn first: a long pipeline cannot hold it.
        co_await asio::post(client.socket.get_executor(), kAwaitThrowing);
        co_return true;
    }
    client.read.start(client.socket, client.buffer);
    error_code ec = co_await client.read.finish();
    co_return !ec && client.buffer.size() > 0;
}

// The buffer of an idle connection keeps only the room of its next read;
// callers come here for a buffer that grew for a large request. A read
// outstanding into it is stopped first (its bytes, if any, are kept), as
// shrinking moves the buffer.
Task<void> shrinkIdleBuffer(ClientConnection& client) {
    beast::flat_buffer& buffer = client.buffer;
    co_await client.read.stop(client.socket);
    if (buffer.size() == 0) {
        buffer.shrink_to_fit();
    } else {
        giveBackGrownRoom(buffer);
    }
}

Task<void> serveAndClose(ServerContext& context, std::shared_ptr<ClientConnection> shared,
                         bool first, bool arrived);

// Once the connection's read has seen the client's end of stream, a read of
// the socket would wait for good (the reactor is not told of the end again):
// only what the buffer holds can still be parsed. A header not whole in it is
// a partial message.
error_code bufferedHeader(ClientConnection& client, RequestParser& parser) {
    error_code ec;
    if (parseBuffered(parser, client.buffer, ec) && (ec || parser.is_header_done())) return ec;
    return bhttp::error::partial_message;
}

// Whether the request's body, if any, is whole in the buffer.
bool bodyBuffered(const ClientConnection& client, const RequestParser& parser) {
    if (parser.is_done()) return true;
    const auto remaining = parser.content_length_remaining();
    return !parser.chunked() && remaining && *remaining <= client.buffer.size();
}

// Hands a kept-alive connection to its read while it waits for its next
// request, so that it holds no coroutine meanwhile: the read's end serves the
// request, or closes the connection. False when there is no read to wait for.
bool parkUntilNextRequest(ServerContext& context, ClientConnection& client) {
    client.read.start(client.socket, client.buffer);
    if (!client.read.outstanding()) return false;
    client.parked = true;
    // The connection holds itself through its read until the read completes.
    client.read.finishThen([&context, shared = client.shared_from_this()](error_code ec) mutable {
        ClientConnection& connection = *shared;
        connection.parked = false;
        const bool arrived = !ec && connection.buffer.size() > 0;
        asio::co_spawn(connection.socket.get_executor(),
                       serveAndClose(context, std::move(shared), false, arrived), asio::detached);
    });
    return true;
}

// Serves requests until the connection is to end, or is parked; first: its
// first request is still to come; arrived: the first bytes of the next one
// are in the buffer.
Task<void> serveRequests(ServerContext& context, ClientConnection& client, bool first,
                         bool arrived) {
    // A request whose bytes are here already is answered even while draining.
    for (; arrived || !context.sessions.draining(); first = false, arrived = false) {
        RequestParser parser;
        client.idle = true;
        // The first header's time counts from the accept, a later one's from
        // its first byte: a kept-alive connection may idle between requests.
        std::optional<Deadline> deadline;
        // Read where each wait starts: a reload may change it meanwhile.
        auto headerTimeout = context.settings.readHeaderTimeout;
        if (headerTimeout.count() > 0 && first) deadline.emplace(client.socket, headerTimeout);
        if (!arrived) {
            if (client.parksWhenIdle && client.buffer.size() == 0 &&
                parkUntilNextRequest(context, client))
                co_return;
            if (!co_await awaitNextRequest(client)) {
                // Cut before its first byte: counted, but no line, as nginx does (a
                // browser's unused preconnection would fill the log).
                if (deadline && deadline->expired())
                    metrics::countHeaderTimeout(metrics::HeaderTimeout::BeforeRequest);
                break;
            }
        }
        headerTimeout = context.settings.readHeaderTimeout;
        if (headerTimeout.count() > 0 && !first) deadline.emplace(client.socket, headerTimeout);
        if (context.accessLines.enabled()) client.requestStart = std::chrono::steady_clock::now();
        const error_code readError =
            client.read.ended() ? bufferedHeader(client, parser)
                                : co_await readHeader(client.socket, client.buffer, parser);
        client.idle = false;
        // A header that did not arrive in time gets no answer, only its line.
        if (deadline && deadline->expired()) {
            metrics::countHeaderTimeout(metrics::HeaderTimeout::Header);
            logHeaderTimeout(context, client);
            break;
        }
        deadline.reset();
        if (readError) {
            client.status = 0;
            client.answeredBy = AnsweredBy::Local;
            if (auto status = unreadableRequestStatus(readError)) {
                co_await rejectRequest(client, *status);
                countAnswer(client);
            }
            // A header that could not be read has no request line to tell.
            if (client.status != 0 && context.accessLines.enabled())
                logAnswer(context, client, RequestFacts{});
            break;
        }
        // A body the client can no longer send whole gets no answer.
        if (client.read.ended() && !bodyBuffered(client, parser)) break;
        const bool goOn = co_await handleRequest(context, client, parser);
        client.releaseRelayBuffer();
        if (!goOn || client.parked) break;
        if (client.buffer.capacity() > OutstandingRead::kIdleRoom)
            co_await shrinkIdleBuffer(client);
    }
}

void logPanic(const ClientConnection& client, const std::exception& e) {
    logf("http: panic serving {}: {}",
         client.remotePort ? fmt::format("{}:{}", client.remoteIp, client.remotePort)
                           : client.remoteIp,
         e.what());
}

Task<void> closeSession(ServerContext& context, const std::shared_ptr<ClientConnection>& shared) {
    ClientConnection& client = *shared;
    error_code ec;
    client.socket.shutdown(Socket::shutdown_send, ec);
    if (client.lingerOnClose) co_await drainBeforeClose(client);
    client.socket.close(ec);
    // Closing ended a read still outstanding; it has to complete before the buffer goes.
    co_await client.read.finish();
    context.sessions.remove(shared);
}

// Serves the connection's requests, then closes it; a connection parked
// meanwhile is left to what resumes it. arrived: the first bytes of the next
// request are here; without them, a connection whose read has ended closes.
Task<void> serveAndClose(ServerContext& context, std::shared_ptr<ClientConnection> shared,
                         bool first, bool arrived) {
    ClientConnection& client = *shared;
    try {
        if (first || arrived || !client.read.ended())
            co_await serveRequests(context, client, first, arrived);
    } catch (const std::exception& e) {
        // Whatever went wrong belongs to this connection alone; the others go on.
        logPanic(client, e);
    }
    if (!client.parked) co_await closeSession(context, shared);
}

}  // namespace

Task<void> runSession(ServerContext& context, Socket socket) {
    co_await runSession(context, std::make_shared<ClientConnection>(std::move(socket)));
}

Task<void> runSession(ServerContext& context, std::shared_ptr<ClientConnection> shared) {
    ClientConnection& client = *shared;
    context.sessions.add(shared);
    configureSocket(client.socket);
    error_code ec;
    auto remote = client.socket.remote_endpoint(ec);
    if (!ec) {
        client.remoteIp = remote.address().to_string();
        client.remotePort = remote.port();
    }
    co_await serveAndClose(context, shared, true, false);
}

Task<void> resumeSession(ServerContext& context, std::shared_ptr<ClientConnection> shared,
                         Task<bool> answer) {
    ClientConnection& client = *shared;
    bool goOn = false;
    try {
        goOn = co_await std::move(answer);
    } catch (const std::exception& e) {
        logPanic(client, e);
    }
    if (client.parked) co_return;
    countAnswer(client);
    if (client.keptRequest) {
        // The log may have been turned off while it waited.
        if (context.accessLines.enabled() && client.status != 0)
            logAnswer(context, client, client.keptRequest->view());
        client.keptRequest.reset();
        client.requestStart = {};
    }
    if (goOn) {
        // Bytes that came while it waited are a request to serve, even when the
        // client has ended its side since: it still reads the answers.
        co_await serveAndClose(context, shared, false, client.buffer.size() > 0);
    } else {
        co_await closeSession(context, shared);
    }
}

void SessionRegistry::add(const std::shared_ptr<ClientConnection>& client) {
    std::lock_guard lock(mutex_);
    sessions_.insert(client);
}

void SessionRegistry::remove(const std::shared_ptr<ClientConnection>& client) {
    std::lock_guard lock(mutex_);
    sessions_.erase(client);
}

bool SessionRegistry::empty() {
    std::lock_guard lock(mutex_);
    return sessions_.empty();
}

size_t SessionRegistry::size() {
    std::lock_guard lock(mutex_);
    return sessions_.size();
}

void SessionRegistry::drain() {
    draining_ = true;
    std::lock_guard lock(mutex_);
    for (const auto& session : sessions_) {
        // On the session's own loop, so it cannot race the session's coroutine.
        asio::post(session->socket.get_executor(), [session] {
            if (session->idle) {
                error_code ignored;
                session->socket.cancel(ignored);
            }
        });
    }
}

}  // namespace tolvrane::http
