/*
 * Runs the proxy as a process and checks what its metrics listener reports about workspaces, as
 * JSON and as a page in a browser. The first test drives exports, an invalidation and webhooks
 * against fake servers, polls the JSON until that work is done, and checks the last snapshot. The
 * second keeps one page open in headless chromium while the CMS stops and returns. Both put
 * secrets into the configuration and search the output for them.
 */
#include <gtest/gtest.h>

#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>

#include "fake_server.hpp"
#include "headless_browser.hpp"
#include "http_client.hpp"
#include "proxy_under_test.hpp"

namespace {

using namespace testsupport;
using namespace std::chrono_literals;
using nlohmann::json;

// Put into URLs, keys and the API key; none may appear on the page.
const std::vector<std::string> kSecrets = {"cms-password", "hook-password", "secret-path",
                                           "secret-token", "hook-key",      "secret-key"};

void expectNoSecret(const std::string& text) {
    for (const std::string& secret : kSecrets)
        EXPECT_EQ(text.find(secret), std::string::npos) << secret << " in " << text;
}

// The false argument turns parse exceptions off: a body that is not JSON gives a discarded value,
// for which workspaceIn returns null, so a poll just tries again.
json statusOf(int metricsPort) {
    return json::parse(request(metricsPort, "GET", "/status.json").body, nullptr, false);
}

// Returns a pointer into status, not a copy: it dangles once the caller assigns a new document to
// that variable. Null also stands for a status that is no JSON object.
const json* workspaceIn(const json& status, const std::string& name) {
    if (!status.is_object()) return nullptr;
    for (const json& workspace : status["workspaces"])
        if (workspace["name"] == name) return &workspace;
    return nullptr;
}

std::string withUser(const std::string& url, const std::string& userInfo) {
    return "http://" + userInfo + "@" + url.substr(std::string("http://").size());
}

TEST(StatusPage, TellsEachWorkspacesExportRefreshAndHooks) {
    std::mutex mutex;
    std::string version = "1";
    FakeServer cms([&](const RecordedRequest& request) {
        // Matches by substring, so broken-0 to broken-69 further down fail the same way as broken.
        if (request.target.find("workspace=broken") != std::string::npos)
            return FakeResponse::text(503, "down for maintenance");
        std::lock_guard lock(mutex);
        return FakeResponse::text(200, "{\"version\":" + version + "}",
                                  "Content-Type: application/json\r\n");
    });
    FakeServer receiver([](const RecordedRequest& request) {
        return FakeResponse::text(request.target.starts_with("/fail") ? 500 : 200, "x");
    });
    ProxyUnderTest::Options options;
    options.upstream = withUser(cms.url(), "cms:cms-password");
    options.metricsPort = freePort();
    options.workerPauseMs = 50;
    // Nothing listens there: the error names the URL, which must show by its host only.
    const std::string gone = "http://127.0.0.1:" + std::to_string(freePort());
    // Three receivers for three outcomes: good gets 200, bad gets 500, gone finds no listener.
    // Each raw string stops at the quote that opens a URL value, and the next one carries on with
    // the rest of that URL.
    options.channels = R"({"good":[{"url":")" + withUser(receiver.url(), "hook:hook-password") +
                       R"(/ok/secret-path?token=secret-token","key":"hook-key"}],
                          "bad":[{"url":")" +
                       receiver.url() + R"(/fail/secret-path"}],
                          "gone":[{"url":")" +
                       withUser(gone, "hook:hook-password") +
                       R"(/secret-path?token=secret-token"}]})";
    // The order counts for hooked: bad becomes hooks[0] and gone hooks[1] in the status. No entry
    // names broken, so its hook list stays empty.
    options.callbacks = R"({"notifyOnUpdate":[{"workspace":"fresh","channel":"good"},
                                              {"workspace":"hooked","channel":"bad"},
                                              {"workspace":"hooked","channel":"gone"}]})";
    ProxyUnderTest proxy(options);
    ASSERT_TRUE(proxy.started()) << proxy.process().log();
    for (const char* workspace : {"fresh", "hooked"})
        ASSERT_EQ(request(proxy.port(), "GET",
                          std::string("/contentserver/export?workspace=") + workspace)
                      .status,
                  200);
    EXPECT_EQ(request(proxy.port(), "GET", "/contentserver/export?workspace=broken").status, 500);
    {
        // Changed before the invalidation, so that the refresh it starts finds new content.
        std::lock_guard lock(mutex);
        version = "2";
    }
    // Only fresh is invalidated. The X-User name turns up as requestedBy and tells this refresh
    // from the anonymous first fetch.
    ASSERT_EQ(request(proxy.port(), "DELETE", "/contentserverproxy/cache?workspace=fresh",
                      "Authorization: secret-key\r\nX-User: ann\r\n")
                  .status,
              200);
    // The refresh of the invalidation, and the three notifications, done.
    json status;
    // Each pass overwrites status, and the checks below read the snapshot that passed. Waiting for
    // just any lastRefresh would not do, since the first fetch already left one. The two pointers
    // are tested first, so the && chain stops before it dereferences a null one.
    ASSERT_TRUE(waitUntil(
        [&] {
            status = statusOf(options.metricsPort);
            const json* fresh = workspaceIn(status, "fresh");
            const json* hooked = workspaceIn(status, "hooked");
            return fresh && hooked && (*fresh)["lastRefresh"]["requestedBy"] == "ann" &&
                   !(*fresh)["hooks"][0]["last"].is_null() &&
                   !(*hooked)["hooks"][0]["last"].is_null() &&
                   !(*hooked)["hooks"][1]["last"].is_null();
        },
        10s))
        << status.dump(2);
    // Read after the wait, so it is the tag of version 2, which the status must show too.
    const std::string tag =
        request(proxy.port(), "GET", "/contentserver/export?workspace=fresh").header("ETag");

    struct Row {
        std::string workspace;
        bool cached;
        bool refreshed;
        std::string requestedBy;
        std::string refreshError;  // a part of it
        std::string hookError;     // a part of it; empty: the hook's last call went well
    };
    const Row rows[] = {
        {"fresh", true, true, "ann", "", ""},
        {"broken", false, false, "anonymous", "503", ""},
        {"hooked", true, true, "anonymous", "", "500"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.workspace);
        const json* shown = workspaceIn(status, row.workspace);
        ASSERT_NE(shown, nullptr) << status.dump(2);
        const json& refresh = (*shown)["lastRefresh"];
        EXPECT_EQ((*shown)["export"].is_object(), row.cached);
        EXPECT_EQ(refresh["ok"], row.refreshed);
        // A first fetch is a change: there was nothing before.
        EXPECT_EQ(refresh["changed"], row.refreshed);
        EXPECT_EQ(refresh["requestedBy"], row.requestedBy);
        if (row.refreshError.empty()) {
            EXPECT_TRUE(refresh["error"].is_null());
        } else {
            EXPECT_NE(refresh["error"].get<std::string>().find(row.refreshError),
                      std::string::npos);
        }
        // Leaves the round before the [0] below, which would be out of range in the empty array.
        if (row.workspace == "broken") {
            EXPECT_TRUE((*shown)["hooks"].empty());
            continue;
        }
        const json& last = (*shown)["hooks"][0]["last"];
        EXPECT_EQ(last["ok"], row.hookError.empty());
        if (!row.hookError.empty()) {
            EXPECT_NE(last["error"].get<std::string>().find(row.hookError), std::string::npos);
        }
    }
    const json& fresh = *workspaceIn(status, "fresh");
    EXPECT_EQ(fresh["export"]["etag"], tag);
    EXPECT_EQ(fresh["export"]["size"], std::string("{\"version\":2}").size());
    EXPECT_EQ(fresh["invalidation"]["pending"], false);
    EXPECT_EQ(fresh["hooks"][0]["target"], receiver.url());
    const json& unreachable = (*workspaceIn(status, "hooked"))["hooks"][1];
    EXPECT_EQ(unreachable["target"], gone);
    EXPECT_EQ(unreachable["last"]["ok"], false);
    // The quotes are part of the search: a message that went on with the path after the port would
    // not match.
    EXPECT_NE(unreachable["last"]["error"].get<std::string>().find("\"" + gone + "\""),
              std::string::npos)
        << unreachable.dump();
    EXPECT_EQ(status["instance"]["upstream"], cms.url());
    EXPECT_TRUE(status["instance"]["group"].is_null());

    // The page carries the same facts, and neither form a secret.
    RawResponse page = request(options.metricsPort, "GET", "/status");
    EXPECT_EQ(page.status, 200);
    EXPECT_EQ(page.header("Content-Type"), "text/html; charset=utf-8");
    EXPECT_NE(page.body.find("\"requestedBy\":\"ann\""), std::string::npos);
    expectNoSecret(page.body);
    expectNoSecret(status.dump());

    // Names any client can make up are remembered, the latest of them only.
    for (int i = 0; i < 70; ++i) {
        ASSERT_EQ(request(proxy.port(), "GET",
                          "/contentserver/export?workspace=broken-" + std::to_string(i))
                      .status,
                  500);
    }
    // Assigning status destroys the old document, so the references fresh and unreachable must not
    // be used from here on.
    status = statusOf(options.metricsPort);
    // Counts workspaces with a refresh but no export, which leaves out fresh and hooked. With
    // broken, 71 names have failed by now and 64 stay, so the seven oldest are gone: broken and
    // broken-0 to broken-5.
    size_t failedFirstFetches = 0;
    for (const json& workspace : status["workspaces"])
        failedFirstFetches += workspace["export"].is_null() && !workspace["lastRefresh"].is_null();
    EXPECT_EQ(failedFirstFetches, 64u);
    EXPECT_NE(workspaceIn(status, "broken-69"), nullptr);
    EXPECT_EQ(workspaceIn(status, "broken"), nullptr);
}

// The demo CMS of the examples, on a port of its own.
class DemoCms {
  public:
    explicit DemoCms(int port) : port_(port) { start(); }
    // Also the restart after stop(): the port stays the same, so the upstream URL given to the
    // proxy remains valid. The poll bridges the time until the new process answers.
    void start() {
        process_ = std::make_unique<Process>(
            "/usr/bin/python3",
            std::vector<std::string>{TOLVRANE_EXAMPLES "/demo-cms/server.py",
                                     std::to_string(port_)},
            std::map<std::string, std::string>{{"PATH", "/usr/bin:/bin"}}, dir_.path());
        waitUntil([&] { return request(port_, "GET", "/").status == 200; }, 10s);
    }
    void stop() { process_.reset(); }
    int port() const { return port_; }
    std::string url() const { return "http://127.0.0.1:" + std::to_string(port_); }

  private:
    const int port_;
    TempDir dir_;
    std::unique_ptr<Process> process_;
};

// Gives the text as rendered, or an empty string if the script returned no string, so a poll
// simply finds nothing yet.
std::string pageText(HeadlessBrowser& browser) {
    json text = browser.evaluate("document.body.innerText");
    return text.is_string() ? text.get<std::string>() : "";
}

TEST(StatusPage, APageInABrowserShowsAFailureAndFollowsTheChanges) {
    if (!HeadlessBrowser::installed()) GTEST_SKIP() << "chromium is not installed";
    DemoCms cms(freePort());
    ProxyUnderTest::Options options;
    options.upstream = cms.url();
    options.metricsPort = freePort();
    options.workerPauseMs = 50;
    options.channels = R"({"demo-webhook":[{"url":")" + cms.url() +
                       R"(/webhook/secret-path","key":"hook-key","method":"POST"}]})";
    options.callbacks = R"({"notifyOnUpdate":[{"workspace":"live","channel":"demo-webhook"}]})";
    ProxyUnderTest proxy(options);
    ASSERT_TRUE(proxy.started()) << proxy.process().log();
    const std::string first =
        request(proxy.port(), "GET", "/contentserver/export?workspace=live").header("ETag");
    // find() with an empty string succeeds in any text, so an empty tag would weaken the wait
    // below.
    ASSERT_FALSE(first.empty());

    HeadlessBrowser browser("http://127.0.0.1:" + std::to_string(options.metricsPort) + "/status");
    ASSERT_TRUE(browser.ready()) << browser.log();
    ASSERT_TRUE(waitUntil(
        [&] {
            std::string text = pageText(browser);
            return text.find(first) != std::string::npos &&
                   text.find("\u2713 ok ") != std::string::npos;
        },
        20s))
        << pageText(browser);
    // Gone after a reload.
    browser.evaluate("window.openedOnce = true");

    // The CMS goes away: the next refresh fails, and the page says so, in its row.
    cms.stop();
    // Names no workspace, unlike the first test. The call must answer 200 even with the CMS down,
    // so the failure has to be read from the page.
    ASSERT_EQ(request(proxy.port(), "DELETE", "/contentserverproxy/cache",
                      "Authorization: secret-key\r\n")
                  .status,
              200);
    ASSERT_TRUE(waitUntil(
        [&] {
            // With no failed row yet, ?. gives undefined instead of throwing; that does not equal
            // "live", and the poll goes on.
            return browser.evaluate("document.querySelector('tr.failed td.name')?.textContent") ==
                   "live";
        },
        20s))
        << pageText(browser);
    EXPECT_NE(pageText(browser).find("FAILED"), std::string::npos);
    const std::string png = browser.screenshot();
    EXPECT_TRUE(png.starts_with("\x89PNG\r\n")) << png.size() << " bytes";

    // Back, with a new version: the open page shows it.
    cms.start();
    // Publishing comes before the invalidation; the other way round, the refresh could fetch the
    // old version and the tag would stay.
    ASSERT_EQ(request(cms.port(), "GET", "/publish").status, 200);
    ASSERT_EQ(request(proxy.port(), "DELETE", "/contentserverproxy/cache",
                      "Authorization: secret-key\r\n")
                  .status,
              200);
    // Polls until the export carries another tag. On a time-out the last tag seen is returned, and
    // the ASSERT_NE below fails.
    const std::string second = [&] {
        std::string tag;
        waitUntil(
            [&] {
                tag = request(proxy.port(), "GET", "/contentserver/export?workspace=live")
                          .header("ETag");
                return tag != first;
            },
            10s);
        return tag;
    }();
    ASSERT_NE(second, first);
    ASSERT_TRUE(waitUntil(
        [&] {
            std::string text = pageText(browser);
            return text.find(second) != std::string::npos &&
                   text.find("\u2713 changed") != std::string::npos;
        },
        20s))
        << pageText(browser);
    // A reload would have wiped this variable, so true means the page updated itself in place.
    EXPECT_EQ(browser.evaluate("window.openedOnce"), true);
    EXPECT_EQ(browser.evaluate("!!document.querySelector('tr.failed')"), false);
    expectNoSecret(pageText(browser));
    // The markup also holds attributes and script text, which innerText leaves out.
    json html = browser.evaluate("document.documentElement.outerHTML");
    ASSERT_TRUE(html.is_string());
    expectNoSecret(html.get<std::string>());
}

}  // namespace
