#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <expected>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "tolvrane/base/redis_address.hpp"
#include "tolvrane/cluster/invalidation_message.hpp"
#include "tolvrane/cluster/redis_connection.hpp"
#include "tolvrane/cluster/version_announcement.hpp"
#include "tolvrane/ops/status.hpp"

namespace tolvrane::cluster {

// What the group tells this instance.
struct ClusterEvents {
    // Another instance answered an invalidation.
    std::function<void(const InvalidationMessage&)> invalidation;
    // The connection is there again after a loss, or after a start without it:
    // invalidations sent meanwhile were missed.
    std::function<void()> reconnected;
    // This instance's invalidation went out with the group's time of its sending.
    std::function<void(const std::string& workspace, uint64_t stamp)> stamped;
    // An instance put a new version of an export in place.
    std::function<void(const VersionAnnouncement&)> version;
    // The link went down after being up (false), or came back (true).
    std::function<void(bool up)> linkChanged;
    // The link is made, at the start or again after a loss: before reconnected.
    std::function<void()> linked;
};

struct ClusterTimings {
    std::chrono::milliseconds commandTimeout{2000};
    // How often an idle link asks whether the server still answers; a server
    // that stopped answering is noticed within this and the command time-out.
    std::chrono::milliseconds pingInterval{1000};
    std::chrono::milliseconds firstRetry{100};
    std::chrono::milliseconds retryCap{5000};
};

// This instance's part in a group of instances on one Redis server: it
// publishes the invalidations it answers, hears those of the others, and asks
// whether it is the one to notify of a change. Redis going away never stops
// the instance: it runs on alone and reconnects in the background.
class Cluster {
  public:
    Cluster(RedisAddress address, std::string instanceId, ClusterEvents events,
            ClusterTimings timings = {});
    ~Cluster();
    Cluster(const Cluster&) = delete;
    Cluster& operator=(const Cluster&) = delete;

    // Starts connecting; returns at once.
    void start();
    // Goes on with the group's Redis at another address (a reload): the link
    // is dropped and made again there, as after Redis went away. The database
    // names the group's channels, so it stays as it was.
    void moveTo(RedisAddress address);
    // Hands the invalidation to the publisher; never waits. While Redis is
    // away, at most kMaxBacklog messages of kMaxBacklogBytes in all wait; more
    // are dropped and counted. It goes out with the group's time of its
    // sending, told back through ClusterEvents::stamped.
    void publishInvalidation(const std::string& workspace, const std::string& user);
    // Waits, at most the time given, until the invalidations of the workspace
    // handed over so far are sent, or the link is down.
    void awaitPublished(const std::string& workspace, std::chrono::milliseconds longest);
    // Runs a command on the command connection; an I/O failure drops it and
    // makes the link reconnect. Blocks up to the command time-out.
    std::expected<RedisReply, std::string> command(std::initializer_list<std::string_view> args);
    bool connected() const { return state_ == State::Up; }
    // The group's time when the link was last made; zero before it ever was.
    uint64_t linkedAt() const { return linkedAt_.load(std::memory_order_relaxed); }
    // Waits, at most the time given, until the first attempt to connect has ended.
    void awaitFirstAttempt(std::chrono::milliseconds longest);
    // Waits, at most the time given, until the link is up; whether it is.
    bool awaitConnected(std::chrono::milliseconds longest);
    // The channel of version announcements.
    const std::string& versionChannel() const { return versionChannel_; }
    // Sets the group's last notified digest of the workspace: true when this
    // instance moved it, false when another instance had set it already;
    // an error when Redis cannot be asked. Blocks up to the command time-out.
    // Without the link, the caller notifies alone, and the digest is set in
    // the group once the link is back, before the catch-up, unless another
    // instance notified a change since (see recordClaimsMadeAlone).
    std::expected<bool, std::string> claimNotification(const std::string& workspace,
                                                       const std::string& digest);

    const std::string& instanceId() const { return instanceId_; }
    // The link to Redis and the last message of another instance, for the status.
    status::Group describe() const;

    static constexpr size_t kMaxBacklog = 1024;
    // A message may be megabytes (an X-User near the header limit).
    static constexpr size_t kMaxBacklogBytes = 64 << 20;
    // Workspaces whose notifications made alone, or whose group digests, are kept.
    static constexpr size_t kMaxClaimsKept = 4096;

  private:
    enum class State { Unknown, Up, Down };

    void runLink();
    // One attempt at the link: both connections, the subscription, the claims
    // made alone told to the group, and the command connection put in place.
    // The subscriber, its descriptor kept for waking it; an empty error when a
    // stop or a move came meanwhile. A server that does not answer is waited
    // for as long as the patience.
    std::expected<RedisConnection, std::string> makeLink(const RedisAddress& at,
                                                         std::chrono::milliseconds patience);
    bool watchSubscriber(int fd);  // false when a stop or a move came first
    void forgetSubscriber();
    bool interrupted();  // a stop or a move waits
    void runPublisher();
    // Reads the channel's messages until the connection fails, and checks
    // that both connections still answer while they are idle; returns why it ended.
    std::string readMessages(RedisConnection& subscriber);
    std::expected<void, std::string> checkCommands();
    // Under commandMutex_.
    std::expected<RedisReply, std::string> commandLocked(
        std::initializer_list<std::string_view> args);
    void noteClaimMadeAlone(const std::string& workspace, const std::string& digest);
    void noteGroupDigest(const std::string& workspace, std::string digest);
    // Sets in the group, on the new command connection, the digests notified
    // while it could not be asked.
    std::expected<void, std::string> recordClaimsMadeAlone(RedisConnection& commands);
    void handleMessage(const redisReply& reply);
    void handleInvalidation(std::string_view payload);
    void handleVersion(std::string_view payload);
    void waitBeforeRetry(std::chrono::milliseconds delay);
    // The state, its metric and status, then its line, then the listeners.
    void setLinkState(State state, std::string_view line);

    RedisAddress address() const;

    mutable std::mutex addressMutex_;
    RedisAddress address_;  // under addressMutex_; its db never changes
    const std::string instanceId_;
    const ClusterEvents events_;
    const ClusterTimings timings_;
    const std::string channel_;
    const std::string versionChannel_;

    std::mutex commandMutex_;
    std::optional<RedisConnection> commands_;
    std::string commandFailure_;  // why the command connection was dropped, for the link's log line
    std::chrono::steady_clock::time_point lastAnswer_;  // of the command connection
    // A digest notified without asking the group, told to it once the link is back.
    struct ClaimMadeAlone {
        std::string before;  // the group's digest as last known here; empty: unknown
        std::string digest;
        uint64_t atMicros = 0;  // this host's clock when it was notified
    };
    std::map<std::string, ClaimMadeAlone> claimsMadeAlone_;  // under commandMutex_
    // The group's digest of each workspace, as this instance last set or saw it.
    std::map<std::string, std::string> groupDigests_;  // under commandMutex_

    std::mutex linkMutex_;
    int subscriberFd_ = -1;  // for waking the link from other threads

    std::mutex backlogMutex_;
    std::condition_variable changed_;
    struct Outgoing {
        std::string workspace;
        std::string text;
        // It waited for the link to come back: the others get it without a
        // stamp, as the catch-up it is by then (this instance refreshed alone).
        bool late = false;
    };
    void markBacklogLate();  // under backlogMutex_
    std::deque<Outgoing> backlog_;
    size_t backlogBytes_ = 0;
    bool connected_ = false;
    bool backlogFull_ = false;
    bool sending_ = false;  // the backlog's front is being published
    bool stopping_ = false;
    bool moved_ = false;  // the address changed since the link's last attempt began

    // Written by the link thread alone; read by the status under statusMutex_.
    std::atomic<State> state_{State::Unknown};
    std::atomic<uint64_t> linkedAt_{0};
    mutable std::mutex statusMutex_;
    std::optional<status::Time> linkSince_;
    std::optional<status::GroupMessage> lastMessage_;
    std::thread link_;
    std::thread publisher_;
};

// An id for this process that no other instance has: host, pid and random bits.
std::string makeInstanceId();

}  // namespace tolvrane::cluster
