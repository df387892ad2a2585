#pragma once

#include <hiredis/hiredis.h>

#include <chrono>
#include <expected>
#include <initializer_list>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "tolvrane/base/redis_address.hpp"
#include "tolvrane/cluster/reply_framer.hpp"

namespace tolvrane::cluster {

struct ReplyFree {
    void operator()(redisReply* reply) const { freeReplyObject(reply); }
};
using RedisReply = std::unique_ptr<redisReply, ReplyFree>;

// One blocking connection to a Redis server, authenticated and on its
// database. A reply is read with a bound on its size, so a server can never
// make this process hold more than that for one reply. After an error the
// connection is of no further use.
class RedisConnection {
  public:
    // Connects within the time-out, with a short TCP keep-alive, so a peer that
    // is gone is noticed even while nothing is sent; a command's reply is
    // waited for as long.
    static std::expected<RedisConnection, std::string> connect(const RedisAddress& address,
                                                               std::chrono::milliseconds timeout);
    // Authenticates and selects the database of the address.
    std::expected<void, std::string> greet(const RedisAddress& address);
    // Both.
    static std::expected<RedisConnection, std::string> open(const RedisAddress& address,
                                                            std::chrono::milliseconds timeout);
    // A connection over a descriptor connected already; it takes the descriptor.
    static std::expected<RedisConnection, std::string> adopt(int fd);

    // Sends a command and reads its reply within the time-out; an error reply is a reply.
    std::expected<RedisReply, std::string> command(std::initializer_list<std::string_view> args);
    // Sends a command without waiting for its reply.
    std::expected<void, std::string> send(std::initializer_list<std::string_view> args);
    // Waits until bytes of a reply are there to read, at most until the
    // deadline: false when none came by then.
    std::expected<bool, std::string> awaitReadable(std::chrono::steady_clock::time_point deadline);
    // Reads one reply, by the deadline when one is given. A reply larger than
    // this connection keeps is passed over whole and comes back empty; the
    // connection stays in step.
    std::expected<RedisReply, std::string> readReply(
        std::optional<std::chrono::steady_clock::time_point> deadline = std::nullopt);
    // How long a read may wait, and a command take; zero: reads wait as long as it takes.
    std::expected<void, std::string> setReadTimeout(std::chrono::milliseconds timeout);
    int fd() const { return context_->fd; }

  private:
    struct ContextFree {
        void operator()(redisContext* context) const { redisFree(context); }
    };
    explicit RedisConnection(redisContext* context) : context_(context) {}

    std::unique_ptr<redisContext, ContextFree> context_;
    std::chrono::milliseconds timeout_{2000};  // of a whole command
    ReplyFramer framer_;
    std::string unread_;  // bytes read past the end of the last reply
    std::string reply_;   // the reply read so far, while it is small enough to keep
    bool oversized_ = false;
};

// The bytes of a string, status or error reply; empty for any other.
std::string_view replyText(const redisReply& reply);

// The text of an error reply, cut to a length fit for a log line.
std::string errorReplyText(const redisReply& reply);

// A message published on a channel, as a subscriber receives it.
struct Published {
    std::string_view channel;
    std::string_view payload;
};

// The channel and payload of a reply that is a published message (["message",
// channel, payload]); none for any other reply, such as a subscription's confirmation.
std::optional<Published> publishedPayload(const redisReply& reply);

// Whether the reply is the answer to a PING: PONG, or ["pong", ...] on a
// subscribed connection.
bool isPong(const redisReply& reply);

}  // namespace tolvrane::cluster
