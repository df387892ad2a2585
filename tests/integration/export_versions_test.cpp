/*
 * Runs the proxy as a process against a fake CMS and checks what it gives out about cached
 * exports: readiness after a start, ETag, Last-Modified and the answers to conditional requests. A
 * test sets the CMS's exports, starts the proxy with options that point at the CMS, and then asks
 * over HTTP on the proxy's port and, where needed, its metrics port. Work the proxy does in the
 * background is awaited through its log, its files or repeated requests, before exact counts are
 * compared. The CMS counts the exports it hands out, and that count tells an answer from the cache
 * apart from a new fetch.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>

#include <atomic>
#include <fstream>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <thread>

#include "fake_server.hpp"
#include "http_client.hpp"
#include "metrics_text.hpp"
#include "proxy_under_test.hpp"
#include "tolvrane/base/md5.hpp"
#include "tolvrane/http/local_reply.hpp"

namespace {

using namespace testsupport;
using namespace std::chrono_literals;
using ::testing::HasSubstr;

// Hashes the whole export in one update; the tests put the hex text in double quotes to get the
// ETag they expect.
std::string md5Of(const std::string& bytes) {
    tolvrane::Md5 digest;
    digest.update(bytes);
    return digest.hexDigest();
}

// A CMS whose exports the test sets by workspace (unknown ones: 404), and
// which can fail every export for a while.
struct Cms {
    // Guards exports, which the server's handler reads and set() writes while the proxy may be
    // fetching. The two atomics are used outside this lock.
    std::mutex mutex;
    std::map<std::string, std::string> exports{{"live", R"({"v":1})"}};
    std::atomic<bool> failing{false};
    std::atomic<int> served{0};
    // Declared last because its handler uses the members above through this: they are constructed
    // before the server can take a request and destroyed after it is gone.
    FakeServer server{[this](const RecordedRequest& r) {
        if (!r.target.starts_with("/contentserver/export")) return FakeResponse::text(200, "page");
        if (failing) return FakeResponse::text(500, "down");
        // Takes all that follows "workspace=", so the parameter has to be the last one:
        // "/contentserver/export?workspace=w1" gives "w1". A target without it means "live".
        const size_t at = r.target.find("workspace=");
        const std::string workspace = at == std::string::npos
                                          ? "live"
                                          : r.target.substr(at + std::string("workspace=").size());
        std::lock_guard lock(mutex);
        auto it = exports.find(workspace);
        if (it == exports.end()) return FakeResponse::text(404, "no such workspace");
        // Counts only exports given with 200. The 500 of a failing CMS and the 404 of an unknown
        // workspace have returned before this line.
        ++served;
        return FakeResponse::text(200, it->second);
    }};
    void set(const std::string& workspace, std::string bytes) {
        std::lock_guard lock(mutex);
        exports[workspace] = std::move(bytes);
    }
};

// The CMS must outlive the proxy started with these options, as they hold its URL. Tests declare
// the Cms first for that reason.
ProxyUnderTest::Options optionsFor(Cms& cms, int metricsPort) {
    ProxyUnderTest::Options options;
    options.upstream = cms.server.url();
    options.metricsPort = metricsPort;
    options.fetchAtStart = true;
    return options;
}

int readyStatus(int metricsPort) { return request(metricsPort, "GET", "/readyz").status; }

std::string exportTarget(const std::string& workspace) {
    return "/contentserver/export?workspace=" + workspace;
}

// No export is requested until the end of the test, so the cached files, the notifications and the
// counts before that come from the start alone.
TEST(ReadyAtStart, AFreshInstanceFetchesWhatReadinessAndTheHooksNeedWithNoRequest) {
    Cms cms;
    cms.set("preview", R"({"p":1})");
    FakeServer receiver([](const RecordedRequest&) { return FakeResponse::text(200, "ok"); });
    const int metricsPort = freePort();
    ProxyUnderTest::Options options = optionsFor(cms, metricsPort);
    // The raw strings join around the receiver's URL into one JSON object with a channel "hook",
    // which both callbacks below name.
    options.channels = R"({"hook":[{"url":")" + receiver.url() + R"("}]})";
    options.callbacks = R"({"notifyOnUpdate":[{"workspace":"live","channel":"hook"},)"
                        R"({"workspace":"preview","channel":"hook"}]})";
    ProxyUnderTest proxy(options);
    ASSERT_TRUE(proxy.started()) << proxy.process().log();
    EXPECT_TRUE(waitUntil([&] { return readyStatus(metricsPort) == 200; }, 10s))
        << proxy.process().log();
    // Waited for apart from readiness, since a 200 from /readyz is not taken here to mean that
    // preview is cached as well.
    EXPECT_TRUE(
        waitUntil([&] { return std::filesystem::exists(proxy.exportFile("preview")); }, 10s));
    // As a client's first fetch: it notifies, for the start, and is counted.
    EXPECT_TRUE(waitUntil([&] { return receiver.requestCount() == 2; }, 10s));
    EXPECT_EQ(
        proxy.process().countInLog("on updated event for workspace live, requested by startup"),
        1u);
    EXPECT_EQ(proxy.process().countInLog("cached contentserver export: not yet cached for "
                                         "workspace preview; fetching it at start"),
              1u);
    // Read only after both notifications have come. The 2 is one first fetch for live and one for
    // preview, and the CMS's own count has to agree.
    const std::string metrics = request(metricsPort, "GET", "/metrics").body;
    EXPECT_EQ(metricSample(metrics, R"(tolvrane_export_first_fetches_total{outcome="ok"})"), 2);
    EXPECT_EQ(cms.served.load(), 2);
    // The first request is answered from the cache.
    EXPECT_EQ(request(proxy.port(), "GET", exportTarget("live")).body, R"({"v":1})");
    // Still 2 after the request above: a fetch made for that request would have raised it to 3.
    EXPECT_EQ(cms.served.load(), 2);
}

TEST(ReadyAtStart, ACmsThatIsDownIsAskedAgainUntilItAnswers) {
    Cms cms;
    // Set before the proxy starts, so that its very first fetch gets the 500.
    cms.failing = true;
    const int metricsPort = freePort();
    ProxyUnderTest proxy(optionsFor(cms, metricsPort));
    ASSERT_TRUE(proxy.started()) << proxy.process().log();
    ASSERT_TRUE(proxy.process().waitForLog(
        "the first fetch of workspace live at start failed; trying again in 1s"))
        << proxy.process().log();
    EXPECT_EQ(readyStatus(metricsPort), 503);
    // This is the second failure. Clearing the flag within the two seconds that follow lets the
    // third attempt succeed.
    ASSERT_TRUE(proxy.process().waitForLog("trying again in 2s")) << proxy.process().log();
    EXPECT_EQ(readyStatus(metricsPort), 503);
    cms.failing = false;
    EXPECT_TRUE(waitUntil([&] { return readyStatus(metricsPort) == 200; }, 10s))
        << proxy.process().log();
    // Exactly two failures: the one followed by a wait of 1s and the one followed by 2s. Were the
    // CMS brought back later than the third attempt, this would be 3.
    EXPECT_EQ(metricSample(request(metricsPort, "GET", "/metrics").body,
                           R"(tolvrane_export_first_fetches_total{outcome="failed"})"),
              2);
}

// Exports of 1 to 6 MiB whose digests take a moment to read.
std::string largeExport(int n) {
    std::string bytes = R"({"n":)" + std::to_string(n) + R"(,"pad":")";
    // Shifting by 20 turns n into MiB, and the letter depends on n: 1 gives 1 MiB of 'b', 6 gives
    // 6 MiB of 'g'. No two exports share their bytes or their digest.
    bytes.append(static_cast<size_t>(n) << 20, static_cast<char>('a' + n));
    return bytes + "\"}";
}

// The exports are cached once, then the proxy is killed and restarted three times over the same
// files, each time with the version records in another state. The answers have to be right from
// the first request on.
TEST(WarmStart, EveryAnswerHasItsTagAndEveryWorkspaceItsSizeFromTheFirstMoment) {
    Cms cms;
    const std::vector<std::string> workspaces{"live", "w1", "w2", "w3", "w4", "w5"};
    std::map<std::string, std::string> bytes;
    for (size_t i = 0; i < workspaces.size(); ++i) {
        // Sizes grow with the position in the list: live has 1 MiB and w5 has 6 MiB. The map keeps
        // what each answer is later compared with.
        bytes[workspaces[i]] = largeExport(static_cast<int>(i) + 1);
        cms.set(workspaces[i], bytes[workspaces[i]]);
    }
    const int metricsPort = freePort();
    ProxyUnderTest proxy(optionsFor(cms, metricsPort));
    ASSERT_TRUE(proxy.started()) << proxy.process().log();
    for (const std::string& workspace : workspaces)
        ASSERT_EQ(request(proxy.port(), "GET", exportTarget(workspace)).status, 200);

    // A record left beside the export, none (a cache of an earlier version),
    // and one that no longer names the export (replaced by hand while stopped).
    enum class Record { Kept, Removed, Stale };
    for (Record record : {Record::Kept, Record::Removed, Record::Stale}) {
        SCOPED_TRACE(static_cast<int>(record));
        // SIGKILL leaves the process no chance to write anything on its way out, so whatever the
        // restart finds was on disk already. The wait makes sure it is gone before its files are
        // changed.
        proxy.process().signal(SIGKILL);
        proxy.process().wait();
        for (const std::string& workspace : workspaces) {
            const std::string recordFile = proxy.exportFile(workspace).string() + ".version";
            if (record == Record::Removed) std::filesystem::remove(recordFile);
            if (record == Record::Stale) {
                // A trailing space keeps the JSON valid but changes both length and digest, so a
                // tag taken from the old record would not match. The CMS keeps the old bytes, so a
                // fresh fetch would show as well.
                bytes[workspace] += " ";
                std::filesystem::remove(proxy.exportFile(workspace));
                // The stream is a temporary that closes at the end of the statement, so the file
                // is complete before the restart.
                std::ofstream(proxy.exportFile(workspace)) << bytes[workspace];
            }
        }
        ASSERT_TRUE(proxy.restart()) << proxy.process().log();
        // Taken before any export is requested, so a size found in it cannot be the result of an
        // answer.
        const std::string metrics = request(metricsPort, "GET", "/metrics").body;
        // Asked at once, the largest last: its digest is read last.
        for (int round = 0; round < 3; ++round) {
            for (const std::string& workspace : workspaces) {
                RawResponse answer = request(proxy.port(), "GET", exportTarget(workspace));
                ASSERT_EQ(answer.status, 200);
                EXPECT_EQ(answer.body.size(), bytes[workspace].size());
                EXPECT_EQ(answer.header("ETag"), "\"" + md5Of(bytes[workspace]) + "\"")
                    << workspace << " round " << round;
            }
        }
        // The sizes are compared only where the records were left in place; the other two cases
        // check just the answers.
        if (record == Record::Kept) {
            for (const std::string& workspace : workspaces) {
                EXPECT_EQ(metricSample(metrics, R"(tolvrane_export_size_bytes{workspace=")" +
                                                    workspace + "\"}"),
                          static_cast<double>(bytes[workspace].size()))
                    << workspace;
            }
        }
        // Stays at six, one fetch for each workspace before the first kill: no restart may lead to
        // another fetch.
        EXPECT_EQ(cms.served.load(), static_cast<int>(workspaces.size()));
    }
}

// The Last-Modified of an answer, in seconds; -1 when it has none.
long long lastModifiedOf(const RawResponse& answer) {
    // A date that does not parse gives -1 too. Tests that compare for equality first assert a
    // value above 0, so that two missing dates cannot pass as equal.
    return tolvrane::http::parseHttpDate(answer.header("Last-Modified")).value_or(-1);
}

TEST(LastModified, AnUnchangedRefreshKeepsTheVersionsTime) {
    Cms cms;
    const int metricsPort = freePort();
    ProxyUnderTest proxy(optionsFor(cms, metricsPort));
    ASSERT_TRUE(proxy.started()) << proxy.process().log();
    ASSERT_EQ(request(proxy.port(), "GET", exportTarget("live")).status, 200);
    const long long first = lastModifiedOf(request(proxy.port(), "GET", exportTarget("live")));
    ASSERT_GT(first, 0);
    // Gives the time of live's export as JSON text from the status page, or an empty string when
    // live is not listed.
    auto versionTime = [&] {
        auto status = nlohmann::json::parse(request(metricsPort, "GET", "/status.json").body);
        for (auto& workspace : status["workspaces"])
            if (workspace["name"] == "live") return workspace["export"]["time"].dump();
        return std::string();
    };
    const std::string firstTime = versionTime();
    // Invalidates live and waits until the log holds exactly `done` processed invalidations. The
    // number counts from the last start, which is why the call after the restart passes 1 again.
    // The sleep comes first, so that a date wrongly renewed would differ by at least a second.
    auto refresh = [&](size_t done) {
        std::this_thread::sleep_for(1100ms);  // the date has seconds
        EXPECT_EQ(request(proxy.port(), "DELETE", "/contentserverproxy/cache?workspace=live",
                          "Authorization: secret-key\r\n")
                      .status,
                  200);
        return waitUntil(
            [&] {
                return proxy.process().countInLog("processed cache invalidation request") == done;
            },
            10s);
    };
    ASSERT_TRUE(refresh(1)) << proxy.process().log();
    EXPECT_EQ(lastModifiedOf(request(proxy.port(), "GET", exportTarget("live"))), first);
    EXPECT_EQ(versionTime(), firstTime);

    // Kept across a restart too.
    ASSERT_TRUE(proxy.restart());
    EXPECT_EQ(lastModifiedOf(request(proxy.port(), "GET", exportTarget("live"))), first);
    EXPECT_EQ(versionTime(), firstTime);

    // The counterpart of the checks above: with new bytes the same refresh must move both times.
    cms.set("live", R"({"v":2})");
    ASSERT_TRUE(refresh(1)) << proxy.process().log();
    EXPECT_GT(lastModifiedOf(request(proxy.port(), "GET", exportTarget("live"))), first);
    EXPECT_NE(versionTime(), firstTime);
}

// Last-Modified has whole seconds: a version that follows another within the
// same second is still later, or If-Modified-Since would take one for the other.
TEST(LastModified, VersionsWithinOneSecondHaveDatesOfTheirOwn) {
    Cms cms;
    ProxyUnderTest::Options options = optionsFor(cms, 0);
    options.workerPauseMs = 50;
    ProxyUnderTest proxy(options);
    ASSERT_TRUE(proxy.started()) << proxy.process().log();
    const RawResponse first = request(proxy.port(), "GET", exportTarget("live"));
    ASSERT_EQ(first.status, 200);
    cms.set("live", R"({"v":2})");
    ASSERT_EQ(request(proxy.port(), "DELETE", "/contentserverproxy/cache?workspace=live",
                      "Authorization: secret-key\r\n")
                  .status,
              200);
    // The 200 for the DELETE does not mean that the new version is in place, so the export is
    // requested until its body changes.
    ASSERT_TRUE(waitUntil(
        [&] { return request(proxy.port(), "GET", exportTarget("live")).body == R"({"v":2})"; },
        10s))
        << proxy.process().log();
    const RawResponse second = request(proxy.port(), "GET", exportTarget("live"));
    EXPECT_GT(lastModifiedOf(second), lastModifiedOf(first));
    // With equal dates this would be a 304 and the client would keep the old body. If the first
    // version is dated 12:00:05, the second has to say 12:00:06 or later.
    EXPECT_EQ(request(proxy.port(), "GET", exportTarget("live"),
                      "If-Modified-Since: " + first.header("Last-Modified") + "\r\n")
                  .status,
              200);
}

TEST(LastModified, IfModifiedSinceIsAskedOnlyWithoutIfNoneMatch) {
    Cms cms;
    const int metricsPort = freePort();
    ProxyUnderTest proxy(optionsFor(cms, metricsPort));
    ASSERT_TRUE(proxy.started()) << proxy.process().log();
    ASSERT_EQ(request(proxy.port(), "GET", exportTarget("live")).status, 200);
    const RawResponse plain = request(proxy.port(), "GET", exportTarget("live"));
    const long long modified = lastModifiedOf(plain);
    ASSERT_GT(modified, 0);
    const std::string tag = plain.header("ETag");
    using tolvrane::http::httpDate;
    // One second is the smallest step an HTTP date can express, so `earlier` is the nearest date
    // that must still give the whole answer.
    const std::string at = httpDate(modified), later = httpDate(modified + 3600),
                      earlier = httpDate(modified - 1);
    // When both conditions are sent the tag decides, whichever way the date points: a wrong tag
    // with a later date gives 200, the right tag with an earlier date gives 304. A date that
    // cannot be read, a repeated one, or a method other than GET and HEAD leaves the request
    // unconditional.
    const struct {
        const char* name;
        std::string method;
        // Sent as it stands, so each field brings its own line end.
        std::string headers;
        int status;
    } cases[] = {
        {"the same date", "GET", "If-Modified-Since: " + at + "\r\n", 304},
        {"a later date", "GET", "If-Modified-Since: " + later + "\r\n", 304},
        {"HEAD", "HEAD", "If-Modified-Since: " + at + "\r\n", 304},
        {"an earlier date", "GET", "If-Modified-Since: " + earlier + "\r\n", 200},
        {"a tag that does not match, a date that would", "GET",
         "If-None-Match: \"other\"\r\nIf-Modified-Since: " + later + "\r\n", 200},
        {"the tag, a date that would not", "GET",
         "If-None-Match: " + tag + "\r\nIf-Modified-Since: " + earlier + "\r\n", 304},
        {"no date", "GET", "If-Modified-Since: yesterday\r\n", 200},
        {"two dates", "GET",
         "If-Modified-Since: " + later + "\r\nIf-Modified-Since: " + later + "\r\n", 200},
        {"not GET or HEAD", "POST", "If-Modified-Since: " + later + "\r\n", 200},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const RawResponse answer = request(proxy.port(), c.method, exportTarget("live"), c.headers);
        EXPECT_EQ(answer.status, c.status);
        // Checked for every row: a 304 has to carry the same date and tag as the full answer.
        EXPECT_EQ(answer.header("Last-Modified"), plain.header("Last-Modified"));
        EXPECT_EQ(answer.header("ETag"), tag);
        if (c.status == 304) {
            EXPECT_EQ(answer.body, "");
        }
    }
}

}  // namespace
