#include <gtest/gtest.h>

#include <thread>

#include "fake_server.hpp"
#include "http_client.hpp"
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

}  // namespace
