/*
 * Drives a running proxy over HTTP against a fake upstream and checks how exports are fetched,
 * kept in one file per workspace, served and refreshed. An export request downloads when its
 * workspace has nothing stored yet; after that, a DELETE on the cache path queues a refresh, which
 * the workspace's worker carries out with a pause between rounds. The DELETE is answered without
 * waiting for the refresh, so the tests follow it through log lines, file contents and the number
 * of upstream requests. Many sleeps are chosen to fit the worker pause given to optionsFor, so a
 * change to one means checking the other.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <atomic>
#include <future>
#include <regex>
#include <set>
#include <thread>

#include "fake_server.hpp"
#include "http_client.hpp"
#include "proxy_under_test.hpp"

namespace {

using namespace testsupport;
using namespace std::chrono_literals;
using ::testing::HasSubstr;
using ::testing::Not;

// An upstream whose export changes when the test says so.
struct ExportUpstream {
    // Guards the three fields below, so an answer never combines the body of one set() with the
    // status of another.
    std::mutex mutex;
    std::string body = R"({"version":1})";
    int status = 200;
    int delayMs = 0;

    FakeServer::Handler handler() {
        // The handler keeps a pointer to this object, which therefore has to outlive the server.
        // The tests declare it before the FakeServer, so it is destroyed after it.
        return [this](const RecordedRequest&) {
            std::lock_guard lock(mutex);
            FakeResponse out = FakeResponse::text(status, status == 200 ? body : "");
            // The delay is handed on with the answer and not slept here, so the lock is not held
            // for its length and set() stays free to run.
            out.delayMs = delayMs;
            return out;
        };
    }
    // Arguments left out fall back to 200 and no delay: set("x") after a delayed 503 makes the
    // upstream succeed at once again.
    void set(std::string b, int s = 200, int d = 0) {
        std::lock_guard lock(mutex);
        body = std::move(b);
        status = s;
        delayMs = d;
    }
};

ProxyUnderTest::Options optionsFor(FakeServer& upstream, int pauseMs = 200) {
    ProxyUnderTest::Options options;
    options.upstream = upstream.url();
    options.workerPauseMs = pauseMs;
    return options;
}

// The query brings its own "?". Anything in extra must be whole header lines ending in \r\n,
// because the last \r\n added here closes the head.
std::string invalidation(const std::string& query = "", const std::string& key = "secret-key",
                         const std::string& extra = "") {
    return "DELETE /contentserverproxy/cache" + query +
           " HTTP/1.1\r\nHost: h\r\nAuthorization: " + key + "\r\n" + extra + "\r\n";
}

// Opens a new connection for each call and hands back the status alone, which for an invalidation
// tells whether it was queued and not how its refresh ended.
int send(int port, const std::string& raw) {
    RawConnection connection(port);
    connection.send(raw);
    return connection.read().status;
}

TEST(ExportCache, FirstFetchThenServedFromTheFile) {
    ExportUpstream cms;
    FakeServer upstream(cms.handler());
    ProxyUnderTest proxy(optionsFor(upstream));
    ASSERT_TRUE(proxy.started());

    RawResponse first =
        request(proxy.port(), "GET", "/contentserver/export?workspace=stage", "X-User: ann\r\n");
    ASSERT_EQ(first.status, 200) << proxy.process().log();
    EXPECT_EQ(first.body, R"({"version":1})");
    ASSERT_EQ(upstream.requestCount(), 1u);
    EXPECT_EQ(upstream.requests()[0].target, "/contentserver/export?workspace=stage");
    EXPECT_EQ(readFile(proxy.exportFile("stage")), R"({"version":1})");
    EXPECT_THAT(
        first.raw,
        ::testing::ContainsRegex(
            "HTTP/1.1 200 OK\r\nContent-Type: application/json; charset=utf-8\r\n"
            "Last-Modified: [A-Z][a-z]{2}, [0-9]{2} [A-Z][a-z]{2} [0-9]{4} [0-9:]{8} GMT\r\n"
            "Cache-Control: no-cache, no-store, must-revalidate\r\nPragma: no-cache\r\n"
            "Expires: 0\r\n"));
    EXPECT_EQ(first.header("Content-Length"), "13");

    // Served from the file whatever the CMS has now; a GET or HEAD that has
    // this version already gets its 304.
    cms.set(R"({"version":2})");
    // The date sent is the one the proxy gave for this very file, so GET and HEAD need no body.
    // POST ignores the condition and gets the stored version 1, although the upstream now has
    // version 2.
    for (const char* method : {"GET", "POST", "HEAD"}) {
        RawResponse again = request(proxy.port(), method, "/contentserver/export?workspace=stage",
                                    "If-Modified-Since: " + first.header("Last-Modified") + "\r\n");
        const bool post = std::string(method) == "POST";
        EXPECT_EQ(again.status, post ? 200 : 304) << method;
        if (post) {
            EXPECT_EQ(again.body, R"({"version":1})");
        }
    }
    // Still the one download from the first request: none of the three later ones went to the
    // upstream.
    EXPECT_EQ(upstream.requestCount(), 1u);
    std::string log = proxy.process().log();
    EXPECT_THAT(log, HasSubstr("/contentserver/export?workspace=stage\tserve cached kest content "
                               "server export request\n"));
    EXPECT_THAT(log,
                HasSubstr("cached contentserver export: not yet cached for workspace stage\n"));
    EXPECT_THAT(log, HasSubstr("caching new kest contentserver export for workspace stage\n"));
    // The old sum is empty because the workspace had no export before this fetch.
    EXPECT_THAT(log, HasSubstr("md5 new: '77efb8e3fa276d4674932392a66555e4', md5 old: ''\n"));
    EXPECT_THAT(log, HasSubstr("cached new contentserver export from kest for workspace stage\n"));
    EXPECT_THAT(log, HasSubstr("cached contentserver export: stream file start\n"));
    EXPECT_THAT(log, HasSubstr("cached contentserver export: stream file done\n"));
}

TEST(ExportCache, FailedFirstFetchesAnswer500AndLeaveNoFile) {
    ExportUpstream cms;
    cms.set("", 404);
    FakeServer upstream(cms.handler());
    ProxyUnderTest proxy(optionsFor(upstream));
    ASSERT_TRUE(proxy.started());
    RawResponse response = request(proxy.port(), "GET", "/contentserver/export");
    EXPECT_EQ(response.status, 500);
    EXPECT_EQ(response.body, "");
    // Nor its download: made-up names must not leave a file each.
    EXPECT_TRUE(std::filesystem::is_empty(proxy.cacheDir()));
    EXPECT_TRUE(proxy.process().waitForLog(
        "unexpected status code from site contentserver export 404 404 Status\n\n"))
        << proxy.process().log();
    EXPECT_THAT(proxy.process().log(), HasSubstr("500\t/contentserver/export\tcached contentserver "
                                                 "export: unable to load export from kest\n"));
    // The next request tries again.
    cms.set(R"({"ok":true})");
    // The failure was not remembered: with nothing stored, the same request downloads again and
    // now succeeds.
    EXPECT_EQ(request(proxy.port(), "GET", "/contentserver/export").body, R"({"ok":true})");
}

TEST(ExportCache, AnExportThatCannotBeReadAnswers500) {
    ExportUpstream cms;
    FakeServer upstream(cms.handler());
    ProxyUnderTest proxy(optionsFor(upstream));
    ASSERT_TRUE(proxy.started());
    // A directory at the export's path counts as present, so no download starts and the upstream
    // count stays 0; the failure comes only when the proxy reads it.
    std::filesystem::create_directories(proxy.exportFile("odd"));  // exists, but is no file
    RawResponse response = request(proxy.port(), "GET", "/contentserver/export?workspace=odd");
    EXPECT_EQ(response.status, 500);
    EXPECT_EQ(response.body, "");
    EXPECT_EQ(upstream.requestCount(), 0u);
    EXPECT_TRUE(
        proxy.process().waitForLog("500\t/contentserver/export?workspace=odd\tcached contentserver "
                                   "export: read file failed\n"));
}

TEST(ExportCache, WorkspaceNamesReachTheUpstreamEscapedAndUnsafeOnesAreRefused) {
    ExportUpstream cms;
    FakeServer upstream(cms.handler());
    ProxyUnderTest proxy(optionsFor(upstream));
    ASSERT_TRUE(proxy.started());
    // The name decodes to "a b&c", which names the file. The upstream gets it escaped again, or
    // the & would start a second parameter.
    EXPECT_EQ(request(proxy.port(), "GET", "/contentserver/export?workspace=a+b%26c").status, 200);
    EXPECT_EQ(upstream.requests().back().target, "/contentserver/export?workspace=a+b%26c");
    EXPECT_TRUE(std::filesystem::exists(proxy.exportFile("a b&c")));

    size_t before = upstream.requestCount();
    // These decode to "../../etc", to a name with a zero byte in the middle and to "/". Each is
    // tried as an export and as an invalidation, and the unchanged count shows that none led to a
    // download.
    for (const char* query : {"?workspace=..%2F..%2Fetc", "?workspace=a%00b", "?workspace=%2F"}) {
        EXPECT_EQ(request(proxy.port(), "GET", std::string("/contentserver/export") + query).status,
                  400);
        EXPECT_EQ(send(proxy.port(), invalidation(query)), 400);
    }
    EXPECT_EQ(upstream.requestCount(), before);
    EXPECT_THAT(proxy.process().log(),
                HasSubstr("400\t/contentserver/export?workspace=..%2F..%2Fetc\t"));
}

TEST(ExportCache, CoalescedFirstFetches) {
    ExportUpstream cms;
    // The 1.5 s hold the first download open while the other requests arrive. With a fast
    // upstream, late ones would find the file already there and prove nothing about sharing.
    cms.set(R"({"shared":1})", 200, 1500);
    FakeServer upstream(cms.handler());
    ProxyUnderTest proxy(optionsFor(upstream));
    ASSERT_TRUE(proxy.started());
    // The second round uses a new workspace, so no stored file can hide the failure: the
    // upstream's 503 must reach all 20 waiting requests as a 500.
    for (int status : {200, 500}) {
        std::string workspace = "w" + std::to_string(status);
        if (status == 500) cms.set("", 503, 1500);
        std::vector<std::future<RawResponse>> answers;
        for (int i = 0; i < 20; ++i) {
            // The async policy gives each request its own thread; the default could put them off
            // until get() and run them one by one. Capturing workspace by reference is fine
            // because every future is read before the round ends.
            answers.push_back(std::async(std::launch::async, [&] {
                return request(proxy.port(), "GET", "/contentserver/export?workspace=" + workspace);
            }));
        }
        for (auto& answer : answers)
            EXPECT_EQ(answer.get().status, status) << proxy.process().log();
    }
    // One download per workspace, not one per request.
    EXPECT_EQ(upstream.requestCount(), 2u);
}

TEST(Invalidation, RefusalsAndQueueing) {
    ExportUpstream cms;
    FakeServer upstream(cms.handler());
    ProxyUnderTest proxy(optionsFor(upstream, 1500));
    ASSERT_TRUE(proxy.started());
    RawConnection get(proxy.port());
    // The key is right here, so the 405 can only come from the method.
    get.send(
        "GET /contentserverproxy/cache HTTP/1.1\r\nHost: h\r\nAuthorization: secret-key\r\n\r\n");
    RawResponse refused = get.read();
    EXPECT_EQ(refused.status, 405);
    EXPECT_EQ(refused.header("Content-Type"), "text/plain; charset=utf-8");
    EXPECT_EQ(refused.header("Content-Length"), "0");
    EXPECT_TRUE(refused.hasHeader("Date"));
    // The header must equal the key exactly: a "Bearer " prefix, a key one letter short and a
    // missing header are all refused.
    EXPECT_EQ(send(proxy.port(), invalidation("", "Bearer secret-key")), 401);
    EXPECT_EQ(send(proxy.port(), invalidation("", "secret-ke")), 401);
    EXPECT_EQ(send(proxy.port(), "DELETE /contentserverproxy/cache HTTP/1.1\r\nHost: h\r\n\r\n"),
              401);

    // The live worker waits on its queue: the first send goes straight to it.
    ASSERT_TRUE(proxy.process().waitForLog("start proxy on"));
    // Longer than the 1.5 s pause, with which a worker begins; a shorter sleep would leave the
    // first request in the queue and the second would get 429.
    std::this_thread::sleep_for(1700ms);
    // No query means workspace live, so these three share one queue: the worker takes the first,
    // the second fills the only place and the third is turned away.
    EXPECT_EQ(send(proxy.port(), invalidation()), 200);
    EXPECT_EQ(send(proxy.port(), invalidation("?workspace=live")), 200);
    EXPECT_EQ(send(proxy.port(), invalidation()), 429);
    // A new workspace's worker pauses first, so one request waits and the rest are turned away.
    EXPECT_EQ(send(proxy.port(), invalidation("?workspace=stage", "secret-key", "X-User: ann\r\n")),
              200);
    // A different user gets no place of its own, since the limit is per workspace.
    EXPECT_EQ(send(proxy.port(), invalidation("?workspace=stage", "secret-key", "X-User: bob\r\n")),
              429);

    // Three of the five requests were accepted, two for live and one for stage, and each ends in a
    // processed line.
    ASSERT_TRUE(proxy.process().waitForLog("processed cache invalidation request", 15s, 3));
    std::string log = proxy.process().log();
    EXPECT_THAT(log, HasSubstr("405\t/contentserverproxy/cache\tcached contentserver export: "
                               "invalidate cache failed - method not allowed\n"));
    EXPECT_THAT(log, HasSubstr("401\t/contentserverproxy/cache\tcached contentserver export: "
                               "invalidate cache failed - authorization required\n"));
    EXPECT_THAT(log, HasSubstr("/contentserverproxy/cache\tcache invalidation request\n"));
    EXPECT_THAT(log, HasSubstr("added cache invalidation request to queue for workspace live\n"));
    EXPECT_THAT(log, HasSubstr("ignored cache invalidation request due to pending invalidation "
                               "requests for workspace live\n"));
    EXPECT_THAT(
        log,
        ::testing::ContainsRegex(
            "processed cache invalidation request, which has been added at "
            "[0-9]{4}-[0-9]{2}-[0-9]{2}T[0-9]{2}:[0-9]{2}:[0-9]{2}(Z|[+-][0-9]{2}:[0-9]{2}) in "
            "[0-9]+\\.[0-9]{2}s for workspace stage\n"));
    // Nobody asked for the stage export in this test, so the invalidation alone created the file.
    EXPECT_EQ(readFile(proxy.exportFile("stage")), R"({"version":1})");
}

// The figure of the last "processed" line of the workspace, in seconds.
double processedFigure(const std::string& log, const std::string& workspace) {
    // The pattern allows a minus sign so that a negative figure is read and fails the check, and
    // is not passed over.
    static const std::regex line(
        "processed cache invalidation request, which has been added at \\S+ in (-?[0-9.]+)s for "
        "workspace (\\S+)\n");
    // Returned when no line fits; it lies below any lower bound used here, so a missing line fails
    // the test too.
    double figure = -1000;
    for (auto it = std::sregex_iterator(log.begin(), log.end(), line); it != std::sregex_iterator();
         ++it) {
        if ((*it)[2] == workspace) figure = std::stod((*it)[1]);
    }
    return figure;
}

// The figure runs from the request to the end of its refresh: a request the
// waiting worker takes at once costs the refresh only, one that comes while the
// worker pauses the rest of the pause as well. Never less than none, never
// more than the requester saw.
TEST(Invalidation, TheProcessedFigureRunsFromTheRequestToTheRefreshsEnd) {
    ExportUpstream cms;
    FakeServer upstream(cms.handler());
    ProxyUnderTest proxy(optionsFor(upstream, 1500));
    ASSERT_TRUE(proxy.started());
    ASSERT_TRUE(proxy.process().waitForLog("start proxy on"));
    std::this_thread::sleep_for(1800ms);  // the live worker waits on its queue
    struct Case {
        const char* what;
        double atLeast;  // seconds
    };
    // The second request goes out right after the first one's processed line, when nearly all of
    // the 1.5 s pause is still ahead. Asking for 1.0 leaves half a second for delays in seeing
    // that line and sending.
    const Case cases[] = {{"taken at once by the waiting worker", 0.0},
                          {"sent while the worker pauses after the refresh before", 1.0}};
    int processed = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const auto sent = std::chrono::steady_clock::now();
        ASSERT_EQ(send(proxy.port(), invalidation()), 200);
        // Waits for one processed line more in each round; a fixed count of 1 would let the second
        // case pass on the first one's line.
        ASSERT_TRUE(
            proxy.process().waitForLog("processed cache invalidation request", 10s, ++processed))
            << proxy.process().log();
        const double seen =
            std::chrono::duration<double>(std::chrono::steady_clock::now() - sent).count();
        const double figure = processedFigure(proxy.process().log(), "live");
        EXPECT_GE(figure, c.atLeast) << proxy.process().log();
        // The log gives the figure with two decimals, so rounding can lift it above the measured
        // time: 1.496 s is printed as 1.50.
        EXPECT_LE(figure, seen + 0.01);
    }
}

TEST(Invalidation, RefreshOutcomes) {
    ExportUpstream cms;
    FakeServer upstream(cms.handler());
    ProxyUnderTest proxy(optionsFor(upstream, 100));
    ASSERT_TRUE(proxy.started());
    ASSERT_EQ(request(proxy.port(), "GET", "/contentserver/export").status, 200);
    struct stat before {};
    ::stat(proxy.exportFile("live").c_str(), &before);
    std::this_thread::sleep_for(1100ms);  // so a renewed modification time differs

    // The same bytes again: no notification, but a new modification time.
    ASSERT_EQ(send(proxy.port(), invalidation()), 200);
    ASSERT_TRUE(proxy.process().waitForLog("processed cache invalidation request", 10s, 1));
    EXPECT_THAT(proxy.process().log(),
                HasSubstr("skipping 'updated' notifications since nothing changed\n"));
    struct stat after {};
    ::stat(proxy.exportFile("live").c_str(), &after);
    // st_mtime counts whole seconds, which is why the sleep above is longer than one: a file
    // written at 10.3 and again at 11.4 goes from 10 to 11.
    EXPECT_GT(after.st_mtime, before.st_mtime);

    // A failing upstream keeps the old export and leaves the download file behind.
    cms.set("", 500);
    // Accepted although its refresh will fail: the 200 only says that the request was queued.
    ASSERT_EQ(send(proxy.port(), invalidation()), 200);
    ASSERT_TRUE(proxy.process().waitForLog(
        "unexpected status code from site contentserver export 500 500 Status\n"));
    EXPECT_EQ(readFile(proxy.exportFile("live")), R"({"version":1})");
    EXPECT_TRUE(std::filesystem::exists(proxy.exportFile("live").string() + ".download"));
    EXPECT_EQ(request(proxy.port(), "GET", "/contentserver/export").body, R"({"version":1})");

    // The worker goes on with later requests.
    cms.set(R"({"version":3})");
    std::this_thread::sleep_for(300ms);
    ASSERT_EQ(send(proxy.port(), invalidation()), 200);
    // Counts the unchanged refresh and this one; the failed refresh between them is not expected
    // to add a processed line.
    ASSERT_TRUE(proxy.process().waitForLog("processed cache invalidation request", 10s, 2));
    EXPECT_EQ(request(proxy.port(), "GET", "/contentserver/export").body, R"({"version":3})");

    // A missing cache directory fails every refresh at the download file.
    std::filesystem::remove_all(proxy.cacheDir());
    std::this_thread::sleep_for(300ms);
    ASSERT_EQ(send(proxy.port(), invalidation()), 200);
    EXPECT_TRUE(proxy.process().waitForLog(": no such file or directory\n"));
    // A first fetch needs the same directory for its download, so a workspace with nothing stored
    // gets a 500.
    EXPECT_EQ(request(proxy.port(), "GET", "/contentserver/export?workspace=new").status, 500);
}

TEST(Invalidation, TheRealPauseComesBeforeTheFirstRefresh) {
    ExportUpstream cms;
    FakeServer upstream(cms.handler());
    ProxyUnderTest proxy(optionsFor(upstream, 5000));
    ASSERT_TRUE(proxy.started());
    auto asked = std::chrono::steady_clock::now();
    ASSERT_EQ(send(proxy.port(), invalidation("?workspace=stage")), 200);
    ASSERT_TRUE(proxy.process().waitForLog(
        "caching new kest contentserver export for workspace stage", 15s))
        << proxy.process().log();
    // The clock started before the request was sent, so the time covers the whole 5 s pause; the
    // missing 100 ms are slack.
    EXPECT_GE(std::chrono::steady_clock::now() - asked, 4900ms);
}

TEST(Invalidation, BurstYieldsOneRefreshPerPause) {
    ExportUpstream cms;
    cms.set(R"({"v":1})", 200, 3000);  // a slow refresh keeps the worker busy during the burst
    FakeServer upstream(cms.handler());
    ProxyUnderTest proxy(optionsFor(upstream, 2000));
    ASSERT_TRUE(proxy.started());
    std::this_thread::sleep_for(2300ms);  // the live worker is now waiting
    std::atomic<int> ok{0}, busy{0}, other{0};
    std::vector<std::thread> clients;
    // Of the 20 x 50 = 1000 requests, the waiting worker takes one and the queue holds one, which
    // leaves 998 turned away. The burst has to end within about 5 s, the 3 s refresh and the 2 s
    // pause, because the place in the queue is free again after that.
    for (int t = 0; t < 20; ++t) {
        clients.emplace_back([&] {
            for (int i = 0; i < 50; ++i) {
                // The conditional below chooses one of the three counters itself, not a copy, so
                // the increment lands on the shared atomic.
                int status = send(proxy.port(), invalidation());
                (status == 200 ? ok : status == 429 ? busy : other)++;
            }
        });
    }
    for (auto& c : clients) c.join();
    EXPECT_EQ(ok.load(), 2);
    EXPECT_EQ(busy.load(), 998);
    EXPECT_EQ(other.load(), 0);
    ASSERT_TRUE(proxy.process().waitForLog("processed cache invalidation request", 30s, 2));
    // Longer than the pause, so a third refresh wrongly left in the queue would have reached the
    // upstream before the count is checked.
    std::this_thread::sleep_for(2500ms);
    EXPECT_EQ(upstream.requestCount(), 2u);
}

TEST(ExportCache, ReadersAlwaysGetOneWholeVersion) {
    // Each version is 2 MiB of a single digit, so a body pieced together from both equals neither.
    const std::string v1(2 << 20, '1'), v2(2 << 20, '2');
    std::atomic<int> flip{0};
    // Downloads alternate, starting with v1, so each successful refresh really replaces the
    // content.
    FakeServer upstream(
        [&](const RecordedRequest&) { return FakeResponse::text(200, flip++ % 2 ? v2 : v1); });
    ProxyUnderTest proxy(optionsFor(upstream, 50));
    ASSERT_TRUE(proxy.started());
    ASSERT_EQ(request(proxy.port(), "GET", "/contentserver/export").status, 200);
    std::atomic<bool> done{false};
    // Asks more often than the 50 ms pause lets the worker refresh, so replacements keep coming.
    // Some requests will get 429, which is why the status is ignored.
    std::thread invalidator([&] {
        while (!done) {
            send(proxy.port(), invalidation());
            std::this_thread::sleep_for(20ms);
        }
    });
    std::atomic<int> mixed{0}, served{0};
    std::vector<std::thread> readers;
    for (int t = 0; t < 4; ++t) {
        readers.emplace_back([&] {
            for (int i = 0; i < 25; ++i) {
                RawResponse r = request(proxy.port(), "GET", "/contentserver/export");
                // A failed or cut-off answer counts as mixed as well, since its body is neither
                // version.
                if (r.body != v1 && r.body != v2) ++mixed;
                ++served;
            }
        });
    }
    for (auto& r : readers) r.join();
    // Set only after the readers are done, so the export is invalidated for as long as they read.
    // Without the join, destroying the running thread would end the test program.
    done = true;
    invalidator.join();
    EXPECT_EQ(served.load(), 100);
    EXPECT_EQ(mixed.load(), 0);
    // Guards against an empty success: without repeated refreshes the readers would have met no
    // replacement at all.
    EXPECT_GE(proxy.process().countInLog("processed cache invalidation request"), 2u);
}

TEST(ExportCache, KilledDuringARefreshLeavesTheExportWhole) {
    std::atomic<bool> slow{false};
    FakeServer upstream([&](const RecordedRequest&) {
        FakeResponse out;
        if (!slow) return FakeResponse::text(200, R"({"old":true})");
        // Half a body, then the upstream stalls until the test ends.
        out.raw = "HTTP/1.1 200 OK\r\nContent-Length: 1000000\r\n\r\n" + std::string(500000, 'n');
        out.delayMs = 0;
        return out;
    });
    ProxyUnderTest proxy(optionsFor(upstream, 50));
    ASSERT_TRUE(proxy.started());
    ASSERT_EQ(request(proxy.port(), "GET", "/contentserver/export").status, 200);
    slow = true;
    std::this_thread::sleep_for(200ms);
    ASSERT_EQ(send(proxy.port(), invalidation()), 200);
    // The first such line came from the fetch above, so the second one marks the start of the
    // refresh.
    ASSERT_TRUE(proxy.process().waitForLog(
        "caching new kest contentserver export for workspace live", 10s, 2));
    std::string download = proxy.exportFile("live").string() + ".download";
    // The error_code form does not throw while the file is still missing; that case reads as 0
    // bytes.
    auto downloaded = [&] {
        std::error_code missing;
        auto size = std::filesystem::file_size(download, missing);
        return missing ? 0 : size;
    };
    // Waits up to 300 x 10 ms = 3 s for the half body to reach the disk, so that the kill surely
    // strikes in the middle of a download.
    for (int i = 0; i < 300 && downloaded() < 500000; ++i) std::this_thread::sleep_for(10ms);
    ASSERT_EQ(downloaded(), 500000u);
    proxy.process().signal(SIGKILL);
    // Death by a signal is reported the way shells do it, as 128 plus the signal number: 137 for
    // SIGKILL.
    EXPECT_EQ(proxy.process().wait(), 128 + SIGKILL);
    // The half body went to the .download file, so the stored export still holds the old version
    // in full.
    EXPECT_EQ(readFile(proxy.exportFile("live")), R"({"old":true})");
}

}  // namespace
