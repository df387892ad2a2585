#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/resource.h>

#include <fstream>
#include <memory>
#include <thread>

#include "fake_server.hpp"
#include "http_client.hpp"
#include "proxy_under_test.hpp"

namespace {

using namespace testsupport;
using namespace std::chrono_literals;
using ::testing::HasSubstr;

rlimit descriptorLimit() {
    rlimit limit{};
    ::getrlimit(RLIMIT_NOFILE, &limit);
    return limit;
}

void setSoftDescriptorLimit(rlim_t soft) {
    rlimit limit = descriptorLimit();
    limit.rlim_cur = std::min(soft, limit.rlim_max);
    ::setrlimit(RLIMIT_NOFILE, &limit);
}

// The "Max open files" line of /proc/<pid>/limits.
std::string openFilesLimitOf(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/limits");
    for (std::string line; std::getline(in, line);) {
        if (line.starts_with("Max open files")) return line;
    }
    return "";
}

const std::string kLargeBody(1 << 20, 'x');

// Every answer closes its upstream connection, so no idle upstream connection
// is kept and the proxy's descriptors depend on its clients only.
FakeResponse upstreamAnswer(const RecordedRequest& request) {
    const bool large =
        request.target.starts_with("/contentserver/export") || request.target == "/large";
    FakeResponse response =
        FakeResponse::text(200, large ? kLargeBody : "plain answer", "Connection: close\r\n");
    response.close = true;
    return response;
}

TEST(ManyClients, NewClientsAreServedAndDescriptorsReturn) {
    // This process and the proxy each hold a descriptor per client and per
    // upstream connection, far more than the usual soft limit of 1024.
    constexpr int kClientsPerKind = 1000;
    const rlimit inherited = descriptorLimit();
    if (inherited.rlim_max < 4 * kClientsPerKind + 2000) {
        GTEST_SKIP() << "the hard limit of open files is " << inherited.rlim_max;
    }
    FakeServer upstream(upstreamAnswer);
    ProxyUnderTest::Options options;
    options.upstream = upstream.url();
    // The proxy starts with the usual soft limit, as from a login shell, and
    // must raise it itself; the test raises its own afterwards.
    setSoftDescriptorLimit(1024);
    ProxyUnderTest proxy(options);
    setSoftDescriptorLimit(inherited.rlim_max);
    ASSERT_TRUE(proxy.started()) << proxy.process().log();
    const pid_t pid = proxy.process().pid();
    const std::string hard = std::to_string(inherited.rlim_max);
    EXPECT_THAT(openFilesLimitOf(pid),
                ::testing::ContainsRegex(" " + hard + " +" + hard + " +files"));

    // Counted once the export file exists and the transfers before are done.
    ASSERT_EQ(request(proxy.port(), "GET", "/contentserver/export?workspace=big").body.size(),
              kLargeBody.size());
    ASSERT_EQ(request(proxy.port(), "GET", "/plain").status, 200);
    const int before = openDescriptors(pid);
    ASSERT_GT(before, 0);

    struct Kind {
        const char* name;
        std::string sent;  // what each client sends; it never reads
        int count;
    };
    const std::string head = " HTTP/1.1\r\nHost: 127.0.0.1\r\n";
    const std::vector<Kind> kinds = {
        {"idle after connecting", "", kClientsPerKind},
        {"halfway through a request header", "GET /plain" + head + "X-Half: of a fie",
         kClientsPerKind},
        {"export never read", "GET /contentserver/export?workspace=big" + head + "\r\n",
         kClientsPerKind - kClientsPerKind / 10},
        {"pass-through answer never read", "GET /large" + head + "\r\n", kClientsPerKind / 10},
    };
    const size_t upstreamRequests =
        upstream.requestCount() + static_cast<size_t>(kinds.back().count);
    std::vector<std::unique_ptr<RawConnection>> clients;
    for (const Kind& kind : kinds) {
        for (int i = 0; i < kind.count; ++i) {
            auto client = std::make_unique<RawConnection>(proxy.port());
            ASSERT_TRUE(client->connected()) << kind.name << " " << i;
            client->send(kind.sent);
            clients.push_back(std::move(client));
        }
    }
    // All clients are taken and the upstream has every pass-through request.
    const int held = static_cast<int>(clients.size());
    ASSERT_TRUE(waitUntil([&] { return openDescriptors(pid) >= before + held; }, 60s))
        << "the proxy holds " << openDescriptors(pid) - before << " of " << held << " clients";
    ASSERT_TRUE(waitUntil([&] { return upstream.requestCount() >= upstreamRequests; }, 60s))
        << upstream.requestCount() << " upstream requests";

    RawResponse answer = request(proxy.port(), "GET", "/plain");
    EXPECT_EQ(answer.status, 200);
    EXPECT_EQ(answer.body, "plain answer");

    clients.clear();
    EXPECT_TRUE(waitUntil([&] { return openDescriptors(pid) <= before; }, 60s))
        << openDescriptors(pid) << " descriptors open, " << before << " before the clients came";
    EXPECT_EQ(request(proxy.port(), "GET", "/plain").status, 200);
    EXPECT_THAT(proxy.process().log(), ::testing::Not(HasSubstr("Accept error")));
}

TEST(ManyClients, IdleUpstreamConnectionsStayWithinThePoolCap) {
    // More clients than the pool keeps connections, all asking at once while
    // the upstream takes its time, so each needs an upstream connection of its own.
    constexpr int kClients = 700;
    constexpr int kPoolCap = 512;
    const rlimit inherited = descriptorLimit();
    if (inherited.rlim_max < 4 * kClients + 1000) {
        GTEST_SKIP() << "the hard limit of open files is " << inherited.rlim_max;
    }
    setSoftDescriptorLimit(inherited.rlim_max);
    FakeServer upstream([](const RecordedRequest&) {
        FakeResponse response = FakeResponse::text(200, "plain answer");
        response.delayMs = 3000;
        return response;
    });
    // Longer than a slow run (ThreadSanitizer, a busy machine) takes to read the
    // 700 answers: what the pool kept must still be open for the last requests.
    upstream.setIdleTimeout(60s);
    ProxyUnderTest::Options options;
    options.upstream = upstream.url();
    ProxyUnderTest proxy(options);
    ASSERT_TRUE(proxy.started()) << proxy.process().log();

    std::vector<std::unique_ptr<RawConnection>> clients;
    for (int i = 0; i < kClients; ++i) {
        auto client = std::make_unique<RawConnection>(proxy.port());
        ASSERT_TRUE(client->connected()) << i;
        client->send("GET /plain HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
        clients.push_back(std::move(client));
    }
    // The fake upstream starts a thread per connection: under ThreadSanitizer on
    // a busy machine its 700 answers come over half a minute, with long gaps.
    for (auto& client : clients) ASSERT_EQ(client->read(false, 60'000).status, 200);
    ASSERT_GT(upstream.connectionCount(), kPoolCap);

    // The clients stay connected and idle; the upstream connections beyond
    // the cap are closed at once (the fake upstream itself ends idle ones only after 60 s).
    EXPECT_TRUE(waitUntil([&] { return upstream.openConnectionCount() <= kPoolCap; }, 3s))
        << upstream.openConnectionCount() << " upstream connections open";
    EXPECT_GT(upstream.openConnectionCount(), kPoolCap / 2)
        << "the pool keeps connections for the next requests";

    // The next requests, from old clients and a new one, reuse what the pool kept.
    const int opened = upstream.connectionCount();
    clients.front()->send("GET /plain HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
    EXPECT_EQ(clients.front()->read().body, "plain answer");
    EXPECT_EQ(request(proxy.port(), "GET", "/plain").body, "plain answer");
    EXPECT_EQ(upstream.connectionCount(), opened);
}

// Out of descriptors, the metrics listener waits between its accepts, as the
// proxy's own does, instead of trying again at once in a spin.
TEST(ManyClients, TheMetricsListenerBacksOffWhenOutOfDescriptors) {
    const int metricsPort = freePort();
    ProxyUnderTest::Options options;
    options.metricsPort = metricsPort;
    ProxyUnderTest proxy(options);
    ASSERT_TRUE(proxy.started()) << proxy.process().log();
    const pid_t pid = proxy.process().pid();
    const rlim_t few = static_cast<rlim_t>(openDescriptors(pid) + 8);
    const rlimit low{few, few};
    ASSERT_EQ(::prlimit(pid, RLIMIT_NOFILE, &low, nullptr), 0);
    std::vector<std::unique_ptr<RawConnection>> clients;
    for (int i = 0; i < 16; ++i) clients.push_back(std::make_unique<RawConnection>(metricsPort));
    ASSERT_TRUE(
        proxy.process().waitForLog("http: Accept error: too many open files; retrying in 5ms"))
        << proxy.process().log() << openDescriptors(pid) << " of " << few;
    std::this_thread::sleep_for(500ms);
    // 5, 10, 20 ... ms apart, again from 5 ms after each accept that works: a
    // few dozen lines at most, where a spin writes thousands.
    EXPECT_LE(proxy.process().countInLog("Accept error"), 40u);
    clients.clear();
    EXPECT_EQ(request(metricsPort, "GET", "/healthz").status, 200);
}

}  // namespace
