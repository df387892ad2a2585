#include "tolvrane/http/upstream/passthrough.hpp"

#include <boost/asio/write.hpp>

#include "tolvrane/base/log.hpp"
#include "tolvrane/base/text.hpp"
#include "tolvrane/http/buffered_parse.hpp"
#include "tolvrane/http/error_text.hpp"
#include "tolvrane/http/local_reply.hpp"
#include "tolvrane/http/upstream/answer_head.hpp"
#include "tolvrane/http/upstream/relay.hpp"
#include "tolvrane/http/upstream/resend_rule.hpp"
#include "tolvrane/http/upstream/trailers.hpp"
#include "tolvrane/http/upstream/upstream_request.hpp"
#include "tolvrane/ops/metrics.hpp"

namespace tolvrane::http {

namespace {

// True for the failures that a connection closed by the upstream while idle shows.
bool isStaleConnection(const error_code& ec) {
    return ec == bhttp::error::end_of_stream || ec == asio::error::eof ||
           ec == asio::error::connection_reset || ec == asio::error::broken_pipe ||
           ec == asio::ssl::error::stream_truncated;  // TLS closed without close_notify
}

// Every 502 the pass-through makes goes through here: logged and counted once.
Task<bool> proxyError(ClientConnection& client, const RequestLine& line, std::string_view message,
                      std::string_view contentType = {}) {
    metrics::countUpstreamError();
    logf("http: proxy error: {}", message);
    co_return co_await writeLocalReply(client, line, 502, {}, {}, contentType);
}

// A client that went away before any of its answer went out: nobody is left
// to answer, and the upstream is not to blame. The access log says 499.
bool clientClosed(ClientConnection& client, metrics::ClientLeft stage) {
    client.status = 499;
    metrics::countClientClosedRequest(stage);
    return false;
}

// Watches the client while the upstream works on its answer, through the
// client's outstanding read: when the client goes away, the upstream request
// is cancelled by closing its connection. The read starts late, so an answer
// that is there at once needs none.
class ClientWatch {
  public:
    ClientWatch(ClientConnection& client, UpstreamConnection& upstream, LateStarts& late)
        : read_(client.read), endedBefore_(client.read.ended()) {
        read_.watch(&upstream.socket());
        read_.startLate(late, client.socket, client.buffer);
    }
    ~ClientWatch() {
        read_.cancelLateStart();
        read_.watch(nullptr);
    }
    ClientWatch(const ClientWatch&) = delete;
    ClientWatch& operator=(const ClientWatch&) = delete;

    // Whether the client went away while watched. One that had sent its end
    // of stream before still reads its answer (a request it pipelined).
    bool clientLeft() const { return !endedBefore_ && read_.ended(); }

  private:
    OutstandingRead& read_;
    const bool endedBefore_;
};

// Reads the upstream's final answer header, passing over informational ones.
Task<error_code> readAnswerHeader(UpstreamConnection& connection,
                                  std::optional<ResponseParser>& response, bool isHead) {
    connection.makeReadRoom();
    while (true) {
        response.emplace();
        if (isHead) response->skip(true);
        // After an informational answer the next one may be buffered already.
        error_code ec = co_await readHeader(connection, connection.buffer, *response);
        if (ec) co_return ec;
        int status = response->status();
        if (status < 100 || status >= 200 || status == 101) co_return error_code{};
    }
}

// The answer header read while the request body still goes out: an upstream
// may answer (413, 401) before it has read the body, or without ever reading it.
class AnswerReader {
  public:
    AnswerReader(ClientConnection& client, UpstreamConnection& upstream,
                 std::optional<ResponseParser>& response, bool isHead)
        : state_(std::make_shared<State>(client.socket.get_executor())) {
        state_->wake.expires_at(Timer::time_point::max());
        asio::co_spawn(
            client.socket.get_executor(),
            [state = state_, &client, &upstream, &response, isHead]() -> Task<void> {
                try {
                    state->result = co_await readAnswerHeader(upstream, response, isHead);
                } catch (const std::exception&) {
                    state->result = asio::error::no_memory;
                }
                state->done = true;
                if (!state->result && !state->bodySent) {
                    // The answer came first: stop relaying the body, both ways.
                    state->stopBody = true;
                    // Also a write between its steps: the upstream reads no more.
                    state->stopWrites.emit(asio::cancellation_type::terminal);
                    error_code ignored;
                    upstream.socket().cancel(ignored);
                    client.socket.cancel(ignored);
                }
                state->wake.cancel();
            },
            asio::detached);
    }

    // Tells the reader the body relay has ended, whichever way.
    void bodyEnded() { state_->bodySent = true; }
    bool answered() const { return state_->done && !state_->result; }
    // Stops the body relay once the answer has come while the body was still on its way.
    RelayStop relayStop() { return {&state_->stopBody, state_->stopWrites.slot()}; }

    // Waits for the reader; it has to end before the connection and the parser go.
    Task<error_code> finish() {
        if (!state_->done) co_await state_->wake.async_wait(kAwait);
        co_return state_->result;
    }

  private:
    struct State {
        explicit State(const Executor& executor) : wake(executor) {}
        Timer wake;
        bool done = false;
        bool bodySent = false;
        bool stopBody = false;
        asio::cancellation_signal stopWrites;
        error_code result;
    };
    std::shared_ptr<State> state_;
};

// How relaying a request body ended, the answer header read beside it.
struct BodySent {
    enum Outcome {
        Answered,
        AnsweredEarly,
        ClientLeftSending,  // during the body
        ClientLeftWaiting,  // after the body, before the answer's head
        BadBody,            // not framed as its header said
        UpstreamFailed,
        AnswerFailed
    };
    Outcome outcome = Answered;
    error_code error;
};

// Whether a failed read of a request body shows the client's bytes to be
// wrong, rather than the client gone (an end of stream inside the body).
bool isBrokenFraming(const error_code& ec) {
    return ec.category() == bhttp::make_error_code(bhttp::error::bad_chunk).category() &&
           ec != bhttp::error::partial_message && ec != bhttp::error::end_of_stream;
}

// Relays the request body while the reader waits for the answer header, and
// returns only once the reader has ended. A failed connection is closed.
Task<BodySent> sendBody(ClientConnection& client, RequestParser& parser,
                        UpstreamConnection& connection, const UpstreamRequest& request,
                        AnswerReader& answer, LateStarts& late) {
    const RelayStop stop = answer.relayStop();
    RelayResult sent =
        co_await relayBody<true>(client.socket, client.buffer, parser, connection, request.chunked,
                                 nullptr, client.relayBuffer(), {}, stop);
    // A chunked body is whole only with its last chunk: an answer that came
    // before it leaves the upstream waiting for it, so the connection is done.
    bool lastChunkSent = !request.chunked;
    if (request.chunked && sent.ok() && !answer.answered()) {
        std::string last = lastChunk(parser.trailers(), request.trailers);
        auto [ec, n] = co_await asio::async_write(
            connection, asio::buffer(last), asio::bind_cancellation_slot(stop.writes, kAwait));
        sent.writeError = ec;
        lastChunkSent = !ec;
    }
    const bool wholeBody = sent.ok() && parser.is_done() && lastChunkSent;
    answer.bodyEnded();
    // A client whose body broke is answered for that, whatever the upstream said.
    if (sent.readError && !answer.answered()) {
        connection.close();
        co_await answer.finish();
        co_return BodySent{
            isBrokenFraming(sent.readError) ? BodySent::BadBody : BodySent::ClientLeftSending,
            sent.readError};
    }
    if (answer.answered())
        co_return BodySent{wholeBody ? BodySent::Answered : BodySent::AnsweredEarly, {}};
    // An upstream that stopped reading may still have its answer on the way.
    ClientWatch watch(client, connection, late);
    error_code readError = co_await answer.finish();
    if (!readError)
        co_return BodySent{wholeBody ? BodySent::Answered : BodySent::AnsweredEarly, {}};
    connection.close();
    if (watch.clientLeft()) co_return BodySent{BodySent::ClientLeftWaiting, readError};
    if (!sent.ok()) co_return BodySent{BodySent::UpstreamFailed, sent.writeError};
    co_return BodySent{BodySent::AnswerFailed, readError};
}

// Set when a step has ended the exchange: whether the client's connection goes on.
using Ended = std::optional<bool>;

// One request passed through, in its steps: sending it (once more where a
// pooled connection turns out closed), reading the answer's head beside the
// body or after it, and relaying the answer.
class Exchange {
  public:
    Exchange(Upstream& side, ClientConnection& client, RequestParser& parser,
             const RequestLine& line)
        : side_(side),
          target_(side.target()),
          client_(client),
          parser_(parser),
          line_(line),
          isHead_(parser.method() == bhttp::verb::head) {}

    Task<bool> run(const std::atomic<bool>& draining) {
        connection_ = takePooled();
        if (!connection_) {
            if (Ended ended = co_await connect()) co_return *ended;
        }
        request_ = buildUpstreamRequest(target_, parser_, line_, client_.remoteIp,
                                        connection_->absoluteForm);
        if (Ended ended = co_await send()) co_return *ended;
        // The request went out: its text can serve another request's header.
        SpareStorage<std::string>::give(request_.head);
        client_.upstreamTime = std::chrono::steady_clock::now() - sentAt_;
        metrics::observeUpstreamLatency(
            std::chrono::duration<double>(client_.upstreamTime).count());
        client_.status = response_->status();
        if (early_) client_.lingerOnClose = true;
        AnswerHead head = makeAnswerHead(*response_, line_, request_, isHead_, early_,
                                         draining.load(std::memory_order_relaxed));
        if (!co_await relay(head)) {
            connection_->close();
            co_return false;
        }
        SpareStorage<std::string>::give(head.head);
        keepOrClose();
        co_return head.keepAlive;
    }

  private:
    // A pooled connection, for a request that may not go out twice only one
    // found still open: the upstream may have closed it just after its last
    // answer, and the pool's watch may not have seen that yet. The dead ones
    // are dropped.
    std::unique_ptr<UpstreamConnection> takePooled() {
        std::unique_ptr<UpstreamConnection> connection = side_.pool.take(target_.poolKey);
        if (maySendAgain(parser_.method(), true, carriesBody(parser_))) return connection;
        while (connection && !connection->stillOpenWhileIdle())
            connection = side_.pool.take(target_.poolKey);
        return connection;
    }

    // A 502 given before the request's body was read ends the connection:
    // the body's bytes would be read as the client's next request.
    Task<bool> fail(std::string_view message) {
        RequestLine line = line_;
        line.keepAlive = line.keepAlive && parser_.is_done();
        const bool written = co_await proxyError(client_, line, message);
        co_return written&& line.keepAlive;
    }

    Task<Ended> connect() {
        auto opened = co_await connectUpstream(target_, side_.tls);
        if (!opened) co_return co_await fail(opened.error());
        connection_ = std::move(*opened);
        co_return std::nullopt;
    }

    // Sends the request until the answer's head is read. A pooled connection
    // may be closed by the upstream just as the request goes out; the request
    // is then sent once more on a new connection where the upstream cannot
    // have acted on it twice.
    Task<Ended> send() {
        for (int attempt = 0;; ++attempt) {
            const bool reused = connection_->reused && attempt == 0;
            sentAt_ = std::chrono::steady_clock::now();
            auto [writeError, written] =
                co_await writeAll(*connection_, asio::buffer(request_.head));
            if (writeError) {
                connection_->close();
                if (!reused || !isStaleConnection(writeError) ||
                    !maySendAgain(parser_.method(), written > 0, request_.hasBody)) {
                    co_return co_await fail(lowerMessage(writeError));
                }
            } else if (request_.hasBody) {
                co_return co_await sendBodyReadingAnswer();
            } else {
                error_code readError;
                bool clientLeft = false;
                {
                    ClientWatch watch(client_, *connection_, side_.lateStarts);
                    readError = co_await readAnswerHeader(*connection_, response_, isHead_);
                    clientLeft = watch.clientLeft();
                }
                if (!readError) co_return std::nullopt;
                const bool nothingAnswered = connection_->buffer.size() == 0;
                connection_->close();
                if (clientLeft) co_return clientClosed(client_, metrics::ClientLeft::AnswerHead);
                if (!reused || !nothingAnswered || !isStaleConnection(readError) ||
                    !maySendAgain(parser_.method(), true, request_.hasBody)) {
                    co_return co_await fail(lowerMessage(readError));
                }
            }
            if (Ended ended = co_await connect()) co_return *ended;
        }
    }

    // Relays the body while the answer's head is read beside it.
    Task<Ended> sendBodyReadingAnswer() {
        if (request_.expectContinue) {
            static constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
            auto [ec, n] =
                co_await asio::async_write(client_.socket, asio::buffer(kContinue), kAwait);
            if (ec) {
                connection_->close();
                co_return clientClosed(client_, metrics::ClientLeft::Request);
            }
        }
        AnswerReader answer(client_, *connection_, response_, isHead_);
        BodySent sent;
        std::exception_ptr failure;
        try {
            sent = co_await sendBody(client_, parser_, *connection_, request_, answer,
                                     side_.lateStarts);
        } catch (...) {
            failure = std::current_exception();
        }
        if (failure) {
            // The reader uses the connection and the parser: it ends before they go.
            connection_->close();
            co_await answer.finish();
            std::rethrow_exception(failure);
        }
        switch (sent.outcome) {
            case BodySent::Answered:
                co_return std::nullopt;
            case BodySent::AnsweredEarly:
                // The rest of the body is not read: both connections end after the answer.
                early_ = true;
                co_return std::nullopt;
            case BodySent::ClientLeftSending:
                co_return clientClosed(client_, metrics::ClientLeft::Request);
            case BodySent::ClientLeftWaiting:
                co_return clientClosed(client_, metrics::ClientLeft::AnswerHead);
            case BodySent::BadBody:
                // The client's fault, answered as an unreadable header is; its
                // connection cannot go on.
                if (sent.error == bhttp::error::header_limit ||
                    sent.error == bhttp::error::buffer_overflow) {
                    co_await rejectRequest(client_, "431 Request Header Fields Too Large");
                } else {
                    co_await rejectRequest(client_, "400 Bad Request");
                }
                co_return false;
            case BodySent::UpstreamFailed:
                co_await proxyError(client_, line_, lowerMessage(sent.error),
                                    "text/plain; charset=utf-8");
                co_return false;
            case BodySent::AnswerFailed:
                co_return co_await fail(lowerMessage(sent.error));
        }
        co_return false;
    }

    // Sends the answer's head and relays its body; false when either side failed.
    Task<bool> relay(const AnswerHead& head) {
        if (head.bodyless) {
            auto [ec, n] = co_await writeAll(client_.socket, asio::buffer(head.head));
            if (ec) clientClosed(client_, metrics::ClientLeft::AnswerHead);
            co_return !ec;
        }
        // On the heap: with its 32 KiB of output it would make every
        // pass-through's frame that large, and zeroed.
        std::unique_ptr<Inflater> inflater;
        if (head.decompress) inflater = std::make_unique<Inflater>();
        RelayResult copied = co_await relayBody<false>(
            *connection_, connection_->buffer, *response_, client_.socket, head.chunkedOut,
            inflater.get(), client_.relayBuffer(), head.head);
        client_.bodyBytes = copied.bodyBytes;
        if (!copied.ok()) {
            // Only the client is written to: it went away.
            if (copied.writeError) {
                // The head goes out with the body's first piece: with none of
                // the body out, the client saw no answer either.
                if (copied.bodyBytes == 0) {
                    clientClosed(client_, metrics::ClientLeft::AnswerHead);
                } else {
                    metrics::countClientClosedRequest(metrics::ClientLeft::AnswerBody);
                }
            } else if (copied.readError || !copied.readMessage.empty()) {
                logf("httputil: ReverseProxy read error during body copy: {}",
                     copied.readMessage.empty() ? lowerMessage(copied.readError)
                                                : copied.readMessage);
            }
            co_return false;
        }
        if (!head.chunkedOut) co_return true;
        std::string last = lastChunk(response_->trailers(), head.trailers);
        auto [ec, n] = co_await writeAll(client_.socket, asio::buffer(last));
        client_.bodyBytes += n;
        co_return !ec;
    }

    // Back into the pool only at a clean message boundary: any byte past the
    // answer would become the answer of some other client's request. And
    // only while requests still go to its upstream: a reload may have moved them.
    void keepOrClose() {
        if (response_->keep_alive() && !early_ && response_->is_done() &&
            !connection_->hasUnreadBytes() && connection_->isOpen() &&
            &target_ == &side_.target()) {
            side_.pool.put(target_.poolKey, std::move(connection_));
        } else {
            connection_->close();
        }
    }

    Upstream& side_;
    const UpstreamTarget& target_;  // the one the exchange began with
    ClientConnection& client_;
    RequestParser& parser_;
    const RequestLine& line_;
    const bool isHead_;
    std::unique_ptr<UpstreamConnection> connection_;
    UpstreamRequest request_;
    std::optional<ResponseParser> response_;
    std::chrono::steady_clock::time_point sentAt_;
    bool early_ = false;
};

}  // namespace

Task<bool> passThrough(Upstream& side, ClientConnection& client, RequestParser& parser,
                       const RequestLine& line, const std::atomic<bool>& draining) {
    Exchange exchange(side, client, parser, line);
    co_return co_await exchange.run(draining);
}

}  // namespace tolvrane::http
