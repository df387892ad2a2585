/*
 * Runs groups of one to three proxy instances against one fake CMS and a Redis server, and checks
 * that an invalidation at one of them reaches the others, that the group sends one webhook per
 * change, and that trouble with Redis leaves the instances working. A test sets version_ to change
 * what the CMS exports, sends a DELETE to one instance, then watches exports, logs, metrics and
 * webhook counts for the effect. The refresh goes on after the DELETE is answered, so results are
 * awaited with a time limit, and checks that something did not happen come after a line or pause
 * that gives it time to show. Redis is started before any instance, and an instance's place in
 * instances_ tells the sender from the receivers.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>

#include <atomic>
#include <future>
#include <nlohmann/json.hpp>
#include <thread>

#include "fake_server.hpp"
#include "http_client.hpp"
#include "proxy_under_test.hpp"
#include "redis_server.hpp"

namespace {

using namespace testsupport;
using namespace std::chrono_literals;
using ::testing::HasSubstr;
using ::testing::Not;

// A group of instances in front of one fake CMS whose export is {"v":N}, with
// a webhook receiver hooked to the live workspace.
class Cluster : public ::testing::Test {
  protected:
    // A fatal failure here makes gtest skip the test body, so no test goes on to start instances
    // without Redis.
    void SetUp() override { ASSERT_TRUE(redis_.start()); }

    // Appends the new instance to instances_ and returns a reference that stays good while the
    // vector grows, since the vector holds pointers; it ends with instances_.clear(). An empty
    // redisUrl means the fixture's own Redis. A failed start is reported with EXPECT, because
    // ASSERT cannot be used in a function that returns a value.
    ProxyUnderTest& addInstance(const std::string& redisUrl = "", int metricsPort = 0,
                                const std::string& cacheSettings = "") {
        ProxyUnderTest::Options options;
        options.upstream = cms_.url();
        options.metricsPort = metricsPort;
        options.cacheSettings = cacheSettings;
        options.channels = R"({"hook":[{"url":")" + receiver_.url() + R"("}]})";
        options.callbacks = R"({"notifyOnUpdate":[{"workspace":"live","channel":"hook"}]})";
        // The fragment starts with a comma because it is spliced in behind other members of the
        // JSON config.
        options.extraConfig =
            R"(,"cluster":{"redis":")" + (redisUrl.empty() ? redis_.url() : redisUrl) + R"("})";
        instances_.push_back(std::make_unique<ProxyUnderTest>(options));
        ProxyUnderTest& instance = *instances_.back();
        EXPECT_TRUE(instance.started()) << instance.process().log();
        return instance;
    }
    // Waits for each instance's connection line before starting the next, so an invalidation sent
    // afterwards finds the group linked. Just the last instance gets the metrics port, as two
    // processes cannot listen on the same one: with n = 3 that is instances_[2].
    void addConnectedInstances(int n, int metricsPortOfLast = 0) {
        for (int i = 0; i < n; ++i) {
            ProxyUnderTest& instance = addInstance("", i == n - 1 ? metricsPortOfLast : 0);
            ASSERT_TRUE(instance.process().waitForLog("cluster: connected to redis at"))
                << instance.process().log();
        }
    }
    // The first call for a workspace also makes the instance fetch and cache it, which the tests
    // use to fill the cache before they change the version.
    std::string exportOf(ProxyUnderTest& instance, const std::string& workspace = "live") {
        return request(instance.port(), "GET", "/contentserver/export?workspace=" + workspace).body;
    }
    // Polls until the instance serves the body; bounded.
    bool waitForExport(ProxyUnderTest& instance, const std::string& body,
                       std::chrono::milliseconds timeout = 15s) {
        // The deadline is looked at between requests, so a slow answer can overrun the timeout by
        // its own length.
        for (auto end = std::chrono::steady_clock::now() + timeout;
             std::chrono::steady_clock::now() < end;) {
            if (exportOf(instance) == body) return true;
            std::this_thread::sleep_for(50ms);
        }
        return false;
    }
    // Gives back the status of the DELETE, which says nothing yet of the refresh; callers wait for
    // that by export or log. The name in X-User travels with the message and turns up as
    // lastMessage.user in the group status.
    int invalidate(ProxyUnderTest& instance, const std::string& workspace = "live") {
        return request(instance.port(), "DELETE",
                       "/contentserverproxy/cache?workspace=" + workspace,
                       "Authorization: secret-key\r\nX-User: ann\r\n")
            .status;
    }
    // Waits until every instance has cached the export `times` times, then a
    // moment for notifications in flight.
    void waitForRefreshes(size_t times) {
        // The count covers the instance's whole log, so callers pass running totals: 1 after the
        // first fetch, 2 and 3 after the next two refreshes.
        for (auto& instance : instances_) {
            ASSERT_TRUE(instance->process().waitForLog(
                "cached new contentserver export from kest for workspace live", 15s, times))
                << instance->process().log();
        }
        // Without the pause a surplus notification could arrive just after the caller has compared
        // the count, and go unseen.
        std::this_thread::sleep_for(300ms);
    }

    // What the status page says of the group.
    static nlohmann::json groupStatus(int metricsPort) {
        // With exceptions turned off, a reply that is not JSON parses to a discarded value; that
        // is no object, so the caller gets null.
        auto status =
            nlohmann::json::parse(request(metricsPort, "GET", "/status.json").body, nullptr, false);
        return status.is_object() ? status["instance"]["group"] : nlohmann::json();
    }

    // Atomic because the handler of cms_ reads it while the test changes it.
    std::atomic<int> version_{1};
    FakeServer cms_{[this](const RecordedRequest&) {
        return FakeResponse::text(200, R"({"v":)" + std::to_string(version_.load()) + "}");
    }};
    FakeServer receiver_{[](const RecordedRequest&) { return FakeResponse::text(200, "ok"); }};
    RedisServer redis_;
    // Declared last and so destroyed first: the instances stop while the CMS, the receiver and
    // Redis they talk to still exist.
    std::vector<std::unique_ptr<ProxyUnderTest>> instances_;
};

// Instance 0 takes the DELETE; the other two can learn of the change only through Redis, as
// nothing else asks them to refresh.
TEST_F(Cluster, AnInvalidationAtOneInstanceRefreshesEveryInstance) {
    const int metricsPort = freePort();
    addConnectedInstances(3, metricsPort);
    for (auto& instance : instances_) ASSERT_EQ(exportOf(*instance), R"({"v":1})");
    version_ = 2;
    EXPECT_EQ(invalidate(*instances_[0]), 200);
    for (auto& instance : instances_)
        EXPECT_TRUE(waitForExport(*instance, R"({"v":2})")) << instance->process().log();
    // Starts at 1 to leave out the sender, which is checked for the opposite below.
    for (size_t i = 1; i < instances_.size(); ++i) {
        EXPECT_THAT(instances_[i]->process().log(),
                    HasSubstr("cluster: added cache invalidation request from instance "));
    }
    // The sender does not take its own message again.
    EXPECT_THAT(instances_[0]->process().log(),
                Not(HasSubstr("cluster: added cache invalidation request from")));
    // The metrics port belongs to the last instance, a receiver, so lastMessage describes a
    // message that came from another instance.
    const nlohmann::json group = groupStatus(metricsPort);
    EXPECT_EQ(group["connected"], true) << group.dump();
    EXPECT_EQ(group["lastMessage"]["workspace"], "live") << group.dump();
    EXPECT_EQ(group["lastMessage"]["user"], "ann") << group.dump();
    // A new workspace named by another instance gets its queue and worker here too.
    EXPECT_EQ(invalidate(*instances_[1], "stage"), 200);
    // Instance 2 was never asked for stage, so this download can only come from the message.
    EXPECT_TRUE(instances_[2]->process().waitForLog(
        "caching new kest contentserver export for workspace stage"))
        << instances_[2]->process().log();
}

// Each instance keeps its own cache to its own limits, and asks the group nothing for a
// workspace it refuses.
TEST_F(Cluster, AWorkspaceAnInstanceRefusesReachesNeitherTheGroupNorTheCms) {
    ProxyUnderTest& open = addInstance();
    // This instance takes stage alone, while the other has no list: preview is welcome at one and
    // refused at the other.
    ProxyUnderTest& listing = addInstance("", 0, R"(,"workspaces":["stage"])");
    for (ProxyUnderTest* instance : {&open, &listing})
        ASSERT_TRUE(instance->process().waitForLog("cluster: connected to redis at"));

    // Accepted and published by the open instance; the other hears the message and must drop it
    // with a reason in its log.
    EXPECT_EQ(invalidate(open, "preview"), 200);
    EXPECT_TRUE(
        listing.process().waitForLog("cluster: ignored cache invalidation request from instance "))
        << listing.process().log();
    EXPECT_THAT(listing.process().log(),
                HasSubstr(" for workspace preview: not in cache.workspaces\n"));

    // The open instance has no workspace list, so it is the name itself that gets 404, for the
    // DELETE and the GET alike.
    const std::string longName(300, 'n');
    EXPECT_EQ(invalidate(open, longName), 404);
    EXPECT_EQ(request(open.port(), "GET", "/contentserver/export?workspace=" + longName).status,
              404);
    EXPECT_EQ(request(listing.port(), "GET", "/contentserver/export?workspace=preview").status,
              404);
    // The one invalidation the group heard of is done once the open instance has fetched.
    EXPECT_TRUE(open.process().waitForLog(
        "cached new contentserver export from kest for workspace preview"))
        << open.process().log();
    // Gives an unwanted download or message time to show in the logs before the checks that there
    // is none.
    std::this_thread::sleep_for(300ms);
    EXPECT_THAT(listing.process().log(),
                Not(HasSubstr("caching new kest contentserver export for workspace preview")));
    // No download of it here, and no message of it there.
    EXPECT_THAT(open.process().log(),
                Not(HasSubstr("caching new kest contentserver export for workspace " + longName)));
    EXPECT_THAT(listing.process().log(), Not(HasSubstr(longName)));
    // Both instances use this CMS, so its record of requests covers them together: nothing but the
    // open instance's preview export may appear.
    for (const RecordedRequest& r : cms_.requests()) {
        EXPECT_THAT(r.target, Not(HasSubstr(longName)));
        EXPECT_EQ(r.target, "/contentserver/export?workspace=preview");
    }
}

// Each instance wakes its own waiters when its own refresh puts the new version in place.
TEST_F(Cluster, AChangePublishedToOneInstanceReachesTheWaitersOfAnother) {
    // Both waiters sit at b while the DELETE goes to a, so they are answered only if b hears the
    // message and refreshes its own cache.
    addConnectedInstances(2);
    ProxyUnderTest& a = *instances_[0];
    ProxyUnderTest& b = *instances_[1];
    // This request fills b's cache with version 1 and yields the tag that both waiters present as
    // the version they already have.
    const std::string tag =
        request(b.port(), "GET", "/contentserver/export?workspace=live").header("ETag");
    ASSERT_FALSE(tag.empty());
    RawConnection stream(b.port());
    // Naming the current tag as the last event seen means version 1 is not news, so the event read
    // at the end should be version 2.
    stream.send(
        "GET /contentserver/export?workspace=live HTTP/1.1\r\nHost: h\r\n"
        "Accept: text/event-stream\r\nLast-Event-ID: " +
        tag + "\r\n\r\n");
    ASSERT_EQ(stream.read(true).status, 200);
    // The long poll blocks its caller for up to 30 seconds, so it runs on a thread of its own
    // while the test sends the invalidation.
    auto waiting = std::async(std::launch::async, [&] {
        return request(b.port(), "GET", "/contentserver/export?workspace=live",
                       "If-None-Match: " + tag + "\r\nPrefer: wait=30\r\n");
    });
    // Lets the long poll settle in first. Arriving after the refresh, it would get version 2 at
    // once and the test would pass without any waiting.
    std::this_thread::sleep_for(300ms);

    version_ = 2;
    EXPECT_EQ(invalidate(a), 200);
    ASSERT_EQ(waiting.wait_for(15s), std::future_status::ready) << b.process().log();
    RawResponse answer = waiting.get();
    EXPECT_EQ(answer.status, 200);
    EXPECT_EQ(answer.body, R"({"v":2})");
    // An event ends with a blank line, here right after the closing brace of the JSON. Its id must
    // be the ETag the long poll got, so both kinds of waiter saw the same version.
    const std::string event = stream.readUntil("}\n\n", 10000);
    EXPECT_NE(event.find("id: " + answer.header("ETag") + "\n"), std::string::npos) << event;
}

// The instances settle through Redis who notifies: one of them sends the webhook for a change, and
// the others log that they skip it. A group of one must give the same count as a group of three.
TEST_F(Cluster, OneNotificationPerChangeForOneAndForThreeInstances) {
    for (int size : {1, 3}) {
        SCOPED_TRACE(size);
        // The instances go before Redis is stopped, so none of them logs a lost connection. The
        // restart matters as the last round ended on version 1: a digest left from it would make
        // the new round's first fetch look like no change.
        instances_.clear();
        redis_.stop();
        ASSERT_TRUE(redis_.start());  // a fresh server: no digest noted yet
        // The receiver lives through both rounds, so counts are relative: the first round adds
        // three requests, and the second starts from there.
        size_t before = receiver_.requestCount();
        version_ = 1;
        addConnectedInstances(size);
        // The first fetches find one change for the whole group.
        for (auto& instance : instances_) ASSERT_EQ(exportOf(*instance), R"({"v":1})");
        waitForRefreshes(1);
        EXPECT_EQ(receiver_.requestCount(), before + 1);
        version_ = 2;
        ASSERT_EQ(invalidate(*instances_[0]), 200);
        waitForRefreshes(2);
        EXPECT_EQ(receiver_.requestCount(), before + 2);
        // Back to an earlier content is a change again.
        version_ = 1;
        // The last instance sends this time, so in the group of three the change comes from a
        // different sender than before.
        ASSERT_EQ(invalidate(*instances_.back()), 200);
        waitForRefreshes(3);
        EXPECT_EQ(receiver_.requestCount(), before + 3);
        size_t left = 0;
        for (auto& instance : instances_) {
            left += instance->process().countInLog(
                "skipping 'updated' notifications since another instance notified for workspace "
                "live");
        }
        // For each of the three changes, all but one instance skip: 3 * 0 = 0 lines for one
        // instance, 3 * 2 = 6 for three.
        EXPECT_EQ(left, 3u * (size - 1));
    }
}

TEST_F(Cluster, RedisGoingAwayIsNoOutageAndMissedInvalidationsAreCaughtUp) {
    int metricsPort = freePort();
    addConnectedInstances(1);
    // The second instance shows its metrics.
    ProxyUnderTest::Options options;
    // Built by hand, without the channels and callbacks that addInstance sets, so the webhook line
    // looked for below is expected from a alone.
    options.upstream = cms_.url();
    options.extraConfig = R"(,"cluster":{"redis":")" + redis_.url() + R"("})";
    options.metricsPort = metricsPort;
    instances_.push_back(std::make_unique<ProxyUnderTest>(options));
    ProxyUnderTest& a = *instances_[0];
    ProxyUnderTest& b = *instances_[1];
    ASSERT_TRUE(b.process().waitForLog("cluster: connected to redis at")) << b.process().log();
    ASSERT_EQ(exportOf(a), R"({"v":1})");
    ASSERT_EQ(exportOf(b), R"({"v":1})");
    EXPECT_THAT(request(metricsPort, "GET", "/metrics").body,
                HasSubstr("tolvrane_cluster_redis_connected 1"));

    // Both instances must notice the loss by themselves; the wait for their log lines comes first
    // because the metrics and status checks after it depend on it.
    redis_.stop();
    for (auto* instance : {&a, &b}) {
        ASSERT_TRUE(instance->process().waitForLog(
            "cluster: lost the connection to redis at redis://127.0.0.1:" +
            std::to_string(redis_.port()) + "/0: "))
            << instance->process().log();
    }
    EXPECT_THAT(request(metricsPort, "GET", "/metrics").body,
                HasSubstr("tolvrane_cluster_redis_connected 0"));
    const nlohmann::json apart = groupStatus(metricsPort);
    EXPECT_EQ(apart["connected"], false) << apart.dump();
    EXPECT_EQ(apart["redis"], "redis://127.0.0.1:" + std::to_string(redis_.port()) + "/0");
    EXPECT_TRUE(apart["since"].is_string()) << apart.dump();
    // Alone, an instance answers, refreshes and notifies as it would without a group.
    version_ = 2;
    EXPECT_EQ(invalidate(a), 200);
    EXPECT_TRUE(waitForExport(a, R"({"v":2})")) << a.process().log();
    // When Redis cannot say whether someone else has notified, the instance sends the webhook
    // itself: a possible duplicate is preferred to a lost notification.
    EXPECT_TRUE(a.process().waitForLog(
        "cluster: cannot ask redis whether another instance notified for workspace live: "))
        << a.process().log();
    EXPECT_TRUE(a.process().waitForLog("notified webhook with response code: 200"))
        << a.process().log();
    EXPECT_EQ(exportOf(b), R"({"v":1})");  // b missed it, and still serves

    ASSERT_TRUE(redis_.start());
    for (auto* instance : {&a, &b}) {
        // This is the line for a link that came back; the first link logs "connected to redis at",
        // so startup cannot satisfy the wait.
        ASSERT_TRUE(instance->process().waitForLog("cluster: connection to redis at", 15s))
            << instance->process().log();
    }
    // Redis keeps no published message for a subscriber that was away, so b cannot receive the one
    // it missed. It queues a refresh of live on its own once the link is back.
    EXPECT_TRUE(b.process().waitForLog(
        "cluster: added cache invalidation request to queue for 'live' workspace"))
        << b.process().log();
    EXPECT_TRUE(waitForExport(b, R"({"v":2})")) << b.process().log();
    // One outage gives one line for the loss and one for the return, however many attempts lie
    // between.
    EXPECT_EQ(a.process().countInLog("cluster: lost the connection to redis"), 1u);
    EXPECT_EQ(a.process().countInLog("cluster: connection to redis at"), 1u);
    std::string metrics = request(metricsPort, "GET", "/metrics").body;
    EXPECT_THAT(metrics, HasSubstr("tolvrane_cluster_redis_connected 1"));
}

TEST_F(Cluster, AWrongPasswordOrAnUnreachablePortIsLoggedAndTheInstanceRunsOn) {
    RedisServer guarded("right-password");
    ASSERT_TRUE(guarded.start());
    struct Case {
        std::string url;
        std::string logged;
    };
    // The first row has a server that refuses the login, the second a port where nothing listens.
    // The first expected line shows the password masked as xxxxx and database 0 filled in where
    // the URL names none.
    const std::vector<Case> cases = {
        {"redis://:wrong-password@127.0.0.1:" + std::to_string(guarded.port()),
         "cluster: cannot reach redis at redis://:xxxxx@127.0.0.1:" +
             std::to_string(guarded.port()) + "/0: redis: "},
        {"redis://127.0.0.1:" + std::to_string(freePort()) + "/2",
         "cluster: cannot reach redis at redis://127.0.0.1:"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.url);
        // Drops the instance of the previous row, so this one starts anew with its own log and the
        // count of one below holds.
        instances_.clear();
        ProxyUnderTest& instance = addInstance(c.url);
        EXPECT_TRUE(instance.process().waitForLog(c.logged)) << instance.process().log();
        EXPECT_EQ(exportOf(instance), R"({"v":1})");
        EXPECT_EQ(invalidate(instance), 200);
        EXPECT_TRUE(instance.process().waitForLog("processed cache invalidation request"))
            << instance.process().log();
        EXPECT_THAT(instance.process().log(), Not(HasSubstr("wrong-password")));
        EXPECT_EQ(instance.process().countInLog("cluster: cannot reach redis"),
                  1u);  // retried without a line each
    }
}

// An invalidation reaches every instance whatever its X-User within the
// header limit, and no message on the channel, however large, costs an
// instance its link to Redis.
TEST_F(Cluster, MessagesOfAnySizeKeepTheLink) {
    addConnectedInstances(2);
    ProxyUnderTest& sender = *instances_[0];
    ProxyUnderTest& receiver = *instances_[1];
    // Counts the messages the receiver should have logged so far. Each wait asks for one more, 1
    // to 3 in the loop and 4 at the end, so an earlier line cannot stand in for a new one.
    size_t received = 0;
    // '%' is escaped in three bytes: the last row makes a message of 2.7 MiB.
    for (size_t userSize : {size_t{64 << 10} + 1, size_t{200 << 10}, size_t{900 << 10}}) {
        SCOPED_TRACE(userSize);
        const int status =
            request(sender.port(), "DELETE", "/contentserverproxy/cache?workspace=live",
                    "Authorization: secret-key\r\nX-User: " + std::string(userSize, '%') + "\r\n")
                .status;
        // The sender may turn down a DELETE with 429 while earlier ones are still in work; the
        // message must reach the other instance either way, as the next check shows.
        EXPECT_THAT(status, ::testing::AnyOf(200, 429));
        EXPECT_TRUE(receiver.process().waitForLog("cache invalidation request from instance", 15s,
                                                  ++received));
    }
    // Larger than anything an instance sends: passed over by both, links kept.
    const std::string hostile(5 << 20, 'x');
    RawConnection publisher(redis_.port());
    // Speaks the Redis protocol by hand: an array of three strings, each led by its length in
    // bytes. 24 is the length of the channel name and must change with it. The 5 MiB payload lies
    // above the 4 MiB named in the log line.
    publisher.send("*3\r\n$7\r\nPUBLISH\r\n$24\r\ntolvrane:invalidations:0\r\n$" +
                   std::to_string(hostile.size()) + "\r\n" + hostile + "\r\n");
    for (auto& instance : instances_) {
        EXPECT_TRUE(instance->process().waitForLog(
            "cluster: ignored a message that is no invalidation: larger than 4 MiB"))
            << instance->process().log().substr(0, 4000);
        EXPECT_THAT(instance->process().log(), Not(HasSubstr("lost the connection")));
    }
    // One more ordinary invalidation proves that the link still carries messages, not merely that
    // no loss was logged.
    EXPECT_THAT(invalidate(sender), ::testing::AnyOf(200, 429));
    EXPECT_TRUE(
        receiver.process().waitForLog("cache invalidation request from instance", 15s, ++received));
    EXPECT_THAT(receiver.process().log(), Not(HasSubstr("lost the connection")));
}

// A reload that moves the group's Redis: the instance leaves the old one and
// hears the group on the new one, without a restart.
TEST_F(Cluster, AReloadMovesTheLinkToAnotherRedis) {
    // The fixture's Redis keeps running throughout, so an instance that stayed with it would log
    // no loss and simply never hear the second one.
    RedisServer other;
    ASSERT_TRUE(other.start());
    addConnectedInstances(1);
    ProxyUnderTest& a = *instances_[0];
    ASSERT_EQ(exportOf(a), R"({"v":1})");
    std::string config = readFile(a.dir() / "config.json");
    // The file must be complete before the signal, since the instance reads it again on SIGHUP.
    config.replace(config.find(redis_.url()), redis_.url().size(), other.url());
    a.dir().write("config.json", config);
    a.process().signal(SIGHUP);
    ASSERT_TRUE(a.process().waitForLog("reloaded the configuration from")) << a.process().log();
    // The port in the line is the new server's, so the wait cannot be met by the old link.
    ASSERT_TRUE(a.process().waitForLog("cluster: connection to redis at redis://127.0.0.1:" +
                                       std::to_string(other.port()) + "/0 is back"))
        << a.process().log();

    // A second instance on the new Redis: its invalidation reaches the first.
    ProxyUnderTest& b = addInstance(other.url());
    ASSERT_TRUE(b.process().waitForLog("cluster: connected to redis at")) << b.process().log();
    version_ = 2;
    EXPECT_EQ(invalidate(b), 200);
    EXPECT_TRUE(waitForExport(a, R"({"v":2})")) << a.process().log();
}

}  // namespace
