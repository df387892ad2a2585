#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>

#include <atomic>
#include <functional>
#include <future>
#include <latch>
#include <nlohmann/json.hpp>
#include <thread>

#include "byte_relay.hpp"
#include "fake_server.hpp"
#include "http_client.hpp"
#include "metrics_text.hpp"
#include "proxy_under_test.hpp"
#include "redis_server.hpp"
#include "tolvrane/base/md5.hpp"

namespace {

using namespace testsupport;
using namespace std::chrono_literals;
using ::testing::HasSubstr;
using ::testing::Not;

constexpr int kLeaseMs = 1500;

std::string md5Of(const std::string& bytes) {
    tolvrane::Md5 digest;
    digest.update(bytes);
    return digest.hexDigest();
}

// A group of instances that share downloads, in front of one fake CMS whose
// export is {"v":N} and which counts the exports it generates; a webhook
// receiver is hooked to the live workspace.
class SharedDownloads : public ::testing::Test {
  protected:
    void SetUp() override { ASSERT_TRUE(redis_.start()); }

    // A member that advertises its own listener, or the URL given; adjust
    // changes its options before it starts.
    ProxyUnderTest& addMember(const std::string& advertise = "self", int metricsPort = 0,
                              const std::function<void(ProxyUnderTest::Options&)>& adjust = {}) {
        ProxyUnderTest::Options options;
        options.port = freePort();
        options.upstream = cms_.url();
        options.metricsPort = metricsPort;
        options.channels = R"({"hook":[{"url":")" + receiver_.url() + R"("}]})";
        options.callbacks = R"({"notifyOnUpdate":[{"workspace":"live","channel":"hook"}]})";
        const std::string url =
            advertise == "self" ? "http://127.0.0.1:" + std::to_string(options.port) : advertise;
        options.extraConfig = R"(,"cluster":{"redis":")" + redis_.url() + R"(")" +
                              (url.empty() ? "" : R"(,"advertise":")" + url + R"(")") + "}";
        options.env["TOLVRANE_TEST_LEASE_MS"] = std::to_string(leaseMs_);
        options.fetchAtStart = true;
        if (adjust) adjust(options);
        members_.push_back(std::make_unique<ProxyUnderTest>(options));
        ProxyUnderTest& member = *members_.back();
        EXPECT_TRUE(member.started()) << member.process().log();
        EXPECT_TRUE(member.process().waitForLog("cluster: connected to redis at"))
            << member.process().log();
        return member;
    }
    void addMembers(int n) {
        for (int i = 0; i < n; ++i) addMember();
    }
    static std::string exportOf(ProxyUnderTest& member) {
        return request(member.port(), "GET", "/contentserver/export?workspace=live").body;
    }
    static bool waitForExport(ProxyUnderTest& member, const std::string& body,
                              std::chrono::milliseconds timeout = 15s) {
        return waitUntil([&] { return exportOf(member) == body; }, timeout);
    }
    static int invalidate(ProxyUnderTest& member) {
        return request(member.port(), "DELETE", "/contentserverproxy/cache?workspace=live",
                       "Authorization: secret-key\r\nX-User: ann\r\n")
            .status;
    }
    // The member downloading from the CMS now (its download began and has not
    // ended); none within the time.
    ProxyUnderTest* downloadingNow() {
        ProxyUnderTest* found = nullptr;
        waitUntil(
            [&] {
                for (auto& member : members_) {
                    if (member->process().countInLog(
                            "caching new kest contentserver export for workspace live") >
                        member->process().countInLog(
                            "cached new contentserver export from kest for workspace live"))
                        found = member.get();
                }
                return found != nullptr;
            },
            10s);
        return found;
    }
    // Three members with the first version, then a change whose download from
    // the CMS takes the time given; the member downloading it, once it does.
    ProxyUnderTest* startSlowChange(int delayMs) {
        addMembers(3);
        if (exportOf(*members_[0]) != R"({"v":1})") return nullptr;
        for (auto& member : members_)
            if (!waitForExport(*member, R"({"v":1})")) return nullptr;
        version_ = 2;
        delayNextMs_ = delayMs;
        if (invalidate(*members_[0]) != 200) return nullptr;
        return downloadingNow();
    }
    size_t cmsExports() {
        size_t n = 0;
        for (const RecordedRequest& r : cms_.requests())
            if (r.target.starts_with("/contentserver/export")) ++n;
        return n;
    }
    static std::string metricsOf(int port) { return request(port, "GET", "/metrics").body; }
    // Sends a command to Redis as a client of its own would; the raw reply.
    std::string redisCommand(const std::vector<std::string>& args) {
        std::string command = "*" + std::to_string(args.size()) + "\r\n";
        for (const std::string& arg : args)
            command += "$" + std::to_string(arg.size()) + "\r\n" + arg + "\r\n";
        RawConnection connection(redis_.port());
        connection.send(command);
        return connection.readUntil("\r\n", 2000);
    }

    // The export of version n: {"v":n}, or with the padding set, {"v":n,"pad":"..."}.
    std::string exportBody(int n) const {
        return R"({"v":)" + std::to_string(n) +
               (padding_.empty() ? "" : R"(,"pad":")" + padding_ + "\"") + "}";
    }
    size_t takeoverLines() {
        size_t n = 0;
        for (auto& member : members_)
            n += member->process().countInLog("cluster: took over the download");
        return n;
    }

    int leaseMs_ = kLeaseMs;
    std::string padding_;  // set before the first member starts
    std::atomic<int> version_{1};
    std::atomic<int> delayMs_{0};       // every export the CMS generates is this slow
    std::atomic<int> delayNextMs_{0};   // the next export the CMS generates is this slow
    std::atomic<bool> failing_{false};  // the CMS answers 500
    FakeServer cms_{[this](const RecordedRequest& r) {
        if (failing_ && r.target.starts_with("/contentserver/export"))
            return FakeResponse::text(500, "down");
        FakeResponse response = FakeResponse::text(200, exportBody(version_.load()));
        if (r.target.starts_with("/contentserver/export"))
            response.delayMs = delayMs_ + delayNextMs_.exchange(0);
        return response;
    }};
    FakeServer receiver_{[](const RecordedRequest&) { return FakeResponse::text(200, "ok"); }};
    RedisServer redis_;
    std::vector<std::unique_ptr<ProxyUnderTest>> members_;
};

TEST_F(SharedDownloads, TheGroupDownloadsEachVersionOnceAndNotifiesOnce) {
    const int metricsPort = freePort();
    addMembers(2);
    addMember("self", metricsPort);
    // Simultaneous first fetches: one download for the three.
    std::vector<std::future<std::string>> first;
    for (auto& member : members_)
        first.push_back(std::async(std::launch::async, [&] { return exportOf(*member); }));
    for (auto& body : first) EXPECT_EQ(body.get(), R"({"v":1})");
    EXPECT_EQ(cmsExports(), 1u);

    for (int change = 2; change <= 3; ++change) {
        SCOPED_TRACE(change);
        version_ = change;
        const std::string body = R"({"v":)" + std::to_string(change) + "}";
        ASSERT_EQ(invalidate(*members_[change % 3]), 200);
        for (auto& member : members_)
            EXPECT_TRUE(waitForExport(*member, body)) << member->process().log();
        std::this_thread::sleep_for(300ms);  // time for a second download, were there one
        EXPECT_EQ(cmsExports(), static_cast<size_t>(change));
        EXPECT_EQ(receiver_.requestCount(), static_cast<size_t>(change));
    }
    size_t fromPeers = 0;
    for (auto& member : members_)
        fromPeers +=
            member->process().countInLog("cached new contentserver export from http://127.0.0.1:");
    EXPECT_EQ(fromPeers, 2u * 3u);  // two members, three versions
    EXPECT_THAT(metricsOf(metricsPort), HasSubstr("tolvrane_cluster_downloads_total{source="));
    // The bytes and the tag are the downloader's.
    const std::string tag =
        request(members_[0]->port(), "GET", "/contentserver/export").header("ETag");
    for (auto& member : members_)
        EXPECT_EQ(request(member->port(), "GET", "/contentserver/export").header("ETag"), tag);
}

// A member that holds an older version of live, and takes the new one by its
// announcement alone: its worker pauses past the test, so the invalidation
// the group sends it waits in its queue meanwhile.
void followingAlone(ProxyUnderTest::Options& options) {
    options.workerPauseMs = 60000;
    options.cacheFiles["contentserver-export-live.json"] = R"({"v":0})";
}

// A member that fetches nothing at start, so that the group's first version
// is the one a test's invalidation brings.
void waitingForAnInvalidation(ProxyUnderTest::Options& options) { options.fetchAtStart = false; }

// An invalidation without X-User at one member: every member names the same
// user for what it brought, on its status page, and no one an empty one.
TEST_F(SharedDownloads, AnInvalidationWithoutAUserNamesTheSameUserOnEveryMember) {
    const int metricsA = freePort(), metricsB = freePort();
    ProxyUnderTest& a = addMember("self", metricsA, waitingForAnInvalidation);
    ProxyUnderTest& b = addMember("self", metricsB, followingAlone);
    ASSERT_TRUE(waitForExport(b, R"({"v":0})"));
    ASSERT_EQ(request(a.port(), "DELETE", "/contentserverproxy/cache?workspace=live",
                      "Authorization: secret-key\r\n")
                  .status,
              200);
    ASSERT_TRUE(waitForExport(b, R"({"v":1})")) << b.process().log();
    ASSERT_TRUE(a.process().waitForLog("requested by cron")) << a.process().log();
    auto live = [](int metricsPort) {
        auto status = nlohmann::json::parse(request(metricsPort, "GET", "/status.json").body);
        for (auto& workspace : status["workspaces"])
            if (workspace["name"] == "live") return std::pair{workspace, status};
        return std::pair{nlohmann::json(), status};
    };
    // The live worker refreshes for cron, on every member; the invalidation
    // itself was asked by no one. A refresh is noted once its variants are made.
    nlohmann::json liveA, statusA, liveB, statusB;
    EXPECT_TRUE(waitUntil(
        [&] {
            std::tie(liveA, statusA) = live(metricsA);
            std::tie(liveB, statusB) = live(metricsB);
            return liveA["lastRefresh"].is_object() && liveB["lastRefresh"].is_object();
        },
        5s));
    EXPECT_EQ(liveA["lastRefresh"]["requestedBy"], "cron") << statusA.dump();
    EXPECT_EQ(liveB["lastRefresh"]["requestedBy"], "cron") << statusB.dump();
    EXPECT_EQ(liveA["invalidation"]["lastAsked"]["by"], "anonymous") << statusA.dump();
    EXPECT_EQ(liveB["invalidation"]["lastAsked"]["by"], "anonymous") << statusB.dump();
    EXPECT_EQ(statusB["instance"]["group"]["lastMessage"]["user"], "anonymous") << statusB.dump();
}

// Each of the group's channels has its own messages.
TEST_F(SharedDownloads, MessagesAreCountedByTheirChannel) {
    const int metricsA = freePort(), metricsB = freePort();
    ProxyUnderTest& a = addMember("self", metricsA, waitingForAnInvalidation);
    ProxyUnderTest& b = addMember("self", metricsB, followingAlone);
    ASSERT_EQ(invalidate(a), 200);
    auto sample = [](int metricsPort, const std::string& channel, const std::string& direction) {
        return metricSample(metricsOf(metricsPort), R"(tolvrane_cluster_messages_total{channel=")" +
                                                        channel + R"(",direction=")" + direction +
                                                        R"("})");
    };
    ASSERT_TRUE(waitForExport(b, R"({"v":1})")) << b.process().log();
    EXPECT_TRUE(waitUntil([&] { return sample(metricsB, "versions", "received") == 1; }, 5s))
        << metricsOf(metricsB);
    EXPECT_EQ(sample(metricsA, "invalidations", "published"), 1) << metricsOf(metricsA);
    EXPECT_EQ(sample(metricsA, "versions", "published"), 1);
    EXPECT_EQ(sample(metricsA, "invalidations", "received"), 0);
    EXPECT_EQ(sample(metricsA, "versions", "received"), 0);
    EXPECT_EQ(sample(metricsB, "invalidations", "received"), 1) << metricsOf(metricsB);
    EXPECT_EQ(sample(metricsB, "invalidations", "published"), 0);
    EXPECT_EQ(sample(metricsB, "versions", "published"), 0);
}

TEST_F(SharedDownloads, AMemberJoiningAWarmGroupCostsTheCmsNothing) {
    addMembers(2);
    ASSERT_EQ(exportOf(*members_[0]), R"({"v":1})");
    const int metricsPort = freePort();
    ProxyUnderTest& joining = addMember("self", metricsPort);
    EXPECT_EQ(exportOf(joining), R"({"v":1})");
    EXPECT_EQ(exportOf(*members_[1]), R"({"v":1})");
    EXPECT_EQ(cmsExports(), 1u);
    // The status page says where the version came from.
    auto status = nlohmann::json::parse(request(metricsPort, "GET", "/status.json").body);
    std::string source;
    for (auto& workspace : status["workspaces"])
        if (workspace["name"] == "live") source = workspace["export"]["source"];
    EXPECT_THAT(source, HasSubstr("peer http://127.0.0.1:")) << status.dump();
    // Asked by a peer, an instance answers only what it holds: never a download for the asker.
    EXPECT_EQ(request(joining.port(), "GET", "/contentserver/export?workspace=nowhere",
                      "Cache-Control: only-if-cached\r\n")
                  .status,
              504);
    EXPECT_EQ(cmsExports(), 1u);
}

TEST_F(SharedDownloads, AFreshMemberGetsReadyOnItsOwnFromAHolder) {
    const int firstMetrics = freePort(), secondMetrics = freePort();
    auto ready = [](int metricsPort) {
        return waitUntil([&] { return request(metricsPort, "GET", "/readyz").status == 200; }, 15s);
    };
    ProxyUnderTest& first = addMember("self", firstMetrics);
    ASSERT_TRUE(ready(firstMetrics)) << first.process().log();
    EXPECT_EQ(cmsExports(), 1u);
    ProxyUnderTest& second = addMember("self", secondMetrics);
    ASSERT_TRUE(ready(secondMetrics)) << second.process().log();
    EXPECT_EQ(cmsExports(), 1u);
    EXPECT_EQ(second.process().countInLog("cached new contentserver export from http://127.0.0.1:" +
                                          std::to_string(first.port()) + " for workspace live"),
              1u)
        << second.process().log();
    // The group's change was notified once, by the downloader.
    EXPECT_TRUE(waitUntil([&] { return receiver_.requestCount() == 1; }, 5s));
    std::this_thread::sleep_for(300ms);
    EXPECT_EQ(receiver_.requestCount(), 1u);
    for (auto& member : members_) EXPECT_EQ(exportOf(*member), R"({"v":1})");
    EXPECT_EQ(cmsExports(), 1u);
}

TEST_F(SharedDownloads, AnotherMemberTakesOverFromADownloaderKilledMidDownload) {
    ProxyUnderTest* downloader = startSlowChange(5000);
    ASSERT_NE(downloader, nullptr);
    const size_t before = 1;  // the first version's
    downloader->process().signal(SIGKILL);
    for (auto& member : members_) {
        if (member.get() == downloader) continue;
        EXPECT_TRUE(waitForExport(*member, R"({"v":2})", 15s)) << member->process().log();
    }
    EXPECT_LE(cmsExports() - before, 2u);
    size_t takeovers = 0;
    for (auto& member : members_)
        if (member.get() != downloader)
            takeovers +=
                member->process().countInLog("cluster: took over the download of workspace live");
    EXPECT_EQ(takeovers, 1u);
}

TEST_F(SharedDownloads, ADownloaderStoppedMidDownloadGivesItsLeaseBack) {
    leaseMs_ = 60000;  // the others would wait a minute for a lease left to end
    ProxyUnderTest* downloader = startSlowChange(5000);
    ASSERT_NE(downloader, nullptr);
    ASSERT_EQ(redisCommand({"EXISTS", "tolvrane:lease:live"}), ":1\r\n");
    downloader->process().signal(SIGTERM);
    EXPECT_EQ(downloader->process().wait(), 0) << downloader->process().log();
    for (auto& member : members_) {
        if (member.get() == downloader) continue;
        EXPECT_TRUE(waitForExport(*member, R"({"v":2})", 15s)) << member->process().log();
    }
}

TEST_F(SharedDownloads, AnOlderDownloadThatEndsLastIsDropped) {
    ProxyUnderTest* slow = startSlowChange(4000);
    ASSERT_NE(slow, nullptr);
    // Stalled past its lease, while a later change is published and downloaded by another.
    slow->process().signal(SIGSTOP);
    version_ = 3;
    ProxyUnderTest* other = members_[0].get() == slow ? members_[1].get() : members_[0].get();
    // 429 when a refresh waits already: it covers this change too.
    EXPECT_THAT(invalidate(*other), ::testing::AnyOf(200, 429));
    for (auto& member : members_) {
        if (member.get() == slow) continue;
        EXPECT_TRUE(waitForExport(*member, R"({"v":3})", 15s)) << member->process().log();
    }
    slow->process().signal(SIGCONT);
    EXPECT_TRUE(slow->process().waitForLog(
        "cluster: dropped the download of workspace live from kest: a later version is in place"))
        << slow->process().log();
    EXPECT_TRUE(waitForExport(*slow, R"({"v":3})")) << slow->process().log();
    EXPECT_THAT(slow->process().log(), Not(HasSubstr("md5 new: '" + md5Of(R"({"v":2})"))));
}

TEST_F(SharedDownloads, AHolderAtAWrongAddressCostsABoundedWaitAndTheCmsOnce) {
    // Accepts and never answers, as an address that points at the wrong service can.
    FakeServer stalling([](const RecordedRequest&) {
        FakeResponse response = FakeResponse::text(200, "late");
        response.delayMs = 8000;
        return response;
    });
    ProxyUnderTest& wrong = addMember(stalling.url());
    ASSERT_EQ(exportOf(wrong), R"({"v":1})");
    ProxyUnderTest& second = addMember();
    EXPECT_EQ(exportOf(second), R"({"v":1})");
    EXPECT_THAT(second.process().log(),
                HasSubstr("cluster: cannot take the export of workspace live from " +
                          stalling.url() + ": "));
    // The one that downloaded instead holds it for the rest.
    ProxyUnderTest& third = addMember();
    EXPECT_EQ(exportOf(third), R"({"v":1})");
    EXPECT_EQ(cmsExports(), 2u);
    // The member with the wrong address still takes the group's versions.
    version_ = 2;
    ASSERT_EQ(invalidate(second), 200);
    for (auto& member : members_)
        EXPECT_TRUE(waitForExport(*member, R"({"v":2})")) << member->process().log();
    // Once more when the member nobody reaches was the one to download it.
    const bool wrongDownloaded =
        wrong.process().countInLog("caching new kest contentserver export") == 2;
    EXPECT_EQ(cmsExports(), wrongDownloaded ? 4u : 3u);
}

TEST_F(SharedDownloads, BytesThatDoNotMatchTheAnnouncementAreNeverPutInPlace) {
    const int metricsPort = freePort();
    ProxyUnderTest& member = addMember("self", metricsPort);
    ASSERT_EQ(exportOf(member), R"({"v":1})");
    // An announcement of {"v":2} whose holder sends other bytes of the same length.
    FakeServer liar([](const RecordedRequest&) { return FakeResponse::text(200, R"({"v":9})"); });
    version_ = 2;
    const std::string now =
        redisCommand({"EVAL", "local t = redis.call('TIME') return t[1] * 1000000 + t[2]", "0"});
    ASSERT_EQ(now.front(), ':') << now;
    // The group's time now: later than the member's own version.
    const std::string stamp = now.substr(1, now.size() - 3);
    const std::string announced = "stamp=" + stamp +
                                  "&instance=liar-1&workspace=live&md5=" + md5Of(R"({"v":2})") +
                                  "&size=7&holder=" + liar.url();
    EXPECT_EQ(redisCommand({"SET", "tolvrane:version:live", announced}), "+OK\r\n");
    redisCommand({"HSET", "tolvrane:holders:live", liar.url(), md5Of(R"({"v":2})")});
    redisCommand({"PUBLISH", "tolvrane:versions:0", announced});
    EXPECT_TRUE(
        member.process().waitForLog("cluster: cannot take the export of workspace live from " +
                                    liar.url() + ": sent 7 bytes of MD5 "))
        << member.process().log();
    // Then from the CMS itself.
    EXPECT_TRUE(waitForExport(member, R"({"v":2})")) << member.process().log();
    EXPECT_THAT(metricsOf(metricsPort),
                HasSubstr("tolvrane_cluster_peer_fetch_failures_total{cause=\"mismatch\"} 1"));
    EXPECT_THAT(member.process().log(), Not(HasSubstr("md5 new: '" + md5Of(R"({"v":9})"))));
}

// As after a primary with a faster clock failed over to a replica with a slower
// one: the version kept, and the group's last time, are "in the future" of
// Redis's clock. A change is still a newer version.
TEST_F(SharedDownloads, NewVersionsFollowOlderOnesWhateverRedisClockSays) {
    addMembers(2);
    ASSERT_EQ(exportOf(*members_[0]), R"({"v":1})");
    ASSERT_TRUE(waitForExport(*members_[1], R"({"v":1})"));
    const std::string now =
        redisCommand({"EVAL", "local t = redis.call('TIME') return t[1] * 1000000 + t[2]", "0"});
    ASSERT_EQ(now.front(), ':') << now;
    const std::string inAnHour =
        std::to_string(std::stoull(now.substr(1)) + uint64_t{3600} * 1000 * 1000);
    EXPECT_EQ(redisCommand({"EVAL",
                            "local kept = redis.call('GET', KEYS[1]) "
                            "redis.call('SET', KEYS[1], (string.gsub(kept, '^stamp=%d+', "
                            "'stamp=' .. ARGV[1], 1))) "
                            "return redis.call('SET', KEYS[2], ARGV[1])",
                            "2", "tolvrane:version:live", "tolvrane:clock", inAnHour}),
              "+OK\r\n");
    version_ = 2;
    ASSERT_EQ(invalidate(*members_[1]), 200);
    for (auto& member : members_)
        EXPECT_TRUE(waitForExport(*member, R"({"v":2})")) << member->process().log();
    EXPECT_EQ(cmsExports(), 2u);
}

TEST_F(SharedDownloads, WithRedisAwayEachDownloadsForItselfAndSharingResumes) {
    addMembers(2);
    ProxyUnderTest& a = *members_[0];
    ProxyUnderTest& b = *members_[1];
    ASSERT_EQ(exportOf(a), R"({"v":1})");
    ASSERT_TRUE(waitForExport(b, R"({"v":1})"));
    redis_.stop();
    for (auto* member : {&a, &b})
        ASSERT_TRUE(member->process().waitForLog("cluster: sharing downloads stopped"))
            << member->process().log();
    version_ = 2;
    ASSERT_EQ(invalidate(a), 200);
    EXPECT_TRUE(waitForExport(a, R"({"v":2})")) << a.process().log();
    EXPECT_EQ(exportOf(b), R"({"v":1})");
    const size_t alone = cmsExports();

    // Back: one catch-up download for the two, the other takes it.
    ASSERT_TRUE(redis_.start());
    for (auto* member : {&a, &b})
        ASSERT_TRUE(member->process().waitForLog("cluster: sharing downloads again", 15s))
            << member->process().log();
    EXPECT_TRUE(waitForExport(b, R"({"v":2})")) << b.process().log();
    std::this_thread::sleep_for(500ms);
    EXPECT_EQ(cmsExports(), alone + 1) << a.process().log() << b.process().log();
    for (auto* member : {&a, &b}) {
        EXPECT_EQ(member->process().countInLog("cluster: sharing downloads stopped"), 1u);
        EXPECT_EQ(member->process().countInLog("cluster: sharing downloads again"), 1u);
    }
}

TEST_F(SharedDownloads, AMemberRestartedOnItsCacheTakesTheVersionItMissedBeforeItIsReady) {
    const int metricsPort = freePort();
    addMembers(2);
    ProxyUnderTest& late = addMember("self", metricsPort);
    ASSERT_EQ(exportOf(*members_[0]), R"({"v":1})");
    for (auto& member : members_) ASSERT_TRUE(waitForExport(*member, R"({"v":1})"));
    late.process().signal(SIGTERM);
    ASSERT_EQ(late.process().wait(), 0) << late.process().log();

    version_ = 2;
    ASSERT_EQ(invalidate(*members_[0]), 200);
    for (int i = 0; i < 2; ++i) ASSERT_TRUE(waitForExport(*members_[i], R"({"v":2})"));
    const size_t downloads = cmsExports();

    ASSERT_TRUE(late.restart()) << late.process().log();
    ASSERT_TRUE(
        waitUntil([&] { return request(metricsPort, "GET", "/readyz").status == 200; }, 10s))
        << late.process().log();
    // Ready means it serves the group's newest, taken from a holder.
    EXPECT_EQ(exportOf(late), R"({"v":2})") << late.process().log();
    EXPECT_EQ(cmsExports(), downloads);
    EXPECT_EQ(request(late.port(), "GET", "/contentserver/export").header("ETag"),
              request(members_[0]->port(), "GET", "/contentserver/export").header("ETag"));
    auto status = nlohmann::json::parse(request(metricsPort, "GET", "/status.json").body);
    for (auto& workspace : status["workspaces"]) {
        if (workspace["name"] == "live") {
            EXPECT_FALSE(workspace["lastRefresh"].is_null());
        }
    }
}

// Each member's worker is idle, and each gets the invalidation at the same
// moment: the one download that begins covers them all, however many members
// they arrive at; a failing CMS is asked once, and the others report its failure.
TEST_F(SharedDownloads, InvalidationsAtEveryMemberAtOnceShareOneDownload) {
    // Sent at once, the invalidations reach the members within the gathering
    // of 50 ms; on a machine that runs many tests beside this one they may take
    // longer, and then rightly cost a second download. A lease renewed late
    // there would likewise let a waiter take over: neither is what this tests.
    leaseMs_ = 5000;
    for (int i = 0; i < 5; ++i)
        addMember("self", 0, [](ProxyUnderTest::Options& options) {
            options.env["TOLVRANE_TEST_GATHERING_MS"] = "300";
        });
    ASSERT_EQ(exportOf(*members_[0]), R"({"v":1})");
    for (auto& member : members_) ASSERT_TRUE(waitForExport(*member, R"({"v":1})"));
    auto invalidateAll = [&] {
        std::latch ready(static_cast<ptrdiff_t>(members_.size()));
        std::vector<std::future<int>> answers;
        for (auto& member : members_)
            answers.push_back(std::async(std::launch::async, [&, port = member->port()] {
                ready.arrive_and_wait();
                return request(port, "DELETE", "/contentserverproxy/cache?workspace=live",
                               "Authorization: secret-key\r\nX-User: ann\r\n")
                    .status;
            }));
        // 429: another member's invalidation reached it first and waits in its queue.
        for (auto& answer : answers) EXPECT_THAT(answer.get(), ::testing::AnyOf(200, 429));
    };
    for (int round = 0; round < 20; ++round) {
        SCOPED_TRACE(round);
        // A fast CMS, then one that takes longer than the invalidations' way around.
        delayMs_ = round < 10 ? 0 : 300;
        version_ = round + 2;
        const size_t before = cmsExports();
        invalidateAll();
        for (auto& member : members_)
            ASSERT_TRUE(waitForExport(*member, exportBody(round + 2))) << member->process().log();
        std::this_thread::sleep_for(500ms);  // a second download, were there one; idle workers
        EXPECT_EQ(cmsExports() - before, 1u);
    }
    EXPECT_EQ(takeoverLines(), 0u);

    delayMs_ = 0;
    failing_ = true;
    const size_t before = cmsExports();
    invalidateAll();
    for (auto& member : members_)
        EXPECT_TRUE(waitUntil(
            [&] {
                return member->process().countInLog(
                           "unexpected status code from site contentserver export") > 0;
            },
            10s))
            << member->process().log();
    std::this_thread::sleep_for(500ms);
    EXPECT_EQ(cmsExports() - before, 1u);
    EXPECT_EQ(takeoverLines(), 0u);
    // Every other member reports that failure; so may the downloader, for a
    // refresh it had queued behind its own.
    size_t reporting = 0;
    for (auto& member : members_)
        if (member->process().countInLog("cluster: the download of workspace live by instance") > 0)
            ++reporting;
    EXPECT_GE(reporting, members_.size() - 1);
}

// A holder whose advertised address leads through a relay that stops passing
// bytes, or passes them at 1 KiB/s: one bounded wait for it per version, and
// within the minute after, none at all.
class HolderBehindARelay : public SharedDownloads,
                           public ::testing::WithParamInterface<ByteRelay::Mode> {};

TEST_P(HolderBehindARelay, CostsOneBoundedWaitAndIsPassedOverAfter) {
    padding_ = std::string(256 << 10, 'x');  // more than the trickle brings in 5 s
    const int metricsPort = freePort();
    const int holderPort = freePort();
    ByteRelay relay(holderPort, GetParam());
    // The holder: it downloads the first version alone, before the other joins.
    ProxyUnderTest::Options options;
    options.port = holderPort;
    options.upstream = cms_.url();
    options.extraConfig =
        R"(,"cluster":{"redis":")" + redis_.url() + R"(","advertise":")" + relay.url() + R"("})";
    options.env["TOLVRANE_TEST_LEASE_MS"] = std::to_string(leaseMs_);
    ProxyUnderTest holder(options);
    ASSERT_TRUE(holder.started()) << holder.process().log();
    ASSERT_TRUE(holder.process().waitForLog("cluster: connected to redis at"));
    ASSERT_EQ(exportOf(holder), exportBody(1));

    ProxyUnderTest& other = addMember("self", metricsPort);
    const auto began = std::chrono::steady_clock::now();
    EXPECT_EQ(exportOf(other), exportBody(1));
    const auto waited = std::chrono::steady_clock::now() - began;
    EXPECT_GE(waited, 4500ms);
    EXPECT_LT(waited, 8000ms) << other.process().log();
    EXPECT_EQ(other.process().countInLog("cluster: cannot take the export of workspace live from " +
                                         relay.url()),
              1u)
        << other.process().log();

    // The next version, downloaded by the holder while the other was stopped:
    // the relay is not waited for again within the minute.
    other.process().signal(SIGSTOP);
    version_ = 2;
    ASSERT_EQ(invalidate(holder), 200);
    ASSERT_TRUE(waitForExport(holder, exportBody(2)));
    other.process().signal(SIGCONT);
    const auto resumed = std::chrono::steady_clock::now();
    EXPECT_TRUE(waitForExport(other, exportBody(2), 15s)) << other.process().log();
    EXPECT_LT(std::chrono::steady_clock::now() - resumed, 4000ms) << other.process().log();
    EXPECT_EQ(other.process().countInLog("cluster: cannot take the export of workspace live from"),
              1u)
        << other.process().log();
    EXPECT_THAT(metricsOf(metricsPort),
                HasSubstr("tolvrane_cluster_peer_fetch_failures_total{cause=\"unreachable\"} 1"));
}

INSTANTIATE_TEST_SUITE_P(StallingOrTrickling, HolderBehindARelay,
                         ::testing::Values(ByteRelay::Mode::Stall, ByteRelay::Mode::Trickle),
                         [](const auto& info) {
                             return info.param == ByteRelay::Mode::Stall ? "Stalls" : "Trickles";
                         });

TEST_F(SharedDownloads, ARedisRestartedDuringADownloadCostsOneCatchUpAtMost) {
    ProxyUnderTest* downloader = startSlowChange(3000);
    ASSERT_NE(downloader, nullptr);
    redis_.stop();
    ASSERT_TRUE(redis_.start());
    for (auto& member : members_)
        EXPECT_TRUE(waitForExport(*member, R"({"v":2})", 20s)) << member->process().log();
    // The first version, the one under way, and the catch-up of every member
    // after Redis came back: one download for the group.
    std::this_thread::sleep_for(3s);
    EXPECT_LE(cmsExports(), 3u) << [&] {
        std::string logs;
        for (auto& member : members_) logs += member->process().log() + "-----\n";
        return logs;
    }();
    for (auto& member : members_)
        EXPECT_EQ(exportOf(*member), R"({"v":2})") << member->process().log();
}

}  // namespace
