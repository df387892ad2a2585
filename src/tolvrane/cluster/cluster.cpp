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

std::string notifiedKey(const std::string& workspace) { return "tolvrane:notified:" + workspace; }

// The last digest set by an instance that had notified alone, with the time it
// did: "MICROS DIGEST".
std::string notifiedAloneKey(const std::string& workspace) {
    return "tolvrane:notified-alone:" + workspace;
}

// Sets the digest an instance notified of while it could not ask Redis
// (ARGV[2], at ARGV[3] microseconds of its clock), as its claim would have
// then, when the group's digest is still the one it knew (ARGV[1]; empty:
// unknown) or none: the others' refreshes of those bytes find them notified.
// A digest that moved meanwhile was notified by another instance and stays,
// unless it too was set this way for a change notified earlier: the newest
// change stays. Either way a change is notified at least once. Returns the
// group's digest afterwards.
constexpr std::string_view kRecordClaim =
    "local now = redis.call('GET', KEYS[1]) "
    "local take = not now or now == ARGV[1] "
    "if not take then "
    "  local alone = redis.call('GET', KEYS[2]) "
    "  if alone then "
    "    local at, digest = string.match(alone, '^(%d+) (.*)$') "
    "    take = digest == now and tonumber(at) < tonumber(ARGV[3]) "
    "  end "
    "end "
    "if not take then return now end "
    "redis.call('SET', KEYS[1], ARGV[2]) "
    "redis.call('SET', KEYS[2], ARGV[3] .. ' ' .. ARGV[2], 'EX', 3600) "
    "return ARGV[2]";

uint64_t nowMicros() {
    return static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::microseconds>(
                                     std::chrono::system_clock::now().time_since_epoch())
                                     .count());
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
    return commandLocked(args);
}

std::expected<RedisReply, std::string> Cluster::commandLocked(
    std::initializer_list<std::string_view> args) {
    if (!commands_) return std::unexpected(std::string("not connected to redis"));
    auto reply = commands_->command(args);
    if (reply) {
        lastAnswer_ = std::chrono::steady_clock::now();
        return reply;
    }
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
    return reply;
}

std::expected<void, std::string> Cluster::checkCommands() {
    // A command under way has a time-out of its own, and one answered within
    // half an interval says enough (the last check's PING, an interval ago, does not).
    std::unique_lock lock(commandMutex_, std::try_to_lock);
    if (!lock || !commands_ ||
        std::chrono::steady_clock::now() - lastAnswer_ < timings_.pingInterval / 2)
        return {};
    auto reply = commandLocked({"PING"});
    if (!reply) return std::unexpected(reply.error());
    return {};
}

std::expected<bool, std::string> Cluster::claimNotification(const std::string& workspace,
                                                            const std::string& digest) {
    std::lock_guard lock(commandMutex_);
    auto reply = commandLocked({"SET", notifiedKey(workspace), digest, "GET"});
    if (!reply) {
        noteClaimMadeAlone(workspace, digest);
        return std::unexpected(reply.error());
    }
    const redisReply& previous = **reply;
    if (previous.type == REDIS_REPLY_ERROR) return std::unexpected(errorReplyText(previous));
    if (previous.type != REDIS_REPLY_NIL && previous.type != REDIS_REPLY_STRING)
        return std::unexpected(std::string("redis answered SET with an unexpected reply"));
    // Set now: what was notified alone before is behind it.
    claimsMadeAlone_.erase(workspace);
    noteGroupDigest(workspace, digest);
    return previous.type == REDIS_REPLY_NIL || replyText(previous) != digest;
}

void Cluster::noteClaimMadeAlone(const std::string& workspace, const std::string& digest) {
    auto it = claimsMadeAlone_.find(workspace);
    if (it != claimsMadeAlone_.end()) {
        // The group's digest it knew is still the one from before the first.
        it->second.digest = digest;
        it->second.atMicros = nowMicros();
        return;
    }
    if (claimsMadeAlone_.size() >= kMaxClaimsKept) return;  // a duplicate at worst
    auto known = groupDigests_.find(workspace);
    claimsMadeAlone_.emplace(
        workspace, ClaimMadeAlone{known == groupDigests_.end() ? std::string() : known->second,
                                  digest, nowMicros()});
}

void Cluster::noteGroupDigest(const std::string& workspace, std::string digest) {
    auto it = groupDigests_.find(workspace);
    if (it != groupDigests_.end()) {
        it->second = std::move(digest);
    } else if (groupDigests_.size() < kMaxClaimsKept) {
        groupDigests_.emplace(workspace, std::move(digest));
    }
}

std::expected<void, std::string> Cluster::recordClaimsMadeAlone(RedisConnection& commands) {
    for (auto it = claimsMadeAlone_.begin(); it != claimsMadeAlone_.end();) {
        const std::string& workspace = it->first;
        const ClaimMadeAlone& claim = it->second;
        auto reply = commands.command({"EVAL", kRecordClaim, "2", notifiedKey(workspace),
                                       notifiedAloneKey(workspace), claim.before, claim.digest,
                                       std::to_string(claim.atMicros)});
        if (!reply) return std::unexpected(reply.error());
        const redisReply& now = **reply;
        if (now.type == REDIS_REPLY_ERROR) {
            logf("cluster: redis refused to note the notification for workspace {}: {}", workspace,
                 errorReplyText(now));
        } else if (now.type == REDIS_REPLY_STRING && replyText(now) == claim.digest) {
            logf(
                "cluster: noted in the group the notification for workspace {} made while "
                "redis was away",
                workspace);
            noteGroupDigest(workspace, claim.digest);
        } else if (now.type == REDIS_REPLY_STRING) {
            logf(
                "cluster: left the group's notified digest of workspace {} as it is: another "
                "instance notified since this one notified alone",
                workspace);
            noteGroupDigest(workspace, std::string(replyText(now)));
        }
        it = claimsMadeAlone_.erase(it);
    }
    return {};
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
            metrics::countClusterPublished(metrics::ClusterChannel::Invalidations);
        }
    }
}

void Cluster::waitBeforeRetry(std::chrono::milliseconds delay) {
    std::unique_lock lock(backlogMutex_);
    changed_.wait_for(lock, delay, [&] { return stopping_ || moved_; });
}

bool Cluster::watchSubscriber(int fd) {
    std::lock_guard lock(linkMutex_);
    std::lock_guard backlogLock(backlogMutex_);
    // A stop or a move that came while connecting found no socket to shut down.
    if (stopping_ || moved_) return false;
    subscriberFd_ = fd;
    return true;
}

void Cluster::forgetSubscriber() {
    std::lock_guard lock(linkMutex_);
    subscriberFd_ = -1;
}

bool Cluster::interrupted() {
    std::lock_guard lock(backlogMutex_);
    return stopping_ || moved_;
}

std::expected<RedisConnection, std::string> Cluster::makeLink(const RedisAddress& at,
                                                              std::chrono::milliseconds patience) {
    auto subscriber = RedisConnection::connect(at, patience);
    if (!subscriber) return subscriber;
    // From here on a stop or a move ends a wait for a server that does not answer.
    if (!watchSubscriber(subscriber->fd())) return std::unexpected(std::string());
    auto made = [&]() -> std::expected<void, std::string> {
        if (auto greeted = subscriber->greet(at); !greeted) return greeted;
        auto commands = RedisConnection::open(at, patience);
        if (!commands) return std::unexpected(commands.error());
        // The confirmation of the second channel comes as the first message.
        auto confirmed = subscriber->command({"SUBSCRIBE", channel_, versionChannel_});
        if (!confirmed) return std::unexpected(confirmed.error());
        if ((*confirmed)->type == REDIS_REPLY_ERROR)
            return std::unexpected(errorReplyText(**confirmed));
        // It answers: from now on an answer is due within the command time-out.
        if (auto set = subscriber->setReadTimeout(timings_.commandTimeout); !set) return set;
        if (auto set = commands->setReadTimeout(timings_.commandTimeout); !set) return set;
        std::lock_guard lock(commandMutex_);
        // Before any refresh can claim on the new connection, and before the catch-up.
        if (auto recorded = recordClaimsMadeAlone(*commands); !recorded) return recorded;
        // The group's time as the link is made: a catch-up from now on must
        // bring a version begun after it.
        static const std::string now = std::string(kScriptNow) + "return now";
        auto linkedAt = commands->command({"EVAL", now, "0"});
        if (!linkedAt) return std::unexpected(linkedAt.error());
        if ((*linkedAt)->type == REDIS_REPLY_STRING)
            linkedAt_.store(parseStamp(replyText(**linkedAt)), std::memory_order_relaxed);
        commands_ = std::move(*commands);
        commandFailure_.clear();
        lastAnswer_ = std::chrono::steady_clock::now();
        std::lock_guard backlogLock(backlogMutex_);
        connected_ = true;
        return {};
    }();
    if (!made) {
        forgetSubscriber();
        if (interrupted()) return std::unexpected(std::string());
        return std::unexpected(made.error());
    }
    return subscriber;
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
        const auto began = std::chrono::steady_clock::now();
        // A server that takes the connection and does not answer (stopped, or
        // behind a network that drops packets) is waited for until the next
        // attempt would be due: the link is back the moment it answers.
        auto subscriber = makeLink(at, std::max(timings_.commandTimeout, retry));
        if (!subscriber) {
            if (subscriber.error().empty()) continue;  // stopped or moved meanwhile
            if (state_ != State::Down) {
                setLinkState(State::Down, fmt::format("cluster: cannot reach redis at {}: {}; "
                                                      "running on alone until it is back",
                                                      where, subscriber.error()));
            }
            waitBeforeRetry(retry - std::chrono::duration_cast<std::chrono::milliseconds>(
                                        std::chrono::steady_clock::now() - began));
            retry = std::min(retry * 2, timings_.retryCap);
            continue;
        }
        const auto connectedAt = std::chrono::steady_clock::now();
        changed_.notify_all();
        const bool wasDown = state_ == State::Down;
        setLinkState(State::Up,
                     wasDown ? fmt::format("cluster: connection to redis at {} is back", where)
                             : fmt::format("cluster: connected to redis at {} as instance {}",
                                           where, instanceId_));
        if (events_.linked) events_.linked();
        if (wasDown && events_.reconnected) events_.reconnected();

        std::string why = readMessages(*subscriber);
        forgetSubscriber();
        {
            std::lock_guard lock(commandMutex_);
            if (!commandFailure_.empty()) why = commandFailure_;
            commands_.reset();
            std::lock_guard backlogLock(backlogMutex_);
            connected_ = false;
            markBacklogLate();
            if (stopping_) return;
        }
        setLinkState(State::Down, fmt::format("cluster: lost the connection to redis at {}: {}; "
                                              "running on alone until it is back",
                                              where, why));
        // A server that keeps dropping connections must not be reconnected to
        // (and every workspace refreshed) ten times a second.
        if (std::chrono::steady_clock::now() - connectedAt >= timings_.retryCap)
            retry = timings_.firstRetry;
        waitBeforeRetry(retry);
        retry = std::min(retry * 2, timings_.retryCap);
    }
}

std::string Cluster::readMessages(RedisConnection& subscriber) {
    using Clock = std::chrono::steady_clock;
    auto nextCheck = Clock::now() + timings_.pingInterval;
    // A PING sent on the subscriber and not yet answered: its answer is due then.
    std::optional<Clock::time_point> pongDue;
    while (true) {
        if (Clock::now() >= nextCheck) {
            // Messages may come without a pause and still the server stops
            // answering: each check is due on time, whatever came meanwhile.
            nextCheck = Clock::now() + timings_.pingInterval;
            if (!pongDue) {
                if (auto sent = subscriber.send({"PING"}); !sent) return sent.error();
                pongDue = Clock::now() + timings_.commandTimeout;
            }
            if (auto checked = checkCommands(); !checked) return checked.error();
            continue;
        }
        auto ready = subscriber.awaitReadable(pongDue ? std::min(*pongDue, nextCheck) : nextCheck);
        if (!ready) return ready.error();
        if (!*ready) {
            if (pongDue && Clock::now() >= *pongDue) return "redis did not answer a PING in time";
            continue;
        }
        auto reply = subscriber.readReply();
        if (!reply) return reply.error();
        if (!*reply) {
            // Larger than any message of an instance: passed over, the link stays.
            metrics::countClusterDropped(metrics::ClusterDrop::Invalid);
            logLine("cluster: ignored a message that is no invalidation: larger than 4 MiB");
            continue;
        }
        if (isPong(**reply)) {
            pongDue.reset();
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
    metrics::countClusterReceived(metrics::ClusterChannel::Versions);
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
    metrics::countClusterReceived(metrics::ClusterChannel::Invalidations);
    {
        std::lock_guard lock(statusMutex_);
        lastMessage_ = status::GroupMessage{
            .at = std::chrono::system_clock::now(),
            .workspace = status::shown(message->workspace),
            // As the notifications name no user.
            .user = message->user.empty() ? std::string("anonymous") : status::shown(message->user),
            .instance = status::shown(message->instance)};
    }
    if (events_.invalidation) events_.invalidation(*message);
}

void Cluster::awaitFirstAttempt(std::chrono::milliseconds longest) {
    std::unique_lock lock(backlogMutex_);
    changed_.wait_for(lock, longest, [&] { return stopping_ || state_ != State::Unknown; });
}

bool Cluster::awaitConnected(std::chrono::milliseconds longest) {
    // The command connection itself: a command that just failed drops it at
    // once, while the link's state follows a moment later.
    std::unique_lock lock(backlogMutex_);
    return changed_.wait_for(lock, longest, [&] { return stopping_ || connected_; }) && connected_;
}

void Cluster::setLinkState(State state, std::string_view line) {
    State was;
    {
        // Under the lock a waiter checks it with, so the wake is not missed.
        std::lock_guard lock(backlogMutex_);
        was = state_.exchange(state);
    }
    changed_.notify_all();
    // The figures first: whoever reads the line finds the metric and the status that go with it.
    metrics::setRedisConnected(state == State::Up);
    {
        std::lock_guard lock(statusMutex_);
        linkSince_ = std::chrono::system_clock::now();
    }
    logLine(line);
    if (events_.linkChanged && was != State::Unknown && was != state)
        events_.linkChanged(state == State::Up);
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
