/*
 * Talks to Redis over a hiredis context, but reads the socket itself. Bytes go from the socket to
 * unread_, the framer says how many belong to the current reply, and those gather in reply_ until
 * it ends; only then does the hiredis reader parse them. That lets a reply over the bound be
 * dropped as it streams by. Commands still leave through the hiredis output buffer. Replies are
 * matched to commands by order alone, so the replies to earlier sends must be read before
 * command() is used.
 */
#include "tolvrane/cluster/redis_connection.hpp"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <vector>

#include "tolvrane/base/errno_text.hpp"
#include "tolvrane/base/unique_fd.hpp"

namespace tolvrane::cluster {

namespace {

// Above any reply this system asks for: a digest, or a message of at most 4 MiB.
constexpr size_t kMaxReply = (4 << 20) + 4096;

// Splits into whole seconds and the rest in microseconds: 2500 ms becomes 2 s and 500000 us. Zero
// gives a zero timeval, which a socket takes as no time-out.
timeval toTimeval(std::chrono::milliseconds timeout) {
    return {static_cast<time_t>(timeout.count() / 1000),
            static_cast<suseconds_t>(timeout.count() % 1000 * 1000)};
}

std::string contextError(const redisContext* context) {
    return context->errstr[0] ? std::string(context->errstr) : std::string("connection error");
}

// A peer that went away without a word (a host that died, a network that
// drops packets) ends the connection within about 4 s, also while nothing is
// sent; the user time-out bounds it while sent bytes wait for their ack.
std::expected<void, std::string> enableShortKeepAlive(int fd) {
    constexpr int kIdleSeconds = 2;
    constexpr int kIntervalSeconds = 1;
    constexpr int kProbes = 2;
    constexpr unsigned kUserTimeoutMs = (kIdleSeconds + kIntervalSeconds * kProbes) * 1000;
    const int on = 1;
    // The chain stops at the first option refused, so errno below is still that call's.
    const bool set =
        ::setsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &on, sizeof on) == 0 &&
        ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPIDLE, &kIdleSeconds, sizeof kIdleSeconds) == 0 &&
        ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPINTVL, &kIntervalSeconds, sizeof kIntervalSeconds) ==
            0 &&
        ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPCNT, &kProbes, sizeof kProbes) == 0 &&
        ::setsockopt(fd, IPPROTO_TCP, TCP_USER_TIMEOUT, &kUserTimeoutMs, sizeof kUserTimeoutMs) ==
            0;
    if (!set) return std::unexpected("cannot set TCP keep-alive: " + errnoText(errno));
    return {};
}

}  // namespace

// Cuts the text to 200 bytes before the prefix goes on; a reply without text gives the prefix
// alone.
std::string errorReplyText(const redisReply& reply) {
    std::string_view text(reply.str ? reply.str : "", reply.str ? reply.len : 0);
    return "redis: " + std::string(text.substr(0, 200));
}

std::string_view replyText(const redisReply& reply) {
    return reply.str ? std::string_view(reply.str, reply.len) : std::string_view();
}

// The views point into the reply, so they are valid only while it lives. A subscription's
// confirmation has three elements too, so it is the first word that tells them apart.
std::optional<Published> publishedPayload(const redisReply& reply) {
    auto text = [](const redisReply* part) -> std::optional<std::string_view> {
        if (!part || part->type != REDIS_REPLY_STRING || !part->str) return std::nullopt;
        return std::string_view(part->str, part->len);
    };
    if (reply.type != REDIS_REPLY_ARRAY || reply.elements != 3 ||
        text(reply.element[0]) != "message") {
        return std::nullopt;
    }
    auto channel = text(reply.element[1]);
    auto payload = text(reply.element[2]);
    if (!channel || !payload) return std::nullopt;
    return Published{*channel, *payload};
}

bool isPong(const redisReply& reply) {
    if (reply.type == REDIS_REPLY_STATUS) return replyText(reply) == "PONG";
    return reply.type == REDIS_REPLY_ARRAY && reply.elements >= 1 && reply.element[0] &&
           reply.element[0]->type == REDIS_REPLY_STRING && replyText(*reply.element[0]) == "pong";
}

std::expected<RedisConnection, std::string> RedisConnection::connect(
    const RedisAddress& address, std::chrono::milliseconds timeout) {
    redisContext* context =
        redisConnectWithTimeout(address.host.c_str(), address.port, toTimeval(timeout));
    if (!context) return std::unexpected(std::string("out of memory"));
    // Owned from here on, so each error return below frees the context and closes its socket.
    RedisConnection connection(context);
    if (context->err) return std::unexpected(contextError(context));
    if (auto set = connection.setReadTimeout(timeout); !set) return std::unexpected(set.error());
    if (auto kept = enableShortKeepAlive(context->fd); !kept) return std::unexpected(kept.error());
    return connection;
}

// AUTH goes before SELECT, since a server that wants a password refuses other commands until it
// has one. Without a password the user is not sent either, and database 0 is where a new
// connection starts, so an address with neither sends nothing.
std::expected<void, std::string> RedisConnection::greet(const RedisAddress& address) {
    auto expectOk =
        [&](std::expected<RedisReply, std::string> reply) -> std::expected<void, std::string> {
        if (!reply) return std::unexpected(reply.error());
        if ((*reply)->type == REDIS_REPLY_ERROR) return std::unexpected(errorReplyText(**reply));
        return {};
    };
    if (!address.password.empty()) {
        auto authenticated = address.user.empty()
                                 ? command({"AUTH", address.password})
                                 : command({"AUTH", address.user, address.password});
        if (auto ok = expectOk(std::move(authenticated)); !ok) return ok;
    }
    if (address.db != 0) {
        if (auto ok = expectOk(command({"SELECT", std::to_string(address.db)})); !ok) return ok;
    }
    return {};
}

std::expected<RedisConnection, std::string> RedisConnection::open(
    const RedisAddress& address, std::chrono::milliseconds timeout) {
    auto connection = connect(address, timeout);
    if (!connection) return connection;
    // After a refused greeting the connection goes out of scope here and is closed.
    if (auto greeted = connection->greet(address); !greeted)
        return std::unexpected(greeted.error());
    return connection;
}

// Sets no time-out or keep-alive and sends no greeting; command() then works with the default 2 s
// of timeout_.
std::expected<RedisConnection, std::string> RedisConnection::adopt(int fd) {
    redisContext* context = redisConnectFd(fd);
    // Without a context nothing owns the descriptor yet, so it is closed by hand; after that the
    // connection closes it.
    if (!context) {
        ::close(fd);
        return std::unexpected(std::string("out of memory"));
    }
    RedisConnection connection(context);
    if (context->err) return std::unexpected(contextError(context));
    return connection;
}

std::expected<void, std::string> RedisConnection::setReadTimeout(
    std::chrono::milliseconds timeout) {
    if (redisSetTimeout(context_.get(), toTimeval(timeout)) != REDIS_OK) {
        return std::unexpected(contextError(context_.get()));
    }
    // Zero lifts the socket's limit but leaves timeout_ alone: after 500 ms and then zero, a plain
    // read may wait without end, while command() still waits at most 500 ms for its reply.
    if (timeout.count() > 0) timeout_ = timeout;
    return {};
}

std::expected<void, std::string> RedisConnection::send(
    std::initializer_list<std::string_view> args) {
    std::vector<const char*> argv;
    std::vector<size_t> lengths;
    // Lengths go beside the pointers, so an argument may hold any byte, NUL included.
    for (std::string_view arg : args) {
        argv.push_back(arg.data());
        lengths.push_back(arg.size());
    }
    redisContext* context = context_.get();
    if (redisAppendCommandArgv(context, static_cast<int>(argv.size()), argv.data(),
                               lengths.data()) != REDIS_OK) {
        return std::unexpected(contextError(context));
    }
    int done = 0;
    // One write may take only part of the buffer; done is set once it is empty.
    while (!done) {
        if (redisBufferWrite(context, &done) != REDIS_OK)
            return std::unexpected(contextError(context));
    }
    return {};
}

std::expected<bool, std::string> RedisConnection::awaitReadable(
    std::chrono::steady_clock::time_point deadline) {
    // These bytes have already left the socket, so poll would not report them. They may be only
    // the start of a reply: true promises something to read, not a whole reply.
    if (!unread_.empty()) return true;
    while (true) {
        // Rounded up, so a wait never ends just before its deadline, to be waited for again.
        auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline -
                                                                 std::chrono::steady_clock::now());
        pollfd ready{context_->fd, POLLIN, 0};
        // A deadline already past gives a wait of zero, which is one look at the socket without
        // blocking.
        int polled = ::poll(&ready, 1, left.count() > 0 ? static_cast<int>(left.count()) : 0);
        if (polled < 0 && errno == EINTR) continue;
        if (polled < 0) return std::unexpected(errnoText(errno));
        // An error or the end of the stream is for the read to report.
        return polled > 0;
    }
}

// Each round first feeds what is in unread_ and turns to the socket only when that is used up.
// With +OK and :1 in unread_, each ended by CRLF, the framer takes 5 bytes and ends the first
// reply; the other 4 wait for the next call. So a reply that is already here whole is returned
// even when the deadline has passed.
std::expected<RedisReply, std::string> RedisConnection::readReply(
    std::optional<std::chrono::steady_clock::time_point> deadline) {
    redisContext* context = context_.get();
    while (true) {
        if (!unread_.empty()) {
            auto step = framer_.feed(unread_);
            if (!step) return std::unexpected("redis protocol error: " + step.error());
            // A reply of exactly kMaxReply bytes is still kept. Past that, the swap gives the
            // memory back, which clear() need not do. The flag must stay set until the reply ends,
            // because the emptied reply_ would pass this test again and collect a tail without its
            // start.
            if (!oversized_ && reply_.size() + step->consumed > kMaxReply) {
                oversized_ = true;
                std::string().swap(reply_);
            }
            if (!oversized_) reply_.append(unread_, 0, step->consumed);
            unread_.erase(0, step->consumed);
            // Not ended means the framer took every byte, so unread_ is empty and the next round
            // reads more.
            if (!step->ended) continue;
            if (oversized_) {
                // The framer already stands at the start of the next reply, so only the flag needs
                // resetting; the null reply tells the caller that one was passed over.
                oversized_ = false;
                return RedisReply{};
            }
            // Whole and within the bound: hiredis makes the reply of it.
            const std::string whole = std::move(reply_);
            // A moved-from string has no promised content, so it is emptied for the next reply.
            reply_.clear();
            void* reply = nullptr;
            // The reader was given a whole reply, so a null one means it disagrees with the framer
            // about the end, and that counts as an error too.
            if (redisReaderFeed(context->reader, whole.data(), whole.size()) != REDIS_OK ||
                redisReaderGetReply(context->reader, &reply) != REDIS_OK || !reply) {
                return std::unexpected("redis protocol error: " +
                                       std::string(context->reader->errstr));
            }
            return RedisReply(static_cast<redisReply*>(reply));
        }
        // Without a deadline only the socket's own time-out bounds each read.
        if (deadline) {
            // The whole reply within the time-out, not each read: a server that
            // trickles bytes must not hold the connection for long.
            auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                *deadline - std::chrono::steady_clock::now());
            pollfd ready{context->fd, POLLIN, 0};
            int polled = left.count() > 0 ? ::poll(&ready, 1, static_cast<int>(left.count())) : 0;
            if (polled < 0 && errno == EINTR) continue;
            if (polled == 0) return std::unexpected(std::string("redis did not answer in time"));
        }
        char buffer[16 * 1024];
        ssize_t n = ::read(context->fd, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) continue;
        // On a blocking socket this is how its own time-out shows.
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK))
            return std::unexpected(std::string("redis did not answer in time"));
        if (n < 0) return std::unexpected(errnoText(errno));
        if (n == 0) return std::unexpected(std::string("redis closed the connection"));
        // Reached only with unread_ empty, so the assignment overwrites nothing.
        unread_.assign(buffer, static_cast<size_t>(n));
    }
}

std::expected<RedisReply, std::string> RedisConnection::command(
    std::initializer_list<std::string_view> args) {
    // Taken before the send, so time spent sending comes off the wait for the reply.
    const auto deadline = std::chrono::steady_clock::now() + timeout_;
    if (auto sent = send(args); !sent) return std::unexpected(sent.error());
    auto reply = readReply(deadline);
    // A null reply is an oversized one; made an error here, it spares callers of command() a null
    // check.
    if (reply && !*reply)
        return std::unexpected(std::string("redis sent a reply larger than 4 MiB"));
    return reply;
}

}  // namespace tolvrane::cluster
