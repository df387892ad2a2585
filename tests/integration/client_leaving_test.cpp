#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <nlohmann/json.hpp>
#include <sstream>
#include <thread>

#include "fake_server.hpp"
#include "http_client.hpp"
#include "metrics_text.hpp"
#include "proxy_under_test.hpp"

namespace {

using namespace testsupport;
using namespace std::chrono_literals;

// The status of each target in the access log's JSON lines.
std::map<std::string, int> loggedStatuses(const std::filesystem::path& file) {
    std::map<std::string, int> statuses;
    std::istringstream in(readFile(file));
    for (std::string line; std::getline(in, line);) {
        auto entry = nlohmann::json::parse(line);
        statuses[entry["target"].get<std::string>()] = entry["status"].get<int>();
    }
    return statuses;
}

// A client that gives up on its request, whatever the exchange has come to,
// is no failure of the upstream: 499 in the access log while no answer had
// gone out (the status sent, once one had), its own count, no proxy error.
// A body that breaks its chunked framing is the client's fault too: 400.
TEST(ClientLeaving, IsLoggedAndCountedAsTheClientsDoingAtEveryStage) {
    const std::string halfBody(50000, 'h');
    FakeServer upstream([&](const RecordedRequest& r) {
        FakeResponse out = FakeResponse::text(200, "late");
        if (r.target == "/streaming") {
            // Half the body at once, the rest after a while.
            out.raw = "HTTP/1.1 200 OK\r\nContent-Length: 100000\r\n\r\n" + halfBody;
            out.unasked = halfBody;
            out.unaskedDelayMs = 500;
        } else {
            out.delayMs = 2000;
        }
        return out;
    });
    TempDir logs;
    ProxyUnderTest::Options options;
    options.upstream = upstream.url();
    options.metricsPort = freePort();
    options.extraConfig =
        R"(,"log":{"access":")" + (logs / "access.log").string() + R"(","accessFormat":"json"})";
    ProxyUnderTest proxy(options);
    ASSERT_TRUE(proxy.started()) << proxy.process().log();

    // As curl -m 1 does: no answer within a second, and the connection is closed.
    const auto giveUpAfterASecond = [](RawConnection& client) {
        EXPECT_EQ(client.readUntil("\r\n\r\n", 1000), "");
    };
    struct Case {
        std::string name;
        std::string request;
        std::function<void(RawConnection&)> client;
        int logged;
        std::string stage;  // of tolvrane_client_closed_requests_total; empty: not counted
    };
    const std::vector<Case> cases{
        {"waiting for the answer", "GET /slow1 HTTP/1.1\r\nHost: h\r\n\r\n", giveUpAfterASecond,
         499, "answer_head"},
        {"waiting for the answer to a whole body",
         "POST /slow2 HTTP/1.1\r\nHost: h\r\nContent-Length: 3\r\n\r\na=1", giveUpAfterASecond, 499,
         "answer_head"},
        {"while its body goes upstream",
         "POST /upload HTTP/1.1\r\nHost: h\r\nContent-Length: 100\r\n\r\nonly a part",
         [&](RawConnection&) {
             // The head has gone upstream, which waits for the rest of the body.
             std::this_thread::sleep_for(300ms);
         },
         499, "request"},
        {"while the answer's body streams", "GET /streaming HTTP/1.1\r\nHost: h\r\n\r\n",
         [](RawConnection& client) {
             EXPECT_THAT(client.readUntil("\r\n\r\n"), ::testing::StartsWith("HTTP/1.1 200"));
         },
         200, "answer_body"},
        {"broken chunked framing",
         "POST /form HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\n",
         [](RawConnection& client) {
             EXPECT_EQ(client.read().status, 400);
             EXPECT_TRUE(client.closedByPeer());
         },
         400, ""},
    };
    std::map<std::string, double> expectedStages{
        {"request", 0}, {"answer_head", 0}, {"answer_body", 0}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        RawConnection client(proxy.port());
        client.send(c.request);
        c.client(client);
        client.close();
        if (!c.stage.empty()) ++expectedStages[c.stage];
    }

    const std::map<std::string, int> expectedLines{
        {"/slow1", 499}, {"/slow2", 499}, {"/upload", 499}, {"/streaming", 200}, {"/form", 400}};
    EXPECT_TRUE(waitUntil(
        [&] { return loggedStatuses(logs / "access.log").size() == expectedLines.size(); }, 5s));
    EXPECT_EQ(loggedStatuses(logs / "access.log"), expectedLines);
    const std::string metrics = request(options.metricsPort, "GET", "/metrics").body;
    for (const auto& [stage, count] : expectedStages) {
        EXPECT_EQ(
            metricSample(metrics, "tolvrane_client_closed_requests_total{stage=\"" + stage + "\"}"),
            count)
            << stage;
    }
    EXPECT_EQ(metricSample(metrics, "tolvrane_upstream_errors_total"), 0);
    EXPECT_EQ(proxy.process().countInLog("proxy error"), 0u) << proxy.process().log();
    EXPECT_EQ(proxy.process().countInLog("read error"), 0u) << proxy.process().log();
    // The slow upstream saw both of its clients go.
    EXPECT_TRUE(waitUntil([&] { return upstream.abandonedDuringDelay() == 2; }, 5s));
}

}  // namespace
