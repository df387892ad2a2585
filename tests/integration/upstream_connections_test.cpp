#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <map>
#include <mutex>
#include <thread>

#include "fake_server.hpp"
#include "http_client.hpp"
#include "proxy_under_test.hpp"

namespace {

using namespace testsupport;
using namespace std::chrono_literals;
using ::testing::HasSubstr;
using ::testing::Not;

// What an upstream answers every request with: what it got.
FakeResponse echo(const RecordedRequest& r) {
    return FakeResponse::text(200, r.method + " " + r.target + " " + std::to_string(r.body.size()));
}

// The value of tolvrane_upstream_errors_total on the metrics listener.
std::string upstreamErrors(int metricsPort) {
    std::string text = request(metricsPort, "GET", "/metrics").body;
    size_t at = text.find("\ntolvrane_upstream_errors_total ");
    if (at == std::string::npos) return "absent";
    at = text.find(' ', at) + 1;
    return text.substr(at, text.find('\n', at) - at);
}

// An upstream that closes connections quiet for 200 ms, as gunicorn, Apache
// and Node close idle keep-alive connections: every request after a longer
// pause must find a connection that is still open.
TEST(UpstreamConnections, RequestsAfterTheUpstreamClosedIdleConnectionsGetThrough) {
    FakeServer upstream(echo);
    upstream.setIdleTimeout(200ms);
    ProxyUnderTest::Options options;
    options.upstream = upstream.url();
    ProxyUnderTest proxy(options);
    ASSERT_TRUE(proxy.started());
    const int descriptorsBefore = openDescriptors(proxy.process().pid());
    const std::string upload(4 << 20, 'u');
    struct Case {
        std::string name;
        std::string request;
        std::string answer;
    };
    for (const Case& c : std::vector<Case>{
             {"form post",
              "POST /login HTTP/1.1\r\nHost: h\r\nContent-Type: "
              "application/x-www-form-urlencoded\r\n"
              "Content-Length: 3\r\n\r\na=1",
              "POST /login 3"},
             {"put", "PUT /doc HTTP/1.1\r\nHost: h\r\nContent-Length: 1\r\n\r\nx", "PUT /doc 1"},
             {"chunked patch",
              "PATCH /doc HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: "
              "chunked\r\n\r\n3\r\nabc\r\n0\r\n\r\n",
              "PATCH /doc 3"},
             {"bodyless post", "POST /empty HTTP/1.1\r\nHost: h\r\n\r\n", "POST /empty 0"},
             {"upload expecting 100-continue",
              "POST /upload HTTP/1.1\r\nHost: h\r\nExpect: 100-continue\r\nContent-Length: "
              "4194304\r\n\r\n" +
                  upload,
              "POST /upload 4194304"},
             {"get", "GET /page HTTP/1.1\r\nHost: h\r\n\r\n", "GET /page 0"},
         }) {
        SCOPED_TRACE(c.name);
        ASSERT_EQ(request(proxy.port(), "GET", "/warm").status, 200);
        ASSERT_TRUE(waitUntil([&] { return upstream.openConnectionCount() == 0; }, 5s));
        std::this_thread::sleep_for(50ms);
        RawConnection client(proxy.port());
        client.send(c.request);
        RawResponse answer = client.read();
        if (answer.status == 100) answer = client.read();
        EXPECT_EQ(answer.status, 200);
        EXPECT_EQ(answer.body, c.answer);
    }
    EXPECT_EQ(proxy.process().countInLog("proxy error"), 0u) << proxy.process().log();
    // The connections the upstream closed leave nothing behind.
    EXPECT_TRUE(
        waitUntil([&] { return openDescriptors(proxy.process().pid()) <= descriptorsBefore; }, 5s))
        << "before " << descriptorsBefore << ", now " << openDescriptors(proxy.process().pid());
}

TEST(UpstreamConnections, IdleConnectionsCloseAfterTheIdleTimeOutWithoutTraffic) {
    FakeServer upstream([](const RecordedRequest& r) {
        FakeResponse slow = echo(r);
        slow.delayMs = 100;
        return slow;
    });
    ProxyUnderTest::Options options;
    options.upstream = upstream.url();
    options.env["TOLVRANE_TEST_UPSTREAM_IDLE_MS"] = "300";
    ProxyUnderTest proxy(options);
    ASSERT_TRUE(proxy.started());
    const int descriptorsBefore = openDescriptors(proxy.process().pid());
    std::vector<std::thread> clients;
    for (int i = 0; i < 8; ++i)
        clients.emplace_back([&] { request(proxy.port(), "GET", "/burst"); });
    for (auto& client : clients) client.join();
    EXPECT_GT(upstream.openConnectionCount(), 1);
    EXPECT_TRUE(waitUntil([&] { return upstream.openConnectionCount() == 0; }, 5s));
    EXPECT_TRUE(
        waitUntil([&] { return openDescriptors(proxy.process().pid()) <= descriptorsBefore; }, 5s));
    EXPECT_EQ(request(proxy.port(), "GET", "/after").body, "GET /after 0");
}

// Bytes after an answer that has no body belong to no request: they must
// never become the answer of the next one, whoever sends it.
TEST(UpstreamConnections, BytesAfterABodylessAnswerReachNoClient) {
    const std::string stray =
        "HTTP/1.1 200 OK\r\nContent-Length: 24\r\n\r\n<h1>not your answer</h1>";
    FakeServer upstream([&](const RecordedRequest& r) {
        FakeResponse answer;
        if (r.target == "/head-late") {
            answer.raw = "HTTP/1.1 200 OK\r\nContent-Length: 20\r\n\r\n";
            answer.unasked = stray;
            answer.unaskedDelayMs = 30;
        } else if (r.target == "/head-at-once") {
            answer.raw = "HTTP/1.1 200 OK\r\nContent-Length: 20\r\n\r\n" + stray;
        } else if (r.target == "/no-content") {
            answer.raw = "HTTP/1.1 204 No Content\r\n\r\n";
            answer.unasked = stray;
            answer.unaskedDelayMs = 30;
        } else if (r.target == "/not-modified") {
            answer.raw = "HTTP/1.1 304 Not Modified\r\nETag: \"a\"\r\n\r\n";
            answer.unasked = stray;
            answer.unaskedDelayMs = 30;
        } else {
            answer = FakeResponse::text(404, "missing " + r.target);
        }
        return answer;
    });
    ProxyUnderTest::Options options;
    options.upstream = upstream.url();
    ProxyUnderTest proxy(options);
    ASSERT_TRUE(proxy.started());
    for (auto [method, target] :
         std::vector<std::pair<std::string, std::string>>{{"HEAD", "/head-late"},
                                                          {"HEAD", "/head-at-once"},
                                                          {"GET", "/no-content"},
                                                          {"GET", "/not-modified"}}) {
        SCOPED_TRACE(target);
        RawResponse first = request(proxy.port(), method, target);
        EXPECT_NE(first.status, 404);
        EXPECT_EQ(first.body, "");
        std::this_thread::sleep_for(150ms);  // the stray answer has arrived
        for (int i = 0; i < 4; ++i) {
            RawResponse next = request(proxy.port(), "GET", "/status/404/");
            EXPECT_EQ(next.status, 404);
            EXPECT_EQ(next.body, "missing /status/404/");
        }
    }
    EXPECT_EQ(proxy.process().countInLog(
                  "it sent bytes nobody asked for: \"HTTP/1.1 200 OK\\r\\nContent-Length: 24"),
              3u)
        << proxy.process().log();
}

// An upstream that keeps HTTP/1.1 connections alive in its answers and then
// closes them at once: a POST that follows a GET must not be given the
// connection the GET left, closed by the time the POST comes.
TEST(UpstreamConnections, ARequestThatCannotGoTwiceGetsAnOpenConnection) {
    FakeServer upstream([](const RecordedRequest& r) {
        FakeResponse answer = echo(r);
        answer.close = true;
        return answer;
    });
    ProxyUnderTest::Options options;
    options.upstream = upstream.url();
    options.metricsPort = freePort();
    ProxyUnderTest proxy(options);
    ASSERT_TRUE(proxy.started());
    // One client connection: one loop and its pool serve every request.
    auto client = std::make_unique<RawConnection>(proxy.port());
    int badGateways = 0;
    for (int i = 0; i < 200; ++i) {
        client->send("GET /page HTTP/1.1\r\nHost: h\r\n\r\n");
        ASSERT_EQ(client->read().status, 200) << i;
        // The upstream has closed the GET's connection; the pool may not have seen it yet.
        for (int spins = 0; spins < 20000 && upstream.openConnectionCount() > 0; ++spins)
            std::this_thread::sleep_for(100us);
        client->send("POST /form HTTP/1.1\r\nHost: h\r\nContent-Length: 3\r\n\r\na=1");
        RawResponse answer = client->read();
        if (answer.status == 502) {
            // What its body left unread is no request: the next pair on a new connection.
            ++badGateways;
            client = std::make_unique<RawConnection>(proxy.port());
        } else {
            ASSERT_EQ(answer.body, "POST /form 3") << i;
        }
    }
    EXPECT_EQ(badGateways, 0);
    EXPECT_EQ(upstreamErrors(options.metricsPort), "0");
}

// An upstream that reads a request on a reused connection and closes it
// unanswered may have acted on it: only what is safe to repeat goes again.
TEST(UpstreamConnections, AnUnansweredRequestGoesAgainOnlyWhenThatIsSafe) {
    std::mutex mutex;
    std::map<std::string, int> seen;
    FakeServer upstream([&](const RecordedRequest& r) {
        std::lock_guard lock(mutex);
        if (r.target.starts_with("/drop/") && seen[r.target]++ == 0) {
            FakeResponse dropped;
            dropped.close = true;
            return dropped;
        }
        return FakeResponse::text(200, "second");
    });
    ProxyUnderTest::Options options;
    options.upstream = upstream.url();
    options.metricsPort = freePort();
    ProxyUnderTest proxy(options);
    ASSERT_TRUE(proxy.started());
    struct Case {
        std::string method;
        std::string body;
        bool sentAgain;
    };
    const std::vector<Case> cases{
        {"GET", "", true},    {"HEAD", "", true},     {"OPTIONS", "", true},
        {"DELETE", "", true}, {"PUT", "", true},      {"POST", "", false},
        {"PATCH", "", false}, {"POST", "a=1", false}, {"PUT", "x", false}};
    int badGateways = 0;
    for (size_t i = 0; i < cases.size(); ++i) {
        const Case& c = cases[i];
        SCOPED_TRACE(c.method + " with body '" + c.body + "'");
        // One client connection for both, so both are served by one loop and its pool.
        RawConnection client(proxy.port());
        client.send("GET /warm HTTP/1.1\r\nHost: h\r\n\r\n");
        ASSERT_EQ(client.read().status, 200);  // leaves a pooled connection
        std::this_thread::sleep_for(
            50ms);  // put back once its answer is out, a moment after the client has it
        const std::string target = "/drop/" + std::to_string(i);
        client.send(
            c.method + " " + target + " HTTP/1.1\r\nHost: h\r\nConnection: close\r\n" +
            (c.body.empty() ? "" : "Content-Length: " + std::to_string(c.body.size()) + "\r\n") +
            "\r\n" + c.body);
        RawResponse answer = client.read(c.method == "HEAD");
        EXPECT_EQ(answer.status, c.sentAgain ? 200 : 502);
        std::lock_guard lock(mutex);
        EXPECT_EQ(seen[target], c.sentAgain ? 2 : 1);
        badGateways += answer.status == 502;
    }
    EXPECT_EQ(upstreamErrors(options.metricsPort), std::to_string(badGateways));
}

}  // namespace
