/*
 * Puts two proxy processes, joined through one Redis, under mixed load for about three seconds,
 * with a fake CMS behind them and a fake receiver for their notifications. Six client threads
 * share one deadline and report each answer through check, which collects the wrong ones. The CMS
 * builds each export from an atomic version that only the invalidating thread raises. After the
 * threads are joined, both members must arrive at the last version and then exit with status 0.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "fake_server.hpp"
#include "http_client.hpp"
#include "proxy_under_test.hpp"
#include "redis_server.hpp"

namespace {

using namespace testsupport;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using ::testing::IsEmpty;

// Everything a group of two does at once, on all their I/O threads, their
// blocking pools and the group's own threads: pass-through, export reads in
// both encodings, waiters, invalidations that refresh, share the download and
// notify, and the status page and metrics read meanwhile. Each answer must
// still be the right one, and a stop must end each member cleanly.
TEST(BusyProxy, EveryKindOfWorkAtOnceKeepsEachAnswerRight) {
    // Redis, the CMS and the receiver are declared before the members, so they are destroyed after
    // them, also when an ASSERT returns early.
    RedisServer redis;
    ASSERT_TRUE(redis.start());
    std::atomic<int> version{1};
    FakeServer cms([&](const RecordedRequest& request) {
        if (request.target.starts_with("/contentserver/export"))
            return FakeResponse::text(200, "{\"version\":" + std::to_string(version.load()) + "}",
                                      "Content-Type: application/json\r\n");
        // The page repeats its target, so a client can tell its own answer from one meant for
        // another request.
        return FakeResponse::text(200, "page " + request.target);
    });
    FakeServer receiver([](const RecordedRequest&) { return FakeResponse::text(200, "ok"); });
    std::vector<std::unique_ptr<ProxyUnderTest>> members;
    std::vector<int> ports, metricsPorts;
    for (int i = 0; i < 2; ++i) {
        ProxyUnderTest::Options options;
        // The port is picked here because cluster.advertise below has to name it.
        options.port = freePort();
        options.upstream = cms.url();
        options.metricsPort = freePort();
        options.workerPauseMs = 20;
        options.channels = R"({"hook":[{"url":")" + receiver.url() + R"(/hook"}]})";
        options.callbacks = R"({"notifyOnUpdate":[{"workspace":"a","channel":"hook"},
                                                  {"workspace":"b","channel":"hook"}]})";
        options.extraConfig = R"(,"cluster":{"redis":")" + redis.url() +
                              R"(","advertise":"http://127.0.0.1:)" + std::to_string(options.port) +
                              R"("})";
        members.push_back(std::make_unique<ProxyUnderTest>(options));
        ASSERT_TRUE(members.back()->started()) << members.back()->process().log();
        // The load must not begin until each member has reached Redis, or the first invalidations
        // could pass without a group.
        ASSERT_TRUE(members.back()->process().waitForLog("cluster: connected to redis at"));
        ports.push_back(options.port);
        metricsPorts.push_back(options.metricsPort);
    }
    const std::string exportOf = "/contentserver/export?workspace=";

    // The deadline is taken once both members are up, so a slow start does not shorten the load.
    const auto until = Clock::now() + 3s;
    std::mutex mutex;
    std::vector<std::string> wrong;  // what was asked, and the answer's status line
    std::atomic<int> answered{0};
    // Called from all the client threads. The count is atomic and only a wrong answer takes the
    // lock, so right answers do not wait for each other here.
    auto check = [&](bool right, const std::string& asked, const RawResponse& answer) {
        ++answered;
        if (right) return;
        std::lock_guard lock(mutex);
        wrong.push_back(asked + ": " + answer.statusLine);
    };
    std::vector<std::function<void()>> kinds;
    for (int client = 0; client < 2; ++client) {
        // client is captured by value because the loop variable is gone when the thread runs;
        // everything captured by reference lives until after the joins.
        kinds.emplace_back([&, client] {
            RawConnection connection(ports[client]);
            for (int i = 0; i < 2000 && Clock::now() < until; ++i) {
                const std::string target =
                    "/page/" + std::to_string(client) + "/" + std::to_string(i);
                connection.send("GET " + target + " HTTP/1.1\r\nHost: t\r\n\r\n");
                RawResponse answer = connection.read();
                check(answer.status == 200 && answer.body == "page " + target, target, answer);
            }
        });
    }
    kinds.emplace_back([&] {
        for (int i = 0; i < 2000 && Clock::now() < until; ++i) {
            const std::string workspace = i % 2 ? "a" : "b";
            const std::string encoding = i % 3 ? "Accept-Encoding: gzip\r\n" : "";
            // i % 4 / 2 gives members 0, 0, 1, 1 in turn, while i % 2 switches the workspace, so
            // each member is asked for both. Two in three requests accept gzip. The body is only
            // checked for being non-empty, since the version changes meanwhile.
            RawResponse answer = request(ports[i % 4 / 2], "GET", exportOf + workspace, encoding);
            check(answer.status == 200 && !answer.body.empty(), exportOf + workspace, answer);
        }
    });
    kinds.emplace_back([&] {
        for (int i = 0; i < 200 && Clock::now() < until; ++i) {
            const int port = ports[i % 2];
            const std::string tag = request(port, "HEAD", exportOf + "a").header("ETag");
            // With the tag just read, the request asks to be held for up to a second until the
            // export changes. A new version gives 200 and none in time gives 304, so both are
            // right.
            RawResponse answer = request(port, "GET", exportOf + "a",
                                         "If-None-Match: " + tag + "\r\nPrefer: wait=1\r\n");
            check(answer.status == 200 || answer.status == 304, "a wait", answer);
        }
    });
    kinds.emplace_back([&] {
        for (int i = 0; i < 200 && Clock::now() < until; ++i) {
            // The version is raised before the invalidations, so a download that they cause finds
            // at least this version.
            ++version;
            for (const char* workspace : {"a", "b"}) {
                const std::string target =
                    std::string("/contentserverproxy/cache?workspace=") + workspace;
                RawResponse answer =
                    request(ports[i % 2], "DELETE", target, "Authorization: secret-key\r\n");
                // 429: one is pending already (from the other member too), which brings it.
                check(answer.status == 200 || answer.status == 429, target, answer);
            }
            // With this pause at most 30 rounds fit into the three seconds, so the deadline ends
            // the loop and not the limit of 200.
            std::this_thread::sleep_for(100ms);
        }
    });
    kinds.emplace_back([&] {
        for (int i = 0; i < 2000 && Clock::now() < until; ++i) {
            for (const char* page : {"/status.json", "/metrics"}) {
                RawResponse answer = request(metricsPorts[i % 2], "GET", page);
                check(answer.status == 200, page, answer);
            }
        }
    });
    std::vector<std::thread> threads;
    for (auto& kind : kinds) threads.emplace_back(kind);
    // After the joins nothing else touches wrong or version, so both are read below without a
    // lock.
    for (auto& thread : threads) thread.join();

    EXPECT_THAT(wrong, IsEmpty()) << "of " << answered.load() << " answers";
    EXPECT_GT(receiver.requestCount(), 0u);
    const std::string last = "{\"version\":" + std::to_string(version.load()) + "}";
    for (auto& member : members) {
        // The last invalidation may still be at work, so each member is polled. No Accept-Encoding
        // is sent, which lets the body be compared as plain text.
        EXPECT_TRUE(waitUntil(
            [&] { return request(member->port(), "GET", exportOf + "a").body == last; }, 15s))
            << member->process().log();
    }
    // Both are signalled before either is waited for, so the members stop at the same time.
    for (auto& member : members) member->process().signal(SIGTERM);
    for (auto& member : members)
        EXPECT_EQ(member->process().wait(15s), 0) << member->process().log();
}

}  // namespace
