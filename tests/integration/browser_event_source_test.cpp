#include <gtest/gtest.h>

#include <filesystem>
#include <mutex>
#include <thread>

#include "fake_server.hpp"
#include "http_client.hpp"
#include "proxy_under_test.hpp"

namespace {

using namespace testsupport;
using namespace std::chrono_literals;

// A page, served through the proxy from the CMS, that lists the tags its
// EventSource hears. Its picture takes four seconds, and a headless browser
// prints the page once everything has loaded: the change comes meanwhile.
const char* kPage = R"(<!doctype html>
<html><body><p id="tags"></p>
<script>
const tags = [];
const events = new EventSource("/contentserver/export?workspace=w");
events.onmessage = (event) => {
  tags.push(JSON.parse(event.data).etag);
  document.getElementById("tags").textContent = "seen " + tags.join(" ");
};
</script>
<img src="/slow.gif"></body></html>)";

TEST(BrowserEventSource, APageSeesTheNewVersionWhileItIsOpen) {
    const std::string chromium = "/usr/bin/chromium";
    if (!std::filesystem::exists(chromium)) GTEST_SKIP() << "chromium is not installed";
    std::mutex mutex;
    std::string body = "{\"version\":1}";
    FakeServer cms([&](const RecordedRequest& request) {
        if (request.target == "/page.html")
            return FakeResponse::text(200, kPage, "Content-Type: text/html\r\n");
        if (request.target == "/slow.gif") {
            FakeResponse late = FakeResponse::text(404, "");
            late.delayMs = 4000;
            return late;
        }
        std::lock_guard lock(mutex);
        return FakeResponse::text(200, body, "Content-Type: application/json\r\n");
    });
    ProxyUnderTest::Options options;
    options.upstream = cms.url();
    options.workerPauseMs = 50;
    options.metricsPort = freePort();
    ProxyUnderTest proxy(options);
    ASSERT_TRUE(proxy.started()) << proxy.process().log();
    const std::string first =
        request(proxy.port(), "GET", "/contentserver/export?workspace=w").header("ETag");
    ASSERT_FALSE(first.empty());

    TempDir profile;
    const std::string printed = (profile / "page.html").string();
    Process browser("/bin/sh",
                    {"-c", chromium +
                               " --headless --no-sandbox --disable-gpu --no-first-run"
                               " --user-data-dir=" +
                               (profile / "data").string() + " --dump-dom http://127.0.0.1:" +
                               std::to_string(proxy.port()) + "/page.html > " + printed},
                    {{"PATH", "/usr/bin:/bin"}, {"HOME", profile.path().string()}}, profile.path());
    // The change comes once the page has its stream open (and the version there is now).
    auto streamsOpen = [&] {
        return request(options.metricsPort, "GET", "/metrics")
                   .body.find("tolvrane_export_waiters{kind=\"stream\"} 1\n") != std::string::npos;
    };
    ASSERT_TRUE(waitUntil(streamsOpen, 20s)) << browser.log();
    {
        std::lock_guard lock(mutex);
        body = "{\"version\":2}";
    }
    ASSERT_EQ(request(proxy.port(), "DELETE", "/contentserverproxy/cache?workspace=w",
                      "Authorization: secret-key\r\n")
                  .status,
              200);
    ASSERT_EQ(browser.wait(30s), 0) << browser.log();
    const std::string page = readFile(printed);
    const std::string second =
        request(proxy.port(), "GET", "/contentserver/export?workspace=w").header("ETag");
    EXPECT_NE(second, first);
    // The tags as the page printed them: its JSON parse took the quotes along.
    EXPECT_NE(page.find("seen " + first + " " + second), std::string::npos) << page;
}

}  // namespace
