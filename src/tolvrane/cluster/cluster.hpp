#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <expected>
#include <functional>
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
    // Waits, at most the time given, until the first attempt to connect has ended.
    void awaitFirstAttempt(std::chrono::milliseconds longest);
    // Waits, at most the time given, until the link is up; whether it is.
    bool awaitConnected(std::chrono::milliseconds longest);
    // The channel of version announcements.
    const std::string& versionChannel() const { return versionChannel_; }
    // Sets the group's last notified digest of the workspace: true when this
    // instance moved it, false when another instance had set it already;
    // an error when Redis cannot be asked. Blocks up to the command time-out.
    std::expected<bool, std::string> claimNotification(const std::string& workspace,
                                                       const std::string& digest);

    const std::string& instanceId() const { return instanceId_; }
    // The link to Redis and the last message of another instance, for the status.
    status::Group describe() const;

    static constexpr size_t kMaxBacklog = 1024;
    // A message may be megabytes (an X-User near the header limit).
    static constexpr size_t kMaxBacklogBytes = 64 << 20;

  private:
    enum class State { Unknown, Up, Down };

    void runLink();
    void runPublisher();
    // Reads the channel's messages until the connection fails; returns why.
    std::string readMessages(RedisConnection& subscriber);
    void handleMessage(const redisReply& reply);
    void handleInvalidation(std::string_view payload);
    void handleVersion(std::string_view payload);
    void waitBeforeRetry(std::chrono::milliseconds delay);
    void setLinkState(State state);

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
    mutable std::mutex statusMutex_;
    std::optional<status::Time> linkSince_;
    std::optional<status::GroupMessage> lastMessage_;
    std::thread link_;
    std::thread publisher_;
};

// An id for this process that no other instance has: host, pid and random bits.
std::string makeInstanceId();

}  // namespace tolvrane::cluster
