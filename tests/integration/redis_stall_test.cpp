#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "fake_server.hpp"
#include "http_client.hpp"
#include "proxy_under_test.hpp"
#include "redis_server.hpp"
#include "refusing_port.hpp"
#include "tolvrane/base/redis_address.hpp"
#include "tolvrane/cluster/cluster.hpp"

namespace {

using namespace testsupport;
using namespace std::chrono_literals;
using ::testing::HasSubstr;

// A hung server is noticed by a PING unanswered on either connection: within
// the check interval and the command time-out (3 s), and some slack.
constexpr auto kNoticed = 5s;

// Two members sharing downloads in front of one fake CMS whose export is
// {"v":N}, each with its metrics, and a webhook receiver hooked to live.
class RedisStall : public ::testing::Test {
  protected:
    void SetUp() override {
        ASSERT_TRUE(redis_.start());
        for (int i = 0; i < 2; ++i) {
            ProxyUnderTest::Options options;
            options.port = freePort();
            options.metricsPort = freePort();
            options.upstream = cms_.url();
            options.channels = R"({"hook":[{"url":")" + receiver_.url() + R"("}]})";
            options.callbacks = R"({"notifyOnUpdate":[{"workspace":"live","channel":"hook"}]})";
            options.extraConfig = R"(,"cluster":{"redis":")" + redis_.url() +
                                  R"(","advertise":"http://127.0.0.1:)" +
                                  std::to_string(options.port) + R"("})";
            metricsPorts_.push_back(options.metricsPort);
            members_.push_back(std::make_unique<ProxyUnderTest>(options));
            ProxyUnderTest& member = *members_.back();
            ASSERT_TRUE(member.started()) << member.process().log();
            ASSERT_TRUE(member.process().waitForLog("cluster: connected to redis at"))
                << member.process().log();
        }
        // The first version everywhere, notified once.
        for (auto& member : members_) ASSERT_EQ(exportOf(*member), R"({"v":1})");
        ASSERT_TRUE(waitUntil([&] { return receiver_.requestCount() == 1; }, 10s));
    }

    static std::string exportOf(ProxyUnderTest& member) {
        return request(member.port(), "GET", "/contentserver/export?workspace=live").body;
    }
    static bool waitForExport(ProxyUnderTest& member, const std::string& body,
                              std::chrono::milliseconds timeout = 15s) {
        return waitUntil([&] { return exportOf(member) == body; }, timeout);
    }
    std::string metricsOf(size_t member) {
        return request(metricsPorts_[member], "GET", "/metrics").body;
    }
    size_t cmsExports() {
        size_t n = 0;
        for (const RecordedRequest& r : cms_.requests())
            if (r.target.starts_with("/contentserver/export")) ++n;
        return n;
    }
    std::string lostLine() const {
        return "cluster: lost the connection to redis at redis://127.0.0.1:" +
               std::to_string(redis_.port()) + "/0: ";
    }
    // Each member says the link is down, in its line, its metric and its downloads.
    void expectEveryMemberAlone() {
        for (size_t i = 0; i < members_.size(); ++i) {
            SCOPED_TRACE(i);
            Process& process = members_[i]->process();
            EXPECT_TRUE(process.waitForLog(lostLine(), kNoticed)) << process.log();
            EXPECT_TRUE(process.waitForLog("cluster: sharing downloads stopped")) << process.log();
            EXPECT_THAT(metricsOf(i), HasSubstr("tolvrane_cluster_redis_connected 0"));
        }
    }
    void expectEveryMemberBack() {
        for (size_t i = 0; i < members_.size(); ++i) {
            SCOPED_TRACE(i);
            Process& process = members_[i]->process();
            EXPECT_TRUE(process.waitForLog("cluster: connection to redis at", 15s))
                << process.log();
            EXPECT_TRUE(process.waitForLog("cluster: sharing downloads again")) << process.log();
            EXPECT_THAT(metricsOf(i), HasSubstr("tolvrane_cluster_redis_connected 1"));
            EXPECT_EQ(process.countInLog("cluster: lost the connection to redis"), 1u);
        }
    }

    std::atomic<int> version_{1};
    FakeServer cms_{[this](const RecordedRequest&) {
        return FakeResponse::text(200, R"({"v":)" + std::to_string(version_.load()) + "}");
    }};
    FakeServer receiver_{[](const RecordedRequest&) { return FakeResponse::text(200, "ok"); }};
    RedisServer redis_;
    std::vector<int> metricsPorts_;
    std::vector<std::unique_ptr<ProxyUnderTest>> members_;
};

TEST_F(RedisStall, AnIdleLinkToAHungRedisIsNoticedAndCaughtUpWhenItAnswers) {
    // Changed at the CMS without an invalidation: only a catch-up brings it.
    version_ = 2;
    auto stalled = redis_.stall();
    expectEveryMemberAlone();
    // Still stalled a while: the members keep trying, and wait on it.
    std::this_thread::sleep_for(2s);
    stalled.resume();
    expectEveryMemberBack();
    for (auto& member : members_)
        EXPECT_TRUE(waitForExport(*member, R"({"v":2})")) << member->process().log();
    std::this_thread::sleep_for(500ms);  // time for a second download, were there one
    EXPECT_EQ(cmsExports(), 2u);         // the first version, and one catch-up for the two
    // The change was found by the catch-up alone, and notified once.
    EXPECT_EQ(receiver_.requestCount(), 2u);
}

TEST_F(RedisStall, AChangeWhileRedisHangsReachesEveryMemberAndIsNotifiedOnce) {
    ProxyUnderTest& a = *members_[0];
    ProxyUnderTest& b = *members_[1];
    auto stalled = redis_.stall();
    version_ = 2;
    ASSERT_EQ(request(a.port(), "DELETE", "/contentserverproxy/cache?workspace=live",
                      "Authorization: secret-key\r\nX-User: ann\r\n")
                  .status,
              200);
    // Alone, A downloads and notifies by itself.
    EXPECT_TRUE(waitForExport(a, R"({"v":2})")) << a.process().log();
    EXPECT_TRUE(a.process().waitForLog(
        "cluster: cannot ask redis whether another instance notified for workspace live: "))
        << a.process().log();
    EXPECT_TRUE(waitUntil([&] { return receiver_.requestCount() == 2; }, 10s));
    expectEveryMemberAlone();
    EXPECT_EQ(exportOf(b), R"({"v":1})");

    stalled.resume();
    expectEveryMemberBack();
    EXPECT_TRUE(a.process().waitForLog(
        "cluster: noted in the group the notification for workspace live made while redis was "
        "away"))
        << a.process().log();
    EXPECT_TRUE(waitForExport(b, R"({"v":2})")) << b.process().log();
    // B's refresh brought a change, which A had notified already.
    EXPECT_TRUE(b.process().waitForLog(
        "skipping 'updated' notifications since another instance notified for workspace live"))
        << b.process().log();
    std::this_thread::sleep_for(500ms);  // time for a second call, were there one
    EXPECT_EQ(receiver_.requestCount(), 2u) << a.process().log() << b.process().log();
}

// Which digest the group keeps when instances that notified alone come back:
// the newest made alone, or one another instance notified meanwhile; and one
// made alone is found notified by the others. Instances in this process, each
// sent away from Redis (to a port nobody listens on) and back in turn.
TEST(NotificationsMadeAlone, TheGroupKeepsTheNewestChangeNotified) {
    RedisServer redis;
    ASSERT_TRUE(redis.start());
    auto address = [](int port) {
        auto parsed = tolvrane::parseRedisUrl("redis://127.0.0.1:" + std::to_string(port));
        EXPECT_TRUE(parsed.has_value());
        return *parsed;
    };
    const tolvrane::RedisAddress here = address(redis.port());
    // Held: a port merely free now could be another test's listener by the time it is tried.
    const RefusingPort refusing;
    const tolvrane::RedisAddress nowhere = address(refusing.port());
    using tolvrane::cluster::Cluster;
    auto awaitLink = [](Cluster& cluster, bool up) {
        return waitUntil([&] { return cluster.connected() == up; }, 10s);
    };
    // What the instance's claim of the digest says, as a text to compare.
    auto claim = [](Cluster& cluster, const std::string& workspace, const std::string& digest) {
        auto claimed = cluster.claimNotification(workspace, digest);
        if (!claimed) return std::string("cannot ask");
        return std::string(*claimed ? "notifies" : "another notified");
    };

    struct Case {
        std::string name;
        std::string aloneAtA;    // notified by A while away
        std::string aloneAtB;    // notified by B while away, after A; empty: B stays
        std::string claimedByB;  // claimed by B while A is away, B connected
        bool bBackFirst = false;
        std::string kept;
    };
    const std::vector<Case> cases = {
        {"the newer made alone, back last", "x1", "y1", "", false, "y1"},
        {"the newer made alone, back first", "x2", "y2", "", true, "y2"},
        {"one notified meanwhile by a connected instance", "x3", "", "z3", false, "z3"},
        {"one made alone, found notified by the others", "x4", "", "", false, "x4"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string workspace = "w-" + c.kept;
        Cluster a(here, "a", {});
        Cluster b(here, "b", {});
        a.start();
        b.start();
        ASSERT_TRUE(awaitLink(a, true));
        ASSERT_TRUE(awaitLink(b, true));
        // The first version, notified by A.
        EXPECT_EQ(claim(a, workspace, "d0"), "notifies");
        EXPECT_EQ(claim(b, workspace, "d0"), "another notified");

        a.moveTo(nowhere);
        ASSERT_TRUE(awaitLink(a, false));
        EXPECT_EQ(claim(a, workspace, c.aloneAtA), "cannot ask");
        if (!c.aloneAtB.empty()) {
            b.moveTo(nowhere);
            ASSERT_TRUE(awaitLink(b, false));
            std::this_thread::sleep_for(2ms);  // later by the clock
            EXPECT_EQ(claim(b, workspace, c.aloneAtB), "cannot ask");
        }
        if (!c.claimedByB.empty()) {
            EXPECT_EQ(claim(b, workspace, c.claimedByB), "notifies");
        }

        Cluster& first = c.bBackFirst ? b : a;
        Cluster& last = c.bBackFirst ? a : b;
        for (Cluster* cluster : {&first, &last}) {
            if (cluster->connected()) continue;
            cluster->moveTo(here);
            ASSERT_TRUE(awaitLink(*cluster, true));
        }
        auto kept = a.command({"GET", "tolvrane:notified:" + workspace});
        ASSERT_TRUE(kept.has_value()) << kept.error();
        EXPECT_EQ(tolvrane::cluster::replyText(**kept), c.kept);
        // Another instance's refresh of the kept bytes finds them notified.
        Cluster other(here, "other", {});
        other.start();
        ASSERT_TRUE(awaitLink(other, true));
        EXPECT_EQ(claim(other, workspace, c.kept), "another notified");
    }
}

}  // namespace
