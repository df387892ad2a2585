#include "tolvrane/cluster/cluster.hpp"

#include <openssl/rand.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <utility>

#include "tolvrane/base/log.hpp"
#include "tolvrane/cluster/group_clock.hpp"
#include "tolvrane/ops/metrics.hpp"

namespace tolvrane::cluster {

namespace {

// Publishes the message with the group's time of its sending added, and returns that time.
const std::string& publishStampedScript() {
    static const std::string script = std::string(kScriptNow) +
                                      "redis.call('PUBLISH', KEYS[1], ARGV[1] .. '&stamp=' .. now) "
                                      "return now";
    return script;
}

}  // namespace

std::string makeInstanceId() {
    char host[256] = {};
    if (::gethostname(host, sizeof host - 1) != 0) host[0] = '\0';
    unsigned char random[4] = {};
    RAND_bytes(random, sizeof random);
    // Short enough for the receivers' limit on ids, whatever the host's name.
    std::string_view name = host[0] ? std::string_view(host).substr(0, 200) : "tolvrane";
    return fmt::format("{}-{}-{:02x}{:02x}{:02x}{:02x}", name, ::getpid(), random[0], random[1],
                       random[2], random[3]);
}

Cluster::Cluster(RedisAddress address, std::string instanceId, ClusterEvents events,
                 ClusterTimings timings)
    : address_(std::move(address)),
      instanceId_(std::move(instanceId)),
      events_(std::move(events)),
      timings_(timings),
      // Channels are not per database; the number keeps groups on one server apart.
      channel_("tolvrane:invalidations:" + std::to_string(address_.db)),
      versionChannel_("tolvrane:versions:" + std::to_string(address_.db)) {
    metrics::enableClusterMetrics();
}

Cluster::~Cluster() {
    {
        std::lock_guard lock(backlogMutex_);
        stopping_ = true;
    }
    changed_.notify_all();
    {
        std::lock_guard lock(linkMutex_);
        if (subscriberFd_ >= 0) ::shutdown(subscriberFd_, SHUT_RDWR);
    }
    if (link_.joinable()) link_.join();
    if (publisher_.joinable()) publisher_.join();
}

RedisAddress Cluster::address() const {
    std::lock_guard lock(addressMutex_);
    return address_;
}

void Cluster::moveTo(RedisAddress address) {
    address.db = address_.db;  // set once, before any thread: read without the lock
    logf("cluster: moving to redis at {}", address.display());
    {
        std::lock_guard lock(addressMutex_);
        address_ = std::move(address);
    }
    {
        std::lock_guard lock(backlogMutex_);
        moved_ = true;
    }
    // The link wakes from a wait for its next attempt, or loses its connection.
    changed_.notify_all();
    std::lock_guard lock(linkMutex_);
    if (subscriberFd_ >= 0) ::shutdown(subscriberFd_, SHUT_RDWR);
}

void Cluster::start() {
    link_ = std::thread(&Cluster::runLink, this);
    publisher_ = std::thread(&Cluster::runPublisher, this);
}

void Cluster::publishInvalidation(const std::string& workspace, const std::string& user) {
    std::string message = encodeInvalidationMessage({instanceId_, workspace, user});
    {
        std::lock_guard lock(backlogMutex_);
        // The same invalidation waiting already says all this one would.
        // The one being sent may have been acted on already: it does not count.
        if (std::find_if(backlog_.begin() + (sending_ ? 1 : 0), backlog_.end(),
                         [&](const Outgoing& waiting) { return waiting.text == message; }) !=
            backlog_.end())
            return;
        if (backlog_.size() >= kMaxBacklog || backlogBytes_ + message.size() > kMaxBacklogBytes) {
            metrics::countClusterDropped(metrics::ClusterDrop::Backlog);
            if (!backlogFull_) {
                backlogFull_ = true;
                logf(
                    "cluster: {} invalidations wait for redis: dropping further ones until they "
                    "are sent",
                    backlog_.size());
            }
            return;
        }
        backlogBytes_ += message.size();
        backlog_.push_back({workspace, std::move(message), !connected_});
    }
    changed_.notify_all();
}

void Cluster::markBacklogLate() {
    for (Outgoing& waiting : backlog_) waiting.late = true;
}

void Cluster::awaitPublished(const std::string& workspace, std::chrono::milliseconds longest) {
    std::unique_lock lock(backlogMutex_);
    changed_.wait_for(lock, longest, [&] {
        return stopping_ || !connected_ ||
               std::none_of(backlog_.begin(), backlog_.end(), [&](const Outgoing& waiting) {
                   return waiting.workspace == workspace;
               });
    });
}

std::expected<RedisReply, std::string> Cluster::command(
    std::initializer_list<std::string_view> args) {
    std::lock_guard lock(commandMutex_);
    if (!commands_) return std::unexpected(std::string("not connected to redis"));
    auto reply = commands_->command(args);
    if (!reply) {
        commands_.reset();
        commandFailure_ = reply.error();
        {
            std::lock_guard backlogLock(backlogMutex_);
            connected_ = false;
            markBacklogLate();
        }
        // The subscriber may not notice a server that stopped answering: wake it.
        std::lock_guard linkLock(linkMutex_);
        if (subscriberFd_ >= 0) ::shutdown(subscriberFd_, SHUT_RDWR);
    }
    return reply;
}

std::expected<bool, std::string> Cluster::claimNotification(const std::string& workspace,
                                                            const std::string& digest) {
    auto reply = command({"SET", "tolvrane:notified:" + workspace, digest, "GET"});
    if (!reply) return std::unexpected(reply.error());
    const redisReply& previous = **reply;
    if (previous.type == REDIS_REPLY_NIL) return true;
    if (previous.type == REDIS_REPLY_STRING) return replyText(previous) != digest;
    if (previous.type == REDIS_REPLY_ERROR) return std::unexpected(errorReplyText(previous));
    return std::unexpected(std::string("redis answered SET with an unexpected reply"));
}

void Cluster::runPublisher() {
    std::unique_lock lock(backlogMutex_);
    while (true) {
        changed_.wait(lock, [&] { return stopping_ || (connected_ && !backlog_.empty()); });
        if (stopping_) return;
        // Only this thread takes from the backlog: the front stays until it is sent.
        Outgoing message = backlog_.front();
        sending_ = true;
        lock.unlock();
        auto reply = message.late
                         ? command({"PUBLISH", channel_, message.text})
                         : command({"EVAL", publishStampedScript(), "1", channel_, message.text});
        bool refused = reply && (*reply)->type == REDIS_REPLY_ERROR;
        if (refused)
            logf("cluster: redis refused to publish an invalidation: {}", errorReplyText(**reply));
        uint64_t stamp = 0;
        if (reply && (*reply)->type == REDIS_REPLY_STRING) stamp = parseStamp(replyText(**reply));
        // Told before the message leaves the backlog, so a refresh that waited for it has it.
        if (stamp != 0 && events_.stamped) events_.stamped(message.workspace, stamp);
        lock.lock();
        sending_ = false;
        if (!reply) continue;  // the connection was lost: the message waits for the next one
        backlogBytes_ -= backlog_.front().text.size();
        backlog_.pop_front();
        changed_.notify_all();
        if (backlog_.empty()) backlogFull_ = false;
        if (refused) {
            metrics::countClusterDropped(metrics::ClusterDrop::Refused);
        } else {
            metrics::countClusterPublished();
        }
    }
}

void Cluster::waitBeforeRetry(std::chrono::milliseconds delay) {
    std::unique_lock lock(backlogMutex_);
    changed_.wait_for(lock, delay, [&] { return stopping_ || moved_; });
}

void Cluster::runLink() {
    auto retry = timings_.firstRetry;
    while (true) {
        {
            std::lock_guard lock(backlogMutex_);
            if (stopping_) return;
            // A move is taken from here on; the new address is tried at once.
            if (std::exchange(moved_, false)) retry = timings_.firstRetry;
        }
        const RedisAddress at = address();
        const std::string where = at.display();
        auto subscriber = RedisConnection::open(at, timings_.commandTimeout);
        std::expected<RedisConnection, std::string> commands = std::unexpected(std::string());
        if (subscriber) commands = RedisConnection::open(at, timings_.commandTimeout);
        std::expected<void, std::string> subscribed;
        if (subscriber && commands) {
            // The confirmation of the second channel comes as the first message.
            auto confirmed = subscriber->command({"SUBSCRIBE", channel_, versionChannel_});
            if (!confirmed) {
                subscribed = std::unexpected(confirmed.error());
            } else if ((*confirmed)->type == REDIS_REPLY_ERROR) {
                subscribed = std::unexpected(errorReplyText(**confirmed));
            } else {
                subscribed = subscriber->setReadTimeout(std::chrono::milliseconds(0));
            }
        }
        if (!subscriber || !commands || !subscribed) {
            std::string why = !subscriber ? subscriber.error()
                              : !commands ? commands.error()
                                          : subscribed.error();
            if (state_ != State::Down) {
                logf("cluster: cannot reach redis at {}: {}; running on alone until it is back",
                     where, why);
                setLinkState(State::Down);
            }
            waitBeforeRetry(retry);
            retry = std::min(retry * 2, timings_.retryCap);
            continue;
        }
        const auto connectedAt = std::chrono::steady_clock::now();
        {
            std::lock_guard lock(linkMutex_);
            subscriberFd_ = subscriber->fd();
            // A stop or a move that came while connecting found no socket to shut down.
            std::lock_guard backlogLock(backlogMutex_);
            if (stopping_) {
                subscriberFd_ = -1;
                return;
            }
            if (moved_) {
                subscriberFd_ = -1;
                continue;
            }
        }
        {
            std::lock_guard lock(commandMutex_);
            commands_ = std::move(*commands);
            commandFailure_.clear();
            std::lock_guard backlogLock(backlogMutex_);
            connected_ = true;
        }
        changed_.notify_all();
        const bool wasDown = state_ == State::Down;
        setLinkState(State::Up);
        if (events_.linked) events_.linked();
        if (wasDown) {
            logf("cluster: connection to redis at {} is back", where);
            if (events_.reconnected) events_.reconnected();
        } else {
            logf("cluster: connected to redis at {} as instance {}", where, instanceId_);
        }

        std::string why = readMessages(*subscriber);
        {
            std::lock_guard lock(linkMutex_);
            subscriberFd_ = -1;
        }
        {
            std::lock_guard lock(commandMutex_);
            if (!commandFailure_.empty()) why = commandFailure_;
            commands_.reset();
            std::lock_guard backlogLock(backlogMutex_);
            connected_ = false;
            markBacklogLate();
            if (stopping_) return;
        }
        logf("cluster: lost the connection to redis at {}: {}; running on alone until it is back",
             where, why);
        setLinkState(State::Down);
        // A server that keeps dropping connections must not be reconnected to
        // (and every workspace refreshed) ten times a second.
        if (std::chrono::steady_clock::now() - connectedAt >= timings_.retryCap)
            retry = timings_.firstRetry;
        waitBeforeRetry(retry);
        retry = std::min(retry * 2, timings_.retryCap);
    }
}

std::string Cluster::readMessages(RedisConnection& subscriber) {
    while (true) {
        auto reply = subscriber.readReply();
        if (!reply) return reply.error();
        if (!*reply) {
            // Larger than any message of an instance: passed over, the link stays.
            metrics::countClusterDropped(metrics::ClusterDrop::Invalid);
            logLine("cluster: ignored a message that is no invalidation: larger than 4 MiB");
            continue;
        }
        handleMessage(**reply);
    }
}

void Cluster::handleMessage(const redisReply& reply) {
    auto published = publishedPayload(reply);
    if (!published) return;
    if (published->channel == versionChannel_) {
        handleVersion(published->payload);
    } else {
        handleInvalidation(published->payload);
    }
}

void Cluster::handleVersion(std::string_view payload) {
    auto version = parseVersionAnnouncement(payload);
    if (!version) {
        metrics::countClusterDropped(metrics::ClusterDrop::Invalid);
        logf("cluster: ignored a message that is no version: {}", version.error());
        return;
    }
    if (version->instance == instanceId_) return;
    metrics::countClusterReceived();
    if (events_.version) events_.version(*version);
}

void Cluster::handleInvalidation(std::string_view payload) {
    auto message = parseInvalidationMessage(payload);
    if (!message) {
        metrics::countClusterDropped(metrics::ClusterDrop::Invalid);
        logf("cluster: ignored a message that is no invalidation: {}", message.error());
        return;
    }
    if (message->instance == instanceId_) return;
    metrics::countClusterReceived();
    {
        std::lock_guard lock(statusMutex_);
        lastMessage_ = status::GroupMessage{.at = std::chrono::system_clock::now(),
                                            .workspace = status::shown(message->workspace),
                                            .user = status::shown(message->user),
                                            .instance = status::shown(message->instance)};
    }
    if (events_.invalidation) events_.invalidation(*message);
}

void Cluster::awaitFirstAttempt(std::chrono::milliseconds longest) {
    std::unique_lock lock(backlogMutex_);
    changed_.wait_for(lock, longest, [&] { return stopping_ || state_ != State::Unknown; });
}

bool Cluster::awaitConnected(std::chrono::milliseconds longest) {
    std::unique_lock lock(backlogMutex_);
    return changed_.wait_for(lock, longest, [&] { return stopping_ || state_ == State::Up; }) &&
           state_ == State::Up;
}

void Cluster::setLinkState(State state) {
    State was;
    {
        // Under the lock a waiter checks it with, so the wake is not missed.
        std::lock_guard lock(backlogMutex_);
        was = state_.exchange(state);
    }
    changed_.notify_all();
    if (events_.linkChanged && was != State::Unknown && was != state)
        events_.linkChanged(state == State::Up);
    metrics::setRedisConnected(state == State::Up);
    std::lock_guard lock(statusMutex_);
    linkSince_ = std::chrono::system_clock::now();
}

status::Group Cluster::describe() const {
    std::lock_guard lock(statusMutex_);
    return status::Group{.redis = address().display(),
                         .instance = instanceId_,
                         .connected = linkSince_ && state_ == State::Up,
                         .since = linkSince_,
                         .lastMessage = lastMessage_};
}

}  // namespace tolvrane::cluster
