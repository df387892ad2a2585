#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <deque>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "tolvrane/http/asio.hpp"
#include "tolvrane/http/late_starts.hpp"
#include "tolvrane/http/message_parser.hpp"

namespace tolvrane::http {

// Where the pass-through sends requests: the parts of the upstream URL.
struct UpstreamTarget {
    std::string scheme;  // "http" or "https"
    std::string host;    // without brackets
    std::string port;
    std::string hostHeader;               // host[:port] as written in the URL
    std::string basePath;                 // encoded
    std::string baseQuery;                // encoded
    std::optional<std::string> proxyUrl;  // from the environment
    std::string poolKey;
};

UpstreamTarget makeUpstreamTarget(std::string_view url);

// One connection to the upstream, plain or TLS, usable as a Beast stream. A
// bare socket: the time-outs of connecting and of the handshake are kept by a
// Deadline, so reads and writes carry no timer bookkeeping.
class UpstreamConnection {
  public:
    using executor_type = Executor;

    explicit UpstreamConnection(const Executor& executor)
        : buffer(kReadBufferLimit), tcp_(executor) {}

    executor_type get_executor() { return tcp_.get_executor(); }

    template <typename Buffers, typename Token>
    auto async_read_some(const Buffers& buffers, Token&& token) {
        return asio::async_initiate<Token, void(error_code, std::size_t)>(
            [this](auto handler, const Buffers& b) {
                if (tls_) {
                    tls_->async_read_some(b, std::move(handler));
                } else {
                    tcp_.async_read_some(b, std::move(handler));
                }
            },
            token, buffers);
    }

    template <typename Buffers, typename Token>
    auto async_write_some(const Buffers& buffers, Token&& token) {
        return asio::async_initiate<Token, void(error_code, std::size_t)>(
            [this](auto handler, const Buffers& b) {
                if (tls_) {
                    tls_->async_write_some(b, std::move(handler));
                } else {
                    tcp_.async_write_some(b, std::move(handler));
                }
            },
            token, buffers);
    }

    Socket& socket() { return tcp_; }
    void startTls(asio::ssl::context& context) {
        tls_ = std::make_unique<asio::ssl::stream<Socket&>>(tcp_, context);
    }
    asio::ssl::stream<Socket&>* tls() { return tls_.get(); }
    void close() {
        error_code ignored;
        tcp_.close(ignored);
    }
    // False once closed here, e.g. by a client watch that fired while its answer arrived.
    bool isOpen() const { return tcp_.is_open(); }
    // Whether an idle connection can still carry a request, asked of the
    // kernel now rather than of the pool's watch, which may not have run yet:
    // false for a close or a reset that has arrived, and for bytes nobody
    // asked for (a TLS close_notify among them).
    bool stillOpenWhileIdle();

    // Set when the connection has carried a request before, so a failure before
    // any answer byte may be a connection the upstream closed while it was idle.
    bool reused = false;
    // Whether requests go out in absolute form (through an HTTP proxy).
    bool absoluteForm = false;
    // Read buffer of the answers; empty between answers, and released while
    // the connection idles in the pool.
    beast::flat_buffer buffer;
    // Room for a whole 64 KiB read: Beast reads at most the free capacity of
    // the buffer. Made before the answer's header is read, kept for its body.
    void makeReadRoom();
    // Gives the room back at a message boundary, to the next connection this
    // thread reads from (one is kept per thread), so that neither an idle
    // connection holds 64 KiB nor every request allocates them anew.
    void giveBackReadRoom();
    // Whether bytes past the last answer were read already: in the buffer, or
    // taken from the socket by TLS but not yet handed out.
    bool hasUnreadBytes() {
        if (buffer.size() > 0) return true;
        if (!tls_) return false;
        SSL* ssl = tls_->native_handle();
        return SSL_pending(ssl) > 0 || BIO_ctrl_pending(SSL_get_rbio(ssl)) > 0;
    }
    // Where the idle watch peeks: the first bytes an upstream sends unasked, for the log.
    std::array<char, 64> idlePeek;

  private:
    Socket tcp_;
    std::unique_ptr<asio::ssl::stream<Socket&>> tls_;
};

// Writes to a plain connection go straight to its socket.
inline Socket* plainSocket(UpstreamConnection& connection) {
    return connection.tls() ? nullptr : &connection.socket();
}

// The TLS client context, made on first use: with an http upstream OpenSSL's
// tables are never loaded, which keeps the resident memory small.
class LazyTlsContext {
  public:
    asio::ssl::context& get() {
        std::call_once(once_, [this] {
            context_.emplace(asio::ssl::context::tls_client);
            context_->set_default_verify_paths();
        });
        return *context_;
    }

  private:
    std::once_flag once_;
    std::optional<asio::ssl::context> context_;
};

// The idle upstream connections of an event loop, at most maxIdle per host
// (the loops of a process share kMaxIdle out): a connection is in here between
// any two requests, so however many clients idle, the upstream never sees more
// idle connections than that.
//
// An idle connection is watched: a read waits on it in the reactor, so a
// close, a reset or bytes the upstream sends unasked take it out at once, and
// a timer closes those idle longer than the idle time-out. The watch starts two
// turns of the loop after the put: under load the connection is mostly taken
// again before that, and its socket is not read in vain. A close within those
// turns is found by the request, which sends again where it may. It is used on
// its loop's thread only, so it takes no lock. The pool must go only once no
// thread runs the io_context any more (its handlers may still be queued).
class UpstreamPool {
  public:
    static constexpr size_t kMaxIdle = 512;

    UpstreamPool(const Executor& executor, std::chrono::milliseconds idleTimeout,
                 size_t maxIdle = kMaxIdle);

    std::unique_ptr<UpstreamConnection> take(const std::string& key);
    // Only for a connection at a clean message boundary: nothing unread, nothing unsent.
    void put(const std::string& key, std::unique_ptr<UpstreamConnection> connection);
    // Closes every idle connection and stops the timer, so the loop can run dry.
    void clear();
    size_t idleCount(const std::string& key);
    // The idle connections of every upstream that has some, by pool key.
    std::vector<std::pair<std::string, size_t>> idleCounts();

  private:
    struct Idle {
        std::unique_ptr<UpstreamConnection> connection;
        std::chrono::steady_clock::time_point since;
        uint64_t id;  // tells a watch's own connection from one put later at the same address
        bool watched;
        uint64_t putAfterTurn;
    };
    using Slot = std::pair<const std::string, std::deque<Idle>>;

    Slot& slotFor(const std::string& key);
    void watchTurn();
    void watch(Slot& slot, UpstreamConnection& connection, uint64_t id);
    void watchEnded(Slot& slot, uint64_t id, error_code ec, size_t received);
    void armTimer(std::chrono::steady_clock::time_point at);
    void closeExpired(error_code ec);

    const std::chrono::milliseconds idleTimeout_;
    const size_t maxIdle_;
    // Oldest first; taken from the back, where the most recently used are.
    // Entries are never erased, so a watch may hold on to its slot.
    std::unordered_map<std::string, std::deque<Idle>> idle_;
    Slot* lastSlot_ = nullptr;
    uint64_t lastId_ = 0;
    Timer timer_;
    bool timerArmed_ = false;
    uint64_t turns_ = 0;  // of the watch turns
    bool turnPosted_ = false;
};

// What the pass-through requests of an event loop share: where the upstream
// is, its idle connections, the TLS context and the late client watches.
struct Upstream {
    Upstream(const Executor& executor, UpstreamTarget where, std::chrono::milliseconds idleTimeout,
             size_t maxIdle)
        : pool(executor, idleTimeout, maxIdle), lateStarts(executor) {
        targets_.push_back(std::make_unique<const UpstreamTarget>(std::move(where)));
    }

    // Where new requests go. An exchange keeps the one it began with; a
    // connection it ends with goes back to the pool only while that is still it.
    const UpstreamTarget& target() const { return *targets_.back(); }
    // New requests go here from now on, and the idle connections to the one
    // before are closed. The targets before stay, for the exchanges that use
    // them (a few hundred bytes per reload that changed the upstream).
    void retarget(UpstreamTarget where) {
        targets_.push_back(std::make_unique<const UpstreamTarget>(std::move(where)));
        pool.clear();
    }

    UpstreamPool pool;
    LazyTlsContext tls;
    LateStarts lateStarts;

  private:
    std::vector<std::unique_ptr<const UpstreamTarget>> targets_;
};

// Opens a new connection: proxy from the environment, connect time-out 30 s,
// TLS with SNI and verification, handshake time-out 10 s.
Task<std::expected<std::unique_ptr<UpstreamConnection>, std::string>> connectUpstream(
    const UpstreamTarget& target, LazyTlsContext& tls);

}  // namespace tolvrane::http
