/*
 * Starts a proxy in front of a fake CMS and checks which workspace names may cause a first fetch,
 * and that a refused name gets a 404 and leaves no trace. The helpers send one request for a
 * workspace and return only its status, while the CMS's recorded requests and the cache directory
 * show what happened behind that answer. Every test builds its own server and proxy, so nothing
 * carries over between tests. Within a test the order of calls matters, because an accepted name
 * takes one of the limited places.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>

#include <filesystem>
#include <nlohmann/json.hpp>
#include <set>

#include "fake_server.hpp"
#include "http_client.hpp"
#include "metrics_text.hpp"
#include "proxy_under_test.hpp"
#include "silent_server.hpp"

namespace {

using namespace testsupport;
using namespace std::chrono_literals;
using ::testing::HasSubstr;

// A CMS that has an export for any workspace name, and tells which it was asked for.
FakeServer::Handler anyWorkspace() {
    return
        [](const RecordedRequest& r) { return FakeResponse::text(200, "{\"" + r.target + "\"}"); };
}

// A set, so repeated fetches of one workspace collapse: it tells which targets were asked for, not
// how often or in what order.
std::set<std::string> askedFor(FakeServer& cms) {
    std::set<std::string> targets;
    for (const RecordedRequest& r : cms.requests()) targets.insert(r.target);
    return targets;
}

// The names of the files of the cache directory.
std::set<std::string> cacheFiles(const ProxyUnderTest& proxy) {
    std::set<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(proxy.cacheDir()))
        names.insert(entry.path().filename().string());
    return names;
}

// The name goes into the request line as it is, so callers must pass one that needs no URL
// encoding.
int invalidate(const ProxyUnderTest& proxy, const std::string& workspace) {
    RawConnection connection(proxy.port());
    connection.send("DELETE /contentserverproxy/cache?workspace=" + workspace +
                    " HTTP/1.1\r\nHost: h\r\nAuthorization: secret-key\r\n\r\n");
    return connection.read().status;
}

int get(const ProxyUnderTest& proxy, const std::string& workspace) {
    return request(proxy.port(), "GET", "/contentserver/export?workspace=" + workspace).status;
}

TEST(WorkspaceLimits, NewWorkspacesOutsideTheListOrBeyondTheLimitNeverReachTheCms) {
    FakeServer cms(anyWorkspace());
    ProxyUnderTest::Options options;
    options.upstream = cms.url();
    options.metricsPort = freePort();
    // Four names are listed, but live is known without being listed, so five names compete for
    // four places and "more" is left over.
    options.cacheSettings = R"(,"workspaces":["old","stage","extra","more"],"maxWorkspaces":4)";
    // A file already in the cache makes old known before any request, so it can be served without
    // asking the CMS.
    options.cacheFiles["contentserver-export-old.json"] = R"({"old":1})";
    ProxyUnderTest proxy(options);
    ASSERT_TRUE(proxy.started()) << proxy.process().log();
    const std::string longName(300, 'n');

    // live and old are known from the start; stage and extra take the last two places.
    EXPECT_EQ(get(proxy, "stage"), 200);
    // Invalidating an unknown but listed workspace fetches it for the first time, so this takes
    // the fourth and last place.
    EXPECT_EQ(invalidate(proxy, "extra"), 200);
    struct Refused {
        std::string workspace;
        std::string reason;
    };
    // The cases also fix which reason wins. All four places are taken by now, yet made-up is
    // reported as unlisted, and the long name, which is not listed either, is reported for its
    // length.
    const Refused refused[] = {
        {"more", "cache.maxWorkspaces (4) reached"},
        {"made-up", "not in cache.workspaces"},
        {longName, "name longer than the cache's file names allow"},
    };
    for (const Refused& r : refused) {
        SCOPED_TRACE(r.workspace.substr(0, 20));
        EXPECT_EQ(get(proxy, r.workspace), 404);
        EXPECT_EQ(get(proxy, r.workspace), 404);  // and again: nothing was kept of it
        EXPECT_EQ(invalidate(proxy, r.workspace), 404);
        EXPECT_TRUE(proxy.process().waitForLog(
            "404\t/contentserver/export?workspace=" + r.workspace +
            "\trefused first fetch of workspace " + r.workspace + ": " + r.reason))
            << proxy.process().log();
        EXPECT_TRUE(proxy.process().waitForLog(
            "404\t/contentserverproxy/cache?workspace=" + r.workspace +
            "\trefused invalidation of workspace " + r.workspace + ": " + r.reason));
    }
    // The known ones are served, live and old even though the list leaves live out.
    EXPECT_EQ(get(proxy, "old"), 200);
    EXPECT_EQ(get(proxy, "stage"), 200);
    EXPECT_EQ(get(proxy, "live"), 200);
    EXPECT_EQ(invalidate(proxy, "stage"), 200);
    ASSERT_TRUE(proxy.process().waitForLog(
        "cached new contentserver export from kest for workspace extra"));

    // No refused name may appear here, and old is missing because its export came from the
    // prepared file.
    EXPECT_EQ(askedFor(cms), (std::set<std::string>{"/contentserver/export?workspace=stage",
                                                    "/contentserver/export?workspace=extra",
                                                    "/contentserver/export?workspace=live"}));
    for (const std::string& name : cacheFiles(proxy)) {
        for (const Refused& r : refused) EXPECT_THAT(name, ::testing::Not(HasSubstr(r.workspace)));
    }
    const auto status =
        nlohmann::json::parse(request(options.metricsPort, "GET", "/status.json").body);
    // The four known are live, old, stage and extra; refused names take no place.
    EXPECT_EQ(status["instance"]["workspaces"], nlohmann::json({{"known", 4}, {"max", 4}}));
    const std::string metrics = request(options.metricsPort, "GET", "/metrics").body;
    // Two for each reason: the loop's two GETs count, while its refused invalidation does not.
    EXPECT_EQ(
        metricSample(metrics, R"(tolvrane_first_fetches_refused_total{reason="limit_reached"})"),
        2);
    EXPECT_EQ(metricSample(metrics, R"(tolvrane_first_fetches_refused_total{reason="not_listed"})"),
              2);
    EXPECT_EQ(
        metricSample(metrics, R"(tolvrane_first_fetches_refused_total{reason="name_too_long"})"),
        2);
}

TEST(WorkspaceLimits, AReloadMovesTheLimitAndKeepsWhatIsCached) {
    FakeServer cms(anyWorkspace());
    ProxyUnderTest::Options options;
    options.upstream = cms.url();
    // No list here, so the limit alone refuses: live has one place, stage takes the second and
    // preview finds none.
    options.cacheSettings = R"(,"maxWorkspaces":2)";
    ProxyUnderTest proxy(options);
    ASSERT_TRUE(proxy.started()) << proxy.process().log();
    EXPECT_EQ(get(proxy, "stage"), 200);
    EXPECT_EQ(get(proxy, "preview"), 404);

    // The old text must stand in the file exactly, or replace throws on the failed find. The count
    // is the total of reload messages so far: the second call passes 2, since the first reload's
    // line would already satisfy 1.
    auto reloadWith = [&](const std::string& from, const std::string& to, int reloads) {
        std::string config = readFile(proxy.dir() / "config.json");
        config.replace(config.find(from), from.size(), to);
        proxy.dir().write("config.json", config);
        proxy.process().signal(SIGHUP);
        return proxy.process().waitForLog("reloaded the configuration from", 10s, reloads);
    };
    ASSERT_TRUE(reloadWith(R"("maxWorkspaces":2)", R"("maxWorkspaces":3)", 1))
        << proxy.process().log();
    EXPECT_EQ(get(proxy, "preview"), 200);
    EXPECT_EQ(get(proxy, "other"), 404);
    // Lowered below what is cached: nothing goes, nothing new comes.
    ASSERT_TRUE(reloadWith(R"("maxWorkspaces":3)", R"("maxWorkspaces":1)", 2));
    EXPECT_EQ(get(proxy, "stage"), 200);
    EXPECT_EQ(get(proxy, "preview"), 200);
    EXPECT_EQ(get(proxy, "other"), 404);
    EXPECT_TRUE(std::filesystem::exists(proxy.exportFile("preview")));
    // The (1) shows that the lowered limit is in force; the earlier refusal of the same name was
    // under a limit of 3.
    EXPECT_TRUE(proxy.process().waitForLog(
        "refused first fetch of workspace other: cache.maxWorkspaces (1) reached"))
        << proxy.process().log();
}

// While first fetches of listed workspaces hold every thread of the blocking
// pool, waiting on a CMS that does not answer, the names the cache keeps out
// are still answered at once.
TEST(WorkspaceLimits, ARefusalWaitsForNoFirstFetch) {
    SilentServer silent;
    ProxyUnderTest::Options options;
    options.upstream = silent.url();
    options.cacheSettings = R"(,"workspaces":["a","b","c","d","e","f"])";
    ProxyUnderTest proxy(options);
    ASSERT_TRUE(proxy.started()) << proxy.process().log();
    // Holds the connections open beyond the loop. Their answers are not read, as that would block
    // on the silent CMS.
    std::vector<std::unique_ptr<RawConnection>> waiting;
    for (const char* workspace : {"a", "b", "c", "d", "e", "f"}) {
        waiting.push_back(std::make_unique<RawConnection>(proxy.port()));
        waiting.back()->send(std::string("GET /contentserver/export?workspace=") + workspace +
                             " HTTP/1.1\r\nHost: h\r\n\r\n");
    }
    ASSERT_TRUE(proxy.process().waitForLog("caching new kest contentserver export", 5s, 4))
        << proxy.process().log();

    // Far less than the minute a stalled transfer takes to be given up.
    RawConnection client(proxy.port());
    client.send("GET /contentserver/export?workspace=unlisted HTTP/1.1\r\nHost: h\r\n\r\n");
    EXPECT_EQ(client.read(false, 5000).status, 404);
}

}  // namespace
