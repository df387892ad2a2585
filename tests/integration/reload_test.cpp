/*
 * Drives a real proxy process through configuration reloads: a test rewrites config.json in the
 * proxy's directory, sends SIGHUP, waits for the log line that tells the outcome, and then checks
 * what clients, upstreams, hooks, metrics and the status page see. The signal returns before the
 * reload is done, so nothing may be asserted about the new state until that log line has come.
 * Fake upstreams answer with their own name or a counter, which makes the configuration in force
 * visible in an ordinary response. Both sides are covered: what a reload must take over, and what
 * must stay as it was when the file is invalid or refused.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>

#include <atomic>
#include <nlohmann/json.hpp>
#include <regex>
#include <thread>

#include "fake_server.hpp"
#include "http_client.hpp"
#include "metrics_text.hpp"
#include "proxy_under_test.hpp"
#include "silent_server.hpp"

namespace {

using namespace testsupport;
using namespace std::chrono_literals;
using ::testing::HasSubstr;

// A CMS that tells who answered.
FakeServer::Handler cms(const std::string& name) {
    // The name is captured by value because the handler is called long after this function has
    // returned and its parameter is gone.
    return [name](const RecordedRequest& r) {
        // Exports get a JSON object and other targets the bare name, so a test can tell both which
        // upstream answered and which kind of request it was.
        if (r.target.starts_with("/contentserver/export"))
            return FakeResponse::text(200, "{\"from\":\"" + name + "\"}");
        return FakeResponse::text(200, name);
    };
}

// Scrapes /metrics anew on each call, so the value is the one at that moment. The series is given
// with its labels, as in the metrics text.
double metric(int port, const std::string& series) {
    return metricSample(request(port, "GET", "/metrics").body, series);
}

// One client connection spans the whole test: it is answered by the first upstream before the
// reload and by the second after it, without being opened again.
TEST(Reload, TakesANewUpstreamAndHookWithoutCuttingAConnection) {
    FakeServer first(cms("first")), second(cms("second"));
    FakeServer webhook([](const RecordedRequest&) { return FakeResponse::text(200, "ok"); });
    ProxyUnderTest::Options options;
    options.upstream = first.url();
    options.metricsPort = freePort();
    ProxyUnderTest proxy(options);
    ASSERT_TRUE(proxy.started()) << proxy.process().log();

    RawConnection client(proxy.port());
    client.send("GET /page HTTP/1.1\r\nHost: h\r\n\r\n");
    EXPECT_EQ(client.read().body, "first");

    // A fragment with no outer braces, since it takes the place of the two empty members inside
    // the existing object.
    const std::string hook = R"("channels":{"hook":[{"url":")" + webhook.url() +
                             R"(/notify"}]},"callbacks":{"notifyOnUpdate":[{"workspace":"w",)"
                             R"("channel":"hook"}]})";
    std::string config = readFile(proxy.dir() / "config.json");
    // The file is edited as text. If the old URL were not in it, find would give npos and replace
    // would throw, so a changed config layout fails the test here instead of leaving the file as
    // it was.
    config.replace(config.find(first.url()), first.url().size(), second.url());
    config.replace(config.find(R"("channels":{},"callbacks":{})"),
                   std::string(R"("channels":{},"callbacks":{})").size(), hook);
    proxy.dir().write("config.json", config);
    proxy.process().signal(SIGHUP);
    // Until this line is logged the old upstream may still answer, so the requests below have to
    // come after it.
    ASSERT_TRUE(proxy.process().waitForLog("reloaded the configuration from " +
                                           (proxy.dir() / "config.json").string()))
        << proxy.process().log();

    // The connection that was open goes on, and its requests go to the new upstream.
    for (int i = 0; i < 3; ++i) {
        client.send("GET /page HTTP/1.1\r\nHost: h\r\n\r\n");
        EXPECT_EQ(client.read().body, "second");
    }
    // So do first fetches, and the hook the reload added is notified of them.
    client.send("GET /contentserver/export?workspace=w HTTP/1.1\r\nHost: h\r\n\r\n");
    EXPECT_EQ(client.read().body, R"({"from":"second"})");
    // The client can have its answer before the hook is called, hence the wait. It is an ASSERT
    // because front() below needs at least one recorded request.
    ASSERT_TRUE(waitUntil([&] { return webhook.requestCount() > 0; }, 5s));
    EXPECT_EQ(webhook.requests().front().target, "/notify");

    EXPECT_EQ(metric(options.metricsPort, R"(tolvrane_config_reloads_total{outcome="ok"})"), 1);
    auto status = nlohmann::json::parse(request(options.metricsPort, "GET", "/status.json").body);
    EXPECT_EQ(status["instance"]["lastReload"]["outcome"], "ok");
    EXPECT_EQ(status["instance"]["upstream"], "http://" + second.url().substr(7));
}

// Three bad files in a row against one process. Each outcome is awaited in the log before the next
// file is written, so that each signal is matched to its own file and the counters at the end add
// up.
TEST(Reload, AnInvalidFileOrASettingThatNeedsARestartChangesNothing) {
    FakeServer first(cms("first")), second(cms("second"));
    ProxyUnderTest::Options options;
    options.upstream = first.url();
    options.metricsPort = freePort();
    ProxyUnderTest proxy(options);
    ASSERT_TRUE(proxy.started()) << proxy.process().log();
    const std::string original = readFile(proxy.dir() / "config.json");

    // Not JSON: the line a start would give, and the process goes on with what it had.
    proxy.dir().write("config.json", original + "{");
    // A whole object followed by another opening brace no longer parses.
    proxy.process().signal(SIGHUP);
    ASSERT_TRUE(proxy.process().waitForLog("failed to read config: While parsing config: ", 10s))
        << proxy.process().log();
    EXPECT_THAT(proxy.process().log(), HasSubstr("; the configuration stays as it was"));
    EXPECT_EQ(request(proxy.port(), "GET", "/page").body, "first");

    // A new listen address beside a new upstream: refused by name, neither is taken.
    std::string moved = original;
    // Changing the upstream alone would be accepted, as the first test shows. Here it is the
    // probe: an answer from "second" would mean that the file was taken in part.
    moved.replace(moved.find(first.url()), first.url().size(), second.url());
    const std::string port = std::to_string(proxy.port());
    // The colon is part of the match and of the length: for port 8080, the five characters ":8080"
    // are replaced. It keeps the same digits elsewhere in the file from matching.
    moved.replace(moved.find(":" + port), port.size() + 1, ":" + std::to_string(freePort()));
    proxy.dir().write("config.json", moved);
    proxy.process().signal(SIGHUP);
    ASSERT_TRUE(proxy.process().waitForLog(
        "reload refused: proxy.address cannot change without a restart; the configuration "
        "stays as it was"))
        << proxy.process().log();
    // Answered on the old port by the old upstream, which covers both halves of the refused
    // change.
    EXPECT_EQ(request(proxy.port(), "GET", "/page").body, "first");

    // A duration that is none, as a start would refuse it.
    proxy.dir().write("config.json", original.substr(0, original.size() - 1) +
                                         R"(,"log":{"access":"stderr"},)"
                                         R"("proxy":{"address":"127.0.0.1:)" +
                                         port + R"(","shutdownTimeout":"soon"}})");
    // The address in that file is the one in use, so the duration is what is wrong with it, not a
    // setting that needs a restart.
    proxy.process().signal(SIGHUP);
    ASSERT_TRUE(proxy.process().waitForLog("invalid shutdown timeout value: "))
        << proxy.process().log();
    EXPECT_EQ(request(proxy.port(), "GET", "/page").body, "first");
    // Nothing of that file was taken: the access log stayed off.
    EXPECT_EQ(proxy.process().countInLog("\"GET /page HTTP/1.1\""), 0u);

    // Two invalid files, the broken JSON and the bad duration, while the changed address counts as
    // refused below.
    EXPECT_EQ(metric(options.metricsPort, R"(tolvrane_config_reloads_total{outcome="invalid"})"),
              2);
    EXPECT_EQ(metric(options.metricsPort, R"(tolvrane_config_reloads_total{outcome="refused"})"),
              1);
    auto status = nlohmann::json::parse(request(options.metricsPort, "GET", "/status.json").body);
    // The status page tells of the latest attempt, even though it changed nothing. The refusal
    // came before it and is no longer shown.
    EXPECT_EQ(status["instance"]["lastReload"]["outcome"], "invalid");
    EXPECT_THAT(status["instance"]["lastReload"]["why"].get<std::string>(),
                HasSubstr("invalid shutdown timeout value"));
}

// Two settings that need a restart are changed along with the upstream, which does not need one
// and so must not be in the list.
TEST(Reload, ARefusalNamesEverySettingThatNeedsARestart) {
    FakeServer first(cms("first")), second(cms("second"));
    ProxyUnderTest::Options options;
    options.upstream = first.url();
    ProxyUnderTest proxy(options);
    ASSERT_TRUE(proxy.started()) << proxy.process().log();

    std::string moved = readFile(proxy.dir() / "config.json");
    moved.replace(moved.find(first.url()), first.url().size(), second.url());
    const std::string port = std::to_string(proxy.port());
    moved.replace(moved.find(":" + port), port.size() + 1, ":" + std::to_string(freePort()));
    // Inserted before the last character, which must be the closing brace of the whole object. The
    // leading comma continues its members.
    moved.insert(moved.size() - 1,
                 R"(,"metrics":{"address":"127.0.0.1:)" + std::to_string(freePort()) + "\"}");
    proxy.dir().write("config.json", moved);
    proxy.process().signal(SIGHUP);
    // The newline at the end belongs to the check: it shows that nothing follows the sentence. The
    // two names must come in this order.
    ASSERT_TRUE(proxy.process().waitForLog(
        "reload refused: proxy.address, metrics.address cannot change without a restart; the "
        "configuration stays as it was\n"))
        << proxy.process().log();
    EXPECT_EQ(request(proxy.port(), "GET", "/page").body, "first");
}

// Once at the start, and once at each reload, before the reload's own line.
TEST(Reload, NamesUnknownKeysBeforeItTakesTheFile) {
    ProxyUnderTest::Options options;
    // Starts with a comma because it is added after other members of the generated config.
    options.extraConfig = R"(,"kset":{"host":"http://127.0.0.1:9"})";
    ProxyUnderTest proxy(options);
    ASSERT_TRUE(proxy.started()) << proxy.process().log();
    const std::string kset = "unknown key kset (did you mean kest?)\n";
    EXPECT_EQ(proxy.process().countInLog(kset), 1u);

    std::string config = readFile(proxy.dir() / "config.json");
    // A misspelt key one level down, to see that the warning gives the full path and not just the
    // last part.
    config.insert(config.size() - 1, R"(,"log":{"acessFormat":"json"})");
    proxy.dir().write("config.json", config);
    proxy.process().signal(SIGHUP);
    ASSERT_TRUE(proxy.process().waitForLog("reloaded the configuration from"))
        << proxy.process().log();
    const std::string log = proxy.process().log();
    const std::string accessFormat =
        "unknown key log.acessFormat (did you mean log.accessFormat?)\n";
    // One from the start and one from the reload, as the key is still in the file. The misspelt
    // log key was added later and is named once.
    EXPECT_EQ(proxy.process().countInLog(kset), 2u) << log;
    EXPECT_EQ(proxy.process().countInLog(accessFormat), 1u) << log;
    const size_t reloaded = log.find("reloaded the configuration from");
    // rfind gives the last warning that begins before the reload's line. Being past "start proxy
    // on", it is the reload's own and not the one from the start.
    EXPECT_GT(log.rfind(kset, reloaded), log.find("start proxy on"));
    // A missing warning would give npos, the largest value, and fail this too.
    EXPECT_LT(log.find(accessFormat), reloaded);
}

// Four clients send requests without pause over kept connections while six reloads run. An answer
// that is cut, has another status or has the wrong body counts as a failure.
TEST(Reload, ReloadsUnderLoadCutNoAnswer) {
    FakeServer upstream(cms("cms"));
    ProxyUnderTest::Options options;
    options.upstream = upstream.url();
    ProxyUnderTest proxy(options);
    ASSERT_TRUE(proxy.started()) << proxy.process().log();
    // Fetches the export once before the load begins, so the clients do not start with a first
    // fetch.
    request(proxy.port(), "GET", "/contentserver/export");

    std::atomic<bool> stop{false};
    std::atomic<int> answered{0}, failed{0};
    std::vector<std::thread> clients;
    for (int c = 0; c < 4; ++c) {
        // The index is copied because the loop changes it while the threads run. The rest is
        // shared by reference and has to outlive them, hence the joins below.
        clients.emplace_back([&, c] {
            RawConnection connection(proxy.port());
            // Bounded: the reloads below take about a second.
            for (int i = 0; i < 5000 && !stop; ++i) {
                // Each client alternates between page and export, and neighbours start on opposite
                // kinds: client 0 with the page, client 1 with the export.
                const bool page = (i + c) % 2 == 0;
                connection.send(page ? "GET /page HTTP/1.1\r\nHost: h\r\n\r\n"
                                     : "GET /contentserver/export HTTP/1.1\r\nHost: h\r\n\r\n");
                const RawResponse answer = connection.read();
                const bool whole = answer.complete && answer.status == 200 &&
                                   answer.body == (page ? "cms" : R"({"from":"cms"})");
                (whole ? answered : failed)++;
                // After a broken answer the connection may be closed or out of step, so the client
                // stops. One failure is thus counted once, not for each request that would follow.
                if (!whole) return;
            }
        });
    }
    for (int i = 0; i < 6; ++i) {
        std::this_thread::sleep_for(100ms);
        proxy.process().signal(SIGHUP);
        // Earlier lines stay in the log, so the count asked for rises by one each round. Waiting
        // also matters for the signal: a SIGHUP sent while another is pending would merge with it,
        // and fewer reloads would run.
        ASSERT_TRUE(proxy.process().waitForLog("reloaded the configuration from", 10s, i + 1));
    }
    stop = true;
    for (auto& client : clients) client.join();
    EXPECT_EQ(failed, 0);
    // Without this, the test would also pass if the clients had hardly sent anything.
    EXPECT_GT(answered, 100);
}

TEST(Reload, TurnsTheAutoUpdateOnAndOff) {
    // Declared before the upstream whose handler refers to it, so it is destroyed after it.
    std::atomic<int> exports{0};
    FakeServer upstream([&](const RecordedRequest& r) {
        if (r.target.starts_with("/contentserver/export")) ++exports;
        return FakeResponse::text(200, "{}");
    });
    ProxyUnderTest::Options options;
    options.upstream = upstream.url();
    ProxyUnderTest proxy(options);
    ASSERT_TRUE(proxy.started()) << proxy.process().log();
    // Longer than the 300ms period set below: an update that was already on would show here.
    std::this_thread::sleep_for(500ms);
    EXPECT_EQ(exports, 0);

    const std::string original = readFile(proxy.dir() / "config.json");
    const std::string off = R"("autoUpdateDuration":"")";
    std::string on = original;
    on.replace(on.find(off), off.size(), R"("autoUpdateDuration":"300ms")");
    proxy.dir().write("config.json", on);
    proxy.process().signal(SIGHUP);
    ASSERT_TRUE(proxy.process().waitForLog("300ms auto update enabled")) << proxy.process().log();
    // Two exports, because a single one could come from the reload itself and would not show that
    // the update repeats.
    ASSERT_TRUE(waitUntil([&] { return exports >= 2; }, 5s));

    proxy.dir().write("config.json", original);
    proxy.process().signal(SIGHUP);
    ASSERT_TRUE(proxy.process().waitForLog("auto update disabled")) << proxy.process().log();
    std::this_thread::sleep_for(400ms);  // a refresh asked for just before may still run
    const int after = exports;
    // Room for about three periods of 300ms, so an update still running would raise the count.
    std::this_thread::sleep_for(1s);
    EXPECT_EQ(exports, after);
}

// A reload that turns the log on: an answer already under way has no start to
// be timed from and gets no line; the next requests get theirs.
TEST(Reload, TurnsTheAccessLogOnForTheRequestsThatBeginAfterIt) {
    FakeServer upstream([](const RecordedRequest& r) {
        FakeResponse answer = FakeResponse::text(200, "page");
        // Keeps this answer open while the config is rewritten and reloaded.
        if (r.target == "/slow") answer.delayMs = 800;
        return answer;
    });
    ProxyUnderTest::Options options;
    options.upstream = upstream.url();
    ProxyUnderTest proxy(options);
    ASSERT_TRUE(proxy.started()) << proxy.process().log();
    RawConnection client(proxy.port());
    client.send("GET /slow HTTP/1.1\r\nHost: h\r\n\r\n");
    // The upstream has the slow request now, so it began before the reload. Without the wait, the
    // signal might overtake it.
    ASSERT_TRUE(waitUntil([&] { return upstream.requestCount() == 1; }, 5s));

    TempDir logs;
    std::string config = readFile(proxy.dir() / "config.json");
    config.insert(config.size() - 1,
                  R"(,"log":{"access":")" + (logs / "access.log").string() + "\"}");
    proxy.dir().write("config.json", config);
    proxy.process().signal(SIGHUP);
    ASSERT_TRUE(proxy.process().waitForLog("reloaded the configuration from"))
        << proxy.process().log();
    EXPECT_EQ(client.read().body, "page");
    client.send("GET /after HTTP/1.1\r\nHost: h\r\n\r\n");
    EXPECT_EQ(client.read().body, "page");

    ASSERT_TRUE(waitUntil([&] { return !readFile(logs / "access.log").empty(); }, 5s));
    std::this_thread::sleep_for(300ms);  // a line of the slow one would have come by now
    const std::string lines = readFile(logs / "access.log");
    // regex_match must cover the whole file, so a second line, such as one for /slow, fails it.
    // The 4 is the length of "page", and 0\.0\d\d admits only times under 0.1 s, which the 800 ms
    // answer could not have.
    EXPECT_TRUE(std::regex_match(
        lines,
        std::regex(
            R"(127\.0\.0\.1 - - \[.*\] "GET /after HTTP/1\.1" 200 4 "-" "-" 0\.0\d\d pass\n)")))
        << lines;
}

// First fetches of made-up workspaces fill every thread that does requests'
// blocking work while the CMS keeps them waiting: a reload still runs at once,
// the moment an operator needs it to move kest.host.
TEST(Reload, RunsWhileFirstFetchesWaitForACmsThatDoesNotAnswer) {
    SilentServer silent;
    FakeServer working(cms("working"));
    ProxyUnderTest::Options options;
    options.upstream = silent.url();
    ProxyUnderTest proxy(options);
    ASSERT_TRUE(proxy.started()) << proxy.process().log();

    std::vector<std::unique_ptr<RawConnection>> waiting;
    // Each request names another workspace, so that none can share the fetch of another. The
    // connections are kept in the vector to stay open, and their answers are never read.
    for (int i = 0; i < 8; ++i) {
        waiting.push_back(std::make_unique<RawConnection>(proxy.port()));
        waiting.back()->send("GET /contentserver/export?workspace=made-up-" + std::to_string(i) +
                             " HTTP/1.1\r\nHost: h\r\n\r\n");
    }
    std::this_thread::sleep_for(500ms);  // the fetches are on their way to the CMS

    std::string config = readFile(proxy.dir() / "config.json");
    config.replace(config.find(silent.url()), silent.url().size(), working.url());
    proxy.dir().write("config.json", config);
    proxy.process().signal(SIGHUP);
    ASSERT_TRUE(proxy.process().waitForLog("reloaded the configuration from", 5s))
        << proxy.process().log();
    // The new upstream answers while the eight fetches sent to the silent one are still open on
    // the client's side.
    EXPECT_EQ(request(proxy.port(), "GET", "/page").body, "working");
}

// A notification that is under way when a reload keeps its hook ends on the
// status page of the reloaded configuration, not in the one before.
TEST(Reload, ANotificationUnderWayTellsItsOutcomeToTheHookTheReloadKept) {
    std::atomic<int> version{1};
    FakeServer upstream([&](const RecordedRequest&) {
        return FakeResponse::text(200, "{\"version\":" + std::to_string(version.load()) + "}");
    });
    // The first call is answered at once; the second fails, late.
    std::atomic<int> calls{0};
    // The different answers tell the calls apart on the status page: ok true can only come from
    // the first, ok false only from the second.
    FakeServer webhook([&](const RecordedRequest&) {
        if (++calls == 1) return FakeResponse::text(200, "ok");
        FakeResponse late = FakeResponse::text(500, "broken");
        late.delayMs = 1500;
        return late;
    });
    ProxyUnderTest::Options options;
    options.upstream = upstream.url();
    options.metricsPort = freePort();
    options.workerPauseMs = 50;
    options.channels = R"({"hook":[{"url":")" + webhook.url() + R"(/notify"}]})";
    options.callbacks = R"({"notifyOnUpdate":[{"workspace":"w","channel":"hook"}]})";
    ProxyUnderTest proxy(options);
    ASSERT_TRUE(proxy.started()) << proxy.process().log();
    // Gives the last outcome of the first hook of workspace w, or a null value while there is
    // none. Callers therefore test is_object() before they look inside.
    const auto lastOutcome = [&] {
        auto status =
            nlohmann::json::parse(request(options.metricsPort, "GET", "/status.json").body);
        for (const auto& workspace : status["workspaces"])
            if (workspace["name"] == "w" && !workspace["hooks"].empty())
                return workspace["hooks"][0]["last"];
        return nlohmann::json();
    };

    ASSERT_EQ(request(proxy.port(), "GET", "/contentserver/export?workspace=w").status, 200);
    ASSERT_TRUE(waitUntil(
        [&] {
            // The success has to be on the page before the second call starts, so that the later
            // change to false is seen as a change.
            const nlohmann::json last = lastOutcome();
            return last.is_object() && last["ok"] == true;
        },
        5s));
    // Changed before the invalidation, so that the download it causes brings new content and with
    // it a second notification.
    version = 2;
    ASSERT_EQ(request(proxy.port(), "DELETE", "/contentserverproxy/cache?workspace=w",
                      "Authorization: secret-key\r\n")
                  .status,
              200);
    // The second call has arrived, and its answer is held for 1.5 s: the reload has to happen
    // within that time.
    ASSERT_TRUE(waitUntil([&] { return calls == 2; }, 5s));

    // The same hook, another setting: the hook is kept.
    std::string config = readFile(proxy.dir() / "config.json");
    config.insert(config.size() - 1, R"(,"log":{"access":"stderr"})");
    proxy.dir().write("config.json", config);
    proxy.process().signal(SIGHUP);
    ASSERT_TRUE(proxy.process().waitForLog("reloaded the configuration from"))
        << proxy.process().log();

    // Declared outside the wait so that the failure message can print the last state seen.
    nlohmann::json last;
    EXPECT_TRUE(waitUntil(
        [&] {
            last = lastOutcome();
            return last.is_object() && last["ok"] == false;
        },
        5s))
        << last.dump();
    ASSERT_TRUE(last.is_object());
    EXPECT_THAT(last["error"].dump(), HasSubstr("500"));
}

}  // namespace
