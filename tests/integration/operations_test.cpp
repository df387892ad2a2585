/*
 * Runs the proxy as a real process and checks what an operator relies on: metrics and health
 * answers, a failed start, and its reaction to signals. Most tests start it through Operated,
 * bring it into a known state with requests or open connections, send a signal and then compare
 * exit code, log and what the clients received. A signal goes out only after a log line, a request
 * count, a file or a pause shows that the state is reached. Exit code 0 stands for an orderly
 * stop, 1 for a failed start or a forced end.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>

#include <atomic>
#include <memory>
#include <regex>
#include <sstream>
#include <thread>

#include "fake_server.hpp"
#include "http_client.hpp"
#include "metrics_text.hpp"
#include "proxy_under_test.hpp"

namespace {

using namespace testsupport;
using namespace std::chrono_literals;
using ::testing::HasSubstr;

// Bundles a proxy with its metrics port. The constructor does not check that the start worked, so
// each test asserts started() before it goes on.
struct Operated {
    // Set before the constructor body runs, which passes it on to the proxy's options.
    int metricsPort = freePort();
    std::unique_ptr<ProxyUnderTest> proxy;

    Operated(const std::string& upstream, const std::string& shutdownTimeout = "30s") {
        ProxyUnderTest::Options options;
        options.upstream = upstream;
        options.metricsPort = metricsPort;
        // The fragment begins with a comma because it continues a list of JSON settings that is
        // already begun.
        options.proxySettings = R"(,"shutdownTimeout":")" + shutdownTimeout + "\"";
        proxy = std::make_unique<ProxyUnderTest>(options);
    }
};

// Sends a fixed set of requests and compares the counters with it exactly, so an added request to
// the proxy changes the expected numbers further down, including the grand total.
TEST(Operations, MetricsCountWhatHappens) {
    FakeServer upstream([](const RecordedRequest& r) {
        if (r.target.starts_with("/contentserver/export"))
            return FakeResponse::text(200, R"({"a":1})");
        return FakeResponse::text(r.target == "/missing" ? 404 : 200, "page");
    });
    Operated operated(upstream.url());
    ProxyUnderTest& proxy = *operated.proxy;
    ASSERT_TRUE(proxy.started()) << proxy.process().log();
    // Not ready yet, as no export has been fetched; the same path gives 200 after the requests
    // below. /healthz is ok from the start.
    EXPECT_EQ(request(operated.metricsPort, "GET", "/readyz").status, 503);
    EXPECT_EQ(request(operated.metricsPort, "GET", "/healthz").body, "ok\n");

    // Eight requests follow: three passed through, two exports, and three to the cache path that
    // end in 405, 401 and 200.
    request(proxy.port(), "GET", "/page");
    request(proxy.port(), "GET", "/page");
    request(proxy.port(), "GET", "/missing");
    request(proxy.port(), "GET", "/contentserver/export");
    request(proxy.port(), "GET", "/contentserver/export");
    request(proxy.port(), "GET", "/contentserverproxy/cache");
    request(proxy.port(), "DELETE", "/contentserverproxy/cache", "Authorization: nope\r\n");
    request(proxy.port(), "DELETE", "/contentserverproxy/cache?workspace=stage",
            "Authorization: secret-key\r\n");

    EXPECT_EQ(request(operated.metricsPort, "GET", "/readyz").status, 200);
    RawResponse metrics = request(operated.metricsPort, "GET", "/metrics");
    ASSERT_EQ(metrics.status, 200);
    EXPECT_THAT(metrics.header("Content-Type"), HasSubstr("text/plain; version=0.0.4"));
    const std::string& text = metrics.body;
    EXPECT_EQ(
        metricSample(text, R"(tolvrane_http_requests_total{answered_by="pass",status="200"})"), 2);
    EXPECT_EQ(
        metricSample(text, R"(tolvrane_http_requests_total{answered_by="pass",status="404"})"), 1);
    // The same export request is counted under two words: the first one, which had to fetch from
    // the upstream, and the second, answered from what was stored.
    EXPECT_EQ(
        metricSample(
            text, R"(tolvrane_http_requests_total{answered_by="export-first-fetch",status="200"})"),
        1);
    EXPECT_EQ(
        metricSample(text, R"(tolvrane_http_requests_total{answered_by="export",status="200"})"),
        1);
    EXPECT_EQ(metricSample(
                  text, R"(tolvrane_http_requests_total{answered_by="invalidation",status="405"})"),
              1);
    EXPECT_EQ(metricSample(text, R"(tolvrane_invalidations_total{status="405"})"), 1);
    EXPECT_EQ(metricSample(text, R"(tolvrane_invalidations_total{status="401"})"), 1);
    EXPECT_EQ(metricSample(text, R"(tolvrane_invalidations_total{status="200"})"), 1);
    EXPECT_EQ(metricSample(text, R"(tolvrane_export_answers_total)"), 2);
    EXPECT_EQ(metricSample(text, R"(tolvrane_export_first_fetches_total{outcome="ok"})"), 1);
    EXPECT_EQ(metricSample(text, R"(tolvrane_refreshes_total{outcome="changed"})"), 1);
    // A request without a workspace is stored as "live", and its body {"a":1} is 7 bytes long.
    EXPECT_EQ(metricSample(text, R"(tolvrane_export_size_bytes{workspace="live"})"), 7);
    // Three for /page twice and /missing once. The export fetch also went to the upstream but is
    // not in this count, or it would be at least 4.
    EXPECT_EQ(metricSample(text, R"(tolvrane_upstream_latency_seconds_count)"), 3);
    // "live" from the export requests and "stage" from the DELETE that names it.
    EXPECT_EQ(metricSample(text, R"(tolvrane_workspaces)"), 2);
    // A 404 from the upstream is an answer like any other, not an upstream error.
    EXPECT_EQ(metricSample(text, R"(tolvrane_upstream_errors_total)"), 0);

    // A HEAD is answered without the body, so the next answer on the connection is its own.
    for (const char* path : {"/metrics", "/healthz", "/readyz", "/status", "/status.json", "/x"}) {
        SCOPED_TRACE(path);
        RawConnection connection(operated.metricsPort);
        // Both requests go out in one write. Body bytes sent after the HEAD's headers would be
        // read as the start of the second answer and spoil the checks on it.
        connection.send(std::string("HEAD ") + path + " HTTP/1.1\r\nHost: m\r\n\r\n" +
                        "GET /healthz HTTP/1.1\r\nHost: m\r\n\r\n");
        RawResponse head = connection.read(true);
        EXPECT_NE(head.header("Content-Length"), "0");
        RawResponse next = connection.read();
        EXPECT_EQ(next.status, 200);
        EXPECT_EQ(next.body, "ok\n");
    }

    // Every answer of the proxy's listener counts, the proxy's own too, by the
    // access log's word for what answered it; the metrics listener's answers
    // above and below are no requests to the proxy.
    struct Own {
        std::string raw;
        int status;
        std::string series;
    };
    // These are answered by the proxy itself: a double slash, two Host headers, bytes that are no
    // HTTP, a Cookie of 1100 << 10 = 1,126,400 bytes, and a target of "*".
    const std::vector<Own> own = {
        {"GET //page HTTP/1.1\r\nHost: h\r\n\r\n", 301, R"(answered_by="redirect",status="301")"},
        {"GET /page HTTP/1.1\r\nHost: h\r\nHost: i\r\n\r\n", 400,
         R"(answered_by="local",status="400")"},
        {"\x01\x02 nonsense\r\n\r\n", 400, R"(answered_by="local",status="400")"},
        {"GET /page HTTP/1.1\r\nHost: h\r\nCookie: " + std::string(1100 << 10, 'c') + "\r\n\r\n",
         431, R"(answered_by="local",status="431")"},
        {"GET * HTTP/1.1\r\nHost: h\r\n\r\n", 400, R"(answered_by="local",status="400")"},
    };
    // Fetches the metrics anew at each call, so it can be polled. The fetch goes to the metrics
    // port and does not change the counters it reads.
    auto answered = [&](const std::string& series) {
        return metricSample(request(operated.metricsPort, "GET", "/metrics").body,
                            "tolvrane_http_requests_total{" + series + "}");
    };
    for (const Own& c : own) {
        SCOPED_TRACE(c.series);
        // A series that has not been counted yet must start from 0, whatever negative value the
        // lookup gives for it. Three entries share the local 400 series, so before is 0, 1 and 2
        // for them in turn.
        const double before = std::max(answered(c.series), 0.0);
        RawConnection connection(proxy.port());
        connection.send(c.raw);
        EXPECT_EQ(connection.read().status, c.status);
        // The client may have its answer a moment before the counter is raised, hence the short
        // wait.
        EXPECT_TRUE(waitUntil([&] { return answered(c.series) == before + 1; }, 2s))
            << answered(c.series);
    }
    // Nothing else: as many as the proxy answered above.
    double all = 0;
    std::istringstream lines(request(operated.metricsPort, "GET", "/metrics").body);
    for (std::string line; std::getline(lines, line);)
        if (line.starts_with("tolvrane_http_requests_total{"))
            all += std::stod(line.substr(line.rfind(' ') + 1));
    // The 8 requests at the top and the 5 raw ones make 13. A counted metrics request, or an
    // answer counted twice, would break the sum.
    EXPECT_EQ(all, 8.0 + static_cast<double>(own.size()));

    EXPECT_EQ(request(operated.metricsPort, "GET", "/other").status, 404);
    EXPECT_EQ(request(operated.metricsPort, "POST", "/metrics", "", "body").status, 400);
    // The metrics listener answers bytes that are no HTTP too, and then closes, as it cannot tell
    // where a next request would begin.
    RawConnection garbage(operated.metricsPort);
    garbage.send("\x01\x02 nonsense\r\n\r\n");
    EXPECT_EQ(garbage.read().status, 400);
    EXPECT_TRUE(garbage.closedByPeer());
}

// The fake server is there just to occupy the port. The proxy must end with code 1 and name the
// reason, not run on without metrics.
TEST(Operations, UnbindableMetricsAddressEndsStartup) {
    FakeServer taken([](const RecordedRequest&) { return FakeResponse::text(200, ""); });
    ProxyUnderTest::Options options;
    options.metricsPort = taken.port();
    ProxyUnderTest proxy(options);
    EXPECT_EQ(proxy.process().wait(), 1);
    EXPECT_THAT(proxy.process().log(), HasSubstr("bind: address already in use"));
}

// The kernel spreads connections over the event loops (one per core): a stop
// closes the idle ones and lets the busy ones finish, on every loop.
TEST(Operations, StopSignalLetsAnswersInFlightFinish) {
    // The answers wait for the stop, however long the requests took to arrive.
    std::atomic<bool> stopped{false};
    // Holds each answer until the test has seen the stop begin, at most about 10 seconds, and then
    // 100 ms more, so the answers come while the proxy is already draining. The flag is declared
    // before the server, so it outlives the handlers that read it.
    FakeServer upstream([&stopped](const RecordedRequest&) {
        for (int i = 0; i < 1000 && !stopped; ++i) std::this_thread::sleep_for(10ms);
        std::this_thread::sleep_for(100ms);
        return FakeResponse::text(200, "finished");
    });
    Operated operated(upstream.url());
    ProxyUnderTest& proxy = *operated.proxy;
    ASSERT_TRUE(proxy.started());
    constexpr int kEach = 64;  // enough that every loop of a machine gets some
    std::vector<std::unique_ptr<RawConnection>> idle, busy;
    for (int i = 0; i < kEach; ++i) {
        idle.push_back(std::make_unique<RawConnection>(proxy.port()));
        busy.push_back(std::make_unique<RawConnection>(proxy.port()));
        busy.back()->send("GET /slow/" + std::to_string(i) + " HTTP/1.1\r\nHost: h\r\n\r\n");
    }
    // The signal may go only when the upstream has all 64 requests; one still on its way would not
    // count as in flight.
    ASSERT_TRUE(waitUntil([&] { return upstream.requestCount() == kEach; }, 5s));
    proxy.process().signal(SIGTERM);
    ASSERT_TRUE(proxy.process().waitForLog("received SIGTERM: no new connections"));
    // Set after the log line, so no answer can be finished before the stop has begun.
    stopped = true;
    for (auto& client : busy) {
        RawResponse answer = client->read();
        EXPECT_EQ(answer.body, "finished");
        // While draining, the proxy announces that it closes the connection, which tells a client
        // not to send its next request there.
        EXPECT_EQ(answer.header("Connection"), "close");
    }
    for (auto& client : idle) EXPECT_TRUE(client->closedByPeer());
    EXPECT_EQ(proxy.process().wait(), 0);
    EXPECT_THAT(proxy.process().log(), HasSubstr("received SIGTERM: no new connections"));
    EXPECT_THAT(proxy.process().log(), HasSubstr("all answers finished: exiting"));
}

// The stop closes the listeners while their accept loops take connection after
// connection on the other I/O threads (ThreadSanitizer's build sees any race of the two).
// Nothing in flight, so nothing to wait for: the stop ends the process at
// once, kept-alive clients, pooled upstream connections, workers and all. The
// bound is one on a hang, far above the few milliseconds it takes.
TEST(Operations, AnIdleInstanceStopsAtOnce) {
    FakeServer upstream([](const RecordedRequest&) { return FakeResponse::text(200, "ok"); });
    Operated operated(upstream.url());
    ProxyUnderTest& proxy = *operated.proxy;
    ASSERT_TRUE(proxy.started());
    // One kept-alive client fetches an export and a passed-through page, so the process has a
    // stored export and has used its upstream before the stop.
    RawConnection kept(proxy.port());
    kept.send("GET /contentserver/export HTTP/1.1\r\nHost: h\r\n\r\n");
    EXPECT_EQ(kept.read().status, 200);
    kept.send("GET /page HTTP/1.1\r\nHost: h\r\n\r\n");
    EXPECT_EQ(kept.read().status, 200);
    std::this_thread::sleep_for(1500ms);  // long enough for every writer to fall asleep
    const auto signalled = std::chrono::steady_clock::now();
    proxy.process().signal(SIGTERM);
    // The shutdown timeout is 30 seconds here, so a stop that waited for idle connections until
    // then would miss this 1 second.
    EXPECT_EQ(proxy.process().wait(1s), 0) << proxy.process().log();
    const auto took = std::chrono::steady_clock::now() - signalled;
    // Dividing one duration by another gives a plain number, here whole milliseconds, which goes
    // into the test report.
    RecordProperty("stop_ms", static_cast<int>(took / 1ms));
    EXPECT_THAT(proxy.process().log(), HasSubstr("all answers finished: exiting"));
}

// Each round needs a new proxy, as the signal ends the process; the upstream serves all three.
TEST(Operations, StopSignalWhileClientsKeepConnectingEndsCleanly) {
    FakeServer upstream([](const RecordedRequest&) { return FakeResponse::text(200, "ok"); });
    for (int round = 0; round < 3; ++round) {
        SCOPED_TRACE(round);
        Operated operated(upstream.url());
        ProxyUnderTest& proxy = *operated.proxy;
        ASSERT_TRUE(proxy.started());
        std::atomic<bool> stop{false};
        std::vector<std::thread> clients;
        for (int c = 0; c < 4; ++c) {
            // The threads go on connecting while the proxy stops and after it is gone, when
            // connections are refused. The flag is raised only after the process has ended.
            clients.emplace_back([&] {
                for (int i = 0; i < 5000 && !stop; ++i) RawConnection(proxy.port()).close();
            });
        }
        std::this_thread::sleep_for(200ms);
        proxy.process().signal(SIGTERM);
        // An EXPECT and not an ASSERT: leaving the test here would destroy threads that are not
        // joined, which ends the whole test program.
        EXPECT_EQ(proxy.process().wait(), 0) << proxy.process().log();
        stop = true;
        for (auto& client : clients) client.join();
    }
}

// The first export is stored in full, then a refresh gets stuck halfway. Stopping in that state
// must remove the partial file and keep the stored export.
TEST(Operations, StopSignalDuringARefreshLeavesTheOldExport) {
    std::atomic<bool> stall{false};
    FakeServer upstream([&](const RecordedRequest&) {
        if (!stall) return FakeResponse::text(200, R"({"old":true})");
        FakeResponse half;
        // Promises 100000 bytes and sends 5000, so the download cannot complete.
        half.raw = "HTTP/1.1 200 OK\r\nContent-Length: 100000\r\n\r\n" + std::string(5000, 'n');
        return half;
    });
    // A timeout of 1 second, since the stuck refresh would not finish by itself and the stop
    // should not wait the default 30 seconds.
    Operated operated(upstream.url(), "1s");
    ProxyUnderTest& proxy = *operated.proxy;
    ASSERT_TRUE(proxy.started());
    ASSERT_EQ(request(proxy.port(), "GET", "/contentserver/export").status, 200);
    stall = true;
    std::this_thread::sleep_for(300ms);
    request(proxy.port(), "DELETE", "/contentserverproxy/cache", "Authorization: secret-key\r\n");
    // The new content is written to a file beside the export first. Its presence shows that the
    // refresh is under way when the signal goes out; the loop gives it about 3 seconds.
    std::string download = proxy.exportFile("live").string() + ".download";
    for (int i = 0; i < 300 && !std::filesystem::exists(download); ++i)
        std::this_thread::sleep_for(10ms);
    ASSERT_TRUE(std::filesystem::exists(download));
    proxy.process().signal(SIGTERM);
    EXPECT_EQ(proxy.process().wait(), 0);
    EXPECT_FALSE(std::filesystem::exists(download));
    EXPECT_EQ(readFile(proxy.exportFile("live")), R"({"old":true})");
}

TEST(Operations, SecondSignalEndsAtOnceAndHangupReloads) {
    FakeServer upstream([](const RecordedRequest&) {
        FakeResponse slow = FakeResponse::text(200, "late");
        slow.delayMs = 5000;
        return slow;
    });
    Operated operated(upstream.url());
    ProxyUnderTest& proxy = *operated.proxy;
    ASSERT_TRUE(proxy.started());
    proxy.process().signal(SIGHUP);
    ASSERT_TRUE(proxy.process().waitForLog("reloaded the configuration from"));
    // Shows that the proxy still serves after the reload. The path is answered by the proxy
    // itself, so the 5 second delay of the upstream plays no part.
    EXPECT_EQ(request(proxy.port(), "GET", "/contentserverproxy/cache").status, 405);
    RawConnection busy(proxy.port());
    busy.send("GET /slow HTTP/1.1\r\nHost: h\r\n\r\n");
    for (int i = 0; i < 200 && upstream.requestCount() == 0; ++i) std::this_thread::sleep_for(10ms);
    proxy.process().signal(SIGINT);
    // The second SIGINT waits until the first has been handled: two pending signals of the same
    // kind would merge into one.
    ASSERT_TRUE(proxy.process().waitForLog("received SIGINT: no new connections"));
    proxy.process().signal(SIGINT);
    // Code 1 and a bound of 2 seconds, well below the 5 seconds of the answer in flight, show that
    // it was abandoned.
    EXPECT_EQ(proxy.process().wait(2s), 1);
    EXPECT_THAT(proxy.process().log(), HasSubstr("received SIGINT again: exiting at once"));
}

// systemctl reload or a log rotation may come in the first moments after a
// start, before the loops run: the process lives on, and a reload asked for
// then still happens. The signal goes the moment the start line is written,
// as the handlers are being installed (a signal before main, while the
// sanitizers' runtime starts, would end any program).
TEST(Operations, ReloadOrReopenRightAfterTheStartIsTakenNotFatal) {
    FakeServer upstream([](const RecordedRequest&) { return FakeResponse::text(200, "ok"); });
    for (int sig : {SIGHUP, SIGUSR1}) {
        for (int round = 0; round < 3; ++round) {
            SCOPED_TRACE(std::string(strsignal(sig)) + ", round " + std::to_string(round));
            TempDir dir;
            const int port = freePort();
            std::filesystem::create_directories(dir / "cache");
            dir.write("config.json", R"({"proxy":{"address":"127.0.0.1:)" + std::to_string(port) +
                                         R"("},"kest":{"host":")" + upstream.url() +
                                         R"("},"cache":{"directory":")" + (dir / "cache").string() +
                                         R"("},"channels":{}})");
            auto env = baseEnvironment();
            env["API_KEY"] = "secret-key";
            // Started directly from a hand-written configuration, so the test can watch the log
            // from the first moment and signal before the proxy is known to accept connections.
            Process process(tolvraneBinary(), {}, env, dir.path());
            // Polls every 100 microseconds to keep the gap between the start line and the signal
            // small; 100,000 rounds last at least 10 seconds.
            for (int i = 0;
                 i < 100'000 && process.logSoFar().find("start proxy on") == std::string::npos; ++i)
                std::this_thread::sleep_for(100us);
            process.signal(sig);
            ASSERT_TRUE(process.waitForLog("start proxy on")) << process.log();
            // The signal may arrive before the port is open, so connecting is tried until it
            // works.
            ASSERT_TRUE(waitUntil([&] { return RawConnection(port).connected(); }, 5s))
                << process.log();
            // A reload leaves a line to check. For SIGUSR1 the proof is that the process still
            // serves and later stops with code 0.
            if (sig == SIGHUP) {
                EXPECT_TRUE(process.waitForLog("reloaded the configuration from")) << process.log();
            }
            EXPECT_EQ(request(port, "GET", "/page").body, "ok");
            process.signal(SIGTERM);
            EXPECT_EQ(process.wait(), 0) << process.log();
        }
    }
}

// SIGQUIT stops as SIGTERM does: the answer under way is given, then the process ends.
TEST(Operations, QuitSignalDrainsLikeTheStopSignal) {
    FakeServer upstream([](const RecordedRequest&) {
        FakeResponse slow = FakeResponse::text(200, "finished");
        slow.delayMs = 500;
        return slow;
    });
    Operated operated(upstream.url());
    ProxyUnderTest& proxy = *operated.proxy;
    ASSERT_TRUE(proxy.started());
    RawConnection busy(proxy.port());
    busy.send("GET /slow HTTP/1.1\r\nHost: h\r\n\r\n");
    // The request must have reached the upstream before the signal, or there would be no answer
    // under way to drain.
    ASSERT_TRUE(waitUntil([&] { return upstream.requestCount() == 1; }, 5s));
    proxy.process().signal(SIGQUIT);
    ASSERT_TRUE(proxy.process().waitForLog("received SIGQUIT: no new connections"))
        << proxy.process().log();
    EXPECT_EQ(busy.read().body, "finished");
    // By default SIGQUIT kills a process, so code 0 shows that the proxy handled it.
    EXPECT_EQ(proxy.process().wait(), 0) << proxy.process().log();
    EXPECT_THAT(proxy.process().log(), HasSubstr("all answers finished: exiting"));
}

}  // namespace
