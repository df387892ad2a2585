#include <gtest/gtest.h>
#include <signal.h>

#include <nlohmann/json.hpp>
#include <sstream>
#include <thread>

#include "access_logging.hpp"
#include "combined_line.hpp"
#include "fake_server.hpp"
#include "http_client.hpp"
#include "metrics_text.hpp"
#include "proxy_under_test.hpp"

namespace {

using namespace testsupport;
using namespace std::chrono_literals;

TEST(ReadHeaderTimeout, CutsSlowHeadersButNotIdleKeptAliveConnections) {
    FakeServer upstream([](const RecordedRequest&) { return FakeResponse::text(200, "ok"); });
    ProxyUnderTest::Options options;
    options.upstream = upstream.url();
    options.proxySettings = R"(,"readHeaderTimeout":"300ms")";
    ProxyUnderTest proxy(options);
    ASSERT_TRUE(proxy.started()) << proxy.process().log();

    RawConnection silent(proxy.port());
    RawConnection halfway(proxy.port());
    halfway.send("GET / HTTP/1.1\r\nHost: h\r\nX-Sl");
    RawConnection kept(proxy.port());
    kept.send("GET /first HTTP/1.1\r\nHost: h\r\n\r\n");
    EXPECT_EQ(kept.read().body, "ok");

    // Closed without an answer: the first thing these sockets read is the end.
    EXPECT_TRUE(silent.closedByPeer(5000));
    EXPECT_TRUE(halfway.closedByPeer(5000));

    // Idle between requests for longer than the time-out, then a whole request.
    std::this_thread::sleep_for(600ms);
    kept.send("GET /second HTTP/1.1\r\nHost: h\r\n\r\n");
    EXPECT_EQ(kept.read().body, "ok");
    // A later request's time counts from its first byte.
    kept.send("GET /third HTTP/1.1\r\n");
    EXPECT_TRUE(kept.closedByPeer(5000));
    EXPECT_EQ(upstream.requestCount(), 2u);
}

// What nginx writes for a header that came too slowly: a 408 line with no
// request line, no answer sent. Nothing else leaves a line: a connection cut
// before its first byte (counted only), one its client closed without a
// request, and one that idles between kept-alive requests.
TEST(ReadHeaderTimeout, ASlowHeaderIsLogged408AndCountedInBothFormats) {
    for (const std::string format : {"combined", "json"}) {
        SCOPED_TRACE(format);
        FakeServer upstream(exportAndPageCms());
        TempDir logs;
        ProxyUnderTest::Options options;
        options.upstream = upstream.url();
        options.metricsPort = freePort();
        options.proxySettings = R"(,"readHeaderTimeout":"300ms")";
        options.extraConfig = R"(,"log":{"access":")" + (logs / "access.log").string() +
                              R"(","accessFormat":")" + format + "\"}";
        ProxyUnderTest proxy(options);
        ASSERT_TRUE(proxy.started()) << proxy.process().log();

        RawConnection kept(proxy.port());
        kept.send("GET /kept HTTP/1.1\r\nHost: h\r\n\r\n");
        EXPECT_EQ(kept.read().status, 200);
        RawConnection slow(proxy.port());
        slow.send("GET /slow HTTP/1.1\r\nHost: h\r\nX-Sl");
        RawConnection silent(proxy.port());
        RawConnection(proxy.port()).close();  // its client leaves without a request
        EXPECT_TRUE(slow.closedByPeer(5000));
        EXPECT_TRUE(silent.closedByPeer(5000));
        std::this_thread::sleep_for(600ms);  // the kept-alive one idles past the time-out
        kept.close();

        const std::string metrics = request(options.metricsPort, "GET", "/metrics").body;
        EXPECT_EQ(metricSample(metrics, R"(tolvrane_header_timeouts_total{stage="header"})"), 1);
        EXPECT_EQ(
            metricSample(metrics, R"(tolvrane_header_timeouts_total{stage="before_request"})"), 1);
        proxy.process().signal(SIGTERM);
        ASSERT_EQ(proxy.process().wait(), 0);

        std::vector<std::pair<std::string, int>> lines;  // request line (or target), status
        std::istringstream in(readFile(logs / "access.log"));
        for (std::string line; std::getline(in, line);) {
            if (format == "json") {
                const auto json = nlohmann::json::parse(line);
                EXPECT_EQ(json["remote"], "127.0.0.1");
                EXPECT_EQ(json["bytes"], json["status"] == 408 ? 0 : 4) << line;
                EXPECT_EQ(json["answeredBy"], json["status"] == 408 ? "local" : "pass") << line;
                lines.emplace_back(json.value("target", "-"), json["status"].get<int>());
                continue;
            }
            const auto parsed = parseCombinedLine(line);
            ASSERT_TRUE(parsed) << line;
            EXPECT_EQ(parsed->remote, "127.0.0.1");
            EXPECT_EQ(parsed->bytes, parsed->status == 408 ? 0u : 4u) << line;
            EXPECT_EQ(parsed->answeredBy, parsed->status == 408 ? "local" : "pass") << line;
            lines.emplace_back(parsed->request, static_cast<int>(parsed->status));
        }
        const std::string kept200 = format == "json" ? "/kept" : "GET /kept HTTP/1.1";
        EXPECT_EQ(lines, (std::vector<std::pair<std::string, int>>{{kept200, 200}, {"-", 408}}));
        EXPECT_EQ(upstream.requestCount(), 1u);
    }
}

}  // namespace
