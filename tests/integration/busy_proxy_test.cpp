#include <gtest/gtest.h>
#include <signal.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "fake_server.hpp"
#include "http_client.hpp"
#include "proxy_under_test.hpp"

namespace {

using namespace testsupport;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// Everything the proxy does at once, on all its I/O threads and its blocking pool:
// pass-through, export reads in both encodings, waiters, invalidations that
// refresh and notify, and the status page and metrics read meanwhile. Each
// answer must still be the right one, and a stop must end it cleanly.
TEST(BusyProxy, EveryKindOfWorkAtOnceKeepsEachAnswerRight) {
    std::atomic<int> version{1};
    FakeServer cms([&](const RecordedRequest& request) {
        if (request.target.starts_with("/contentserver/export"))
            return FakeResponse::text(200, "{\"version\":" + std::to_string(version.load()) + "}",
                                      "Content-Type: application/json\r\n");
        return FakeResponse::text(200, "page " + request.target);
    });
    FakeServer receiver([](const RecordedRequest&) { return FakeResponse::text(200, "ok"); });
    ProxyUnderTest::Options options;
    options.upstream = cms.url();
    options.metricsPort = freePort();
    options.workerPauseMs = 20;
    options.channels = R"({"hook":[{"url":")" + receiver.url() + R"(/hook"}]})";
    options.callbacks = R"({"notifyOnUpdate":[{"workspace":"a","channel":"hook"},
                                              {"workspace":"b","channel":"hook"}]})";
    ProxyUnderTest proxy(options);
    ASSERT_TRUE(proxy.started()) << proxy.process().log();
    const int port = proxy.port();
    const std::string exportOf = "/contentserver/export?workspace=";

    const auto until = Clock::now() + 3s;
    std::atomic<int> wrong{0};
    std::atomic<int> answered{0};
    auto check = [&](bool right) {
        ++answered;
        if (!right) ++wrong;
    };
    std::vector<std::function<void()>> kinds;
    for (int client = 0; client < 2; ++client) {
        kinds.emplace_back([&, client] {
            RawConnection connection(port);
            for (int i = 0; i < 2000 && Clock::now() < until; ++i) {
                const std::string target =
                    "/page/" + std::to_string(client) + "/" + std::to_string(i);
                connection.send("GET " + target + " HTTP/1.1\r\nHost: t\r\n\r\n");
                RawResponse answer = connection.read();
                check(answer.status == 200 && answer.body == "page " + target);
            }
        });
    }
    kinds.emplace_back([&] {
        for (int i = 0; i < 2000 && Clock::now() < until; ++i) {
            const std::string workspace = i % 2 ? "a" : "b";
            const std::string encoding = i % 3 ? "Accept-Encoding: gzip\r\n" : "";
            RawResponse answer = request(port, "GET", exportOf + workspace, encoding);
            check(answer.status == 200 && !answer.body.empty());
        }
    });
    kinds.emplace_back([&] {
        for (int i = 0; i < 200 && Clock::now() < until; ++i) {
            const std::string tag = request(port, "HEAD", exportOf + "a").header("ETag");
            RawResponse answer = request(port, "GET", exportOf + "a",
                                         "If-None-Match: " + tag + "\r\nPrefer: wait=1\r\n");
            check(answer.status == 200 || answer.status == 304);
        }
    });
    kinds.emplace_back([&] {
        for (int i = 0; i < 200 && Clock::now() < until; ++i) {
            ++version;
            for (const char* workspace : {"a", "b"})
                check(request(port, "DELETE",
                              std::string("/contentserverproxy/cache?workspace=") + workspace,
                              "Authorization: secret-key\r\n")
                          .status == 200);
            std::this_thread::sleep_for(100ms);
        }
    });
    kinds.emplace_back([&] {
        for (int i = 0; i < 2000 && Clock::now() < until; ++i) {
            check(request(options.metricsPort, "GET", "/status.json").status == 200);
            check(request(options.metricsPort, "GET", "/metrics").status == 200);
        }
    });
    std::vector<std::thread> threads;
    for (auto& kind : kinds) threads.emplace_back(kind);
    for (auto& thread : threads) thread.join();

    EXPECT_EQ(wrong.load(), 0) << "of " << answered.load() << " answers";
    EXPECT_GT(receiver.requestCount(), 0u);
    const std::string last = "{\"version\":" + std::to_string(version.load()) + "}";
    EXPECT_TRUE(waitUntil([&] { return request(port, "GET", exportOf + "a").body == last; }, 10s))
        << proxy.process().log();
    proxy.process().signal(SIGTERM);
    EXPECT_EQ(proxy.process().wait(15s), 0) << proxy.process().log();
}

}  // namespace
