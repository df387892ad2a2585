/*
 * Tests the way from the proxy to its upstream: over verified TLS, through forward proxies named
 * in the environment, when the client leaves early, and under many malformed or cut-off requests.
 * Each test runs the proxy as a process against a FakeServer and judges it by answers, upstream
 * counters, log or open descriptors. FakeForwardProxy records the request lines it gets, which
 * show whether and in which form the proxy used it.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>

#include <thread>

#include "fake_server.hpp"
#include "http_client.hpp"
#include "proxy_under_test.hpp"

namespace {

using namespace testsupport;
using namespace std::chrono_literals;
using ::testing::HasSubstr;

// A forward proxy on 127.0.0.1: answers absolute-form requests itself and
// tunnels CONNECT requests to one fixed port.
class FakeForwardProxy {
  public:
    // Binds to port 0, so the kernel picks a free port, and getsockname reads it back for url().
    // The socket listens before the thread starts, so a client may connect as soon as the
    // constructor returns.
    explicit FakeForwardProxy(int tunnelPort) : tunnelPort_(tunnelPort) {
        listenFd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ::bind(listenFd_, reinterpret_cast<sockaddr*>(&address), sizeof address);
        ::listen(listenFd_, 16);
        socklen_t length = sizeof address;
        ::getsockname(listenFd_, reinterpret_cast<sockaddr*>(&address), &length);
        port_ = ntohs(address.sin_port);
        thread_ = std::thread([this] { run(); });
    }
    // shutdown() makes the blocked accept4 fail, which ends run() and lets join() return. The
    // descriptor is closed only afterwards, because the thread uses it until then. A tunnel still
    // open delays the join until it ends.
    ~FakeForwardProxy() {
        ::shutdown(listenFd_, SHUT_RDWR);
        thread_.join();
        ::close(listenFd_);
    }
    std::string url() const { return "http://127.0.0.1:" + std::to_string(port_); }
    std::vector<std::string> requestLines() {
        std::lock_guard lock(mutex_);
        return lines_;
    }

  private:
    void run() {
        // One client at a time is enough for these tests.
        while (true) {
            int fd = ::accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC);
            if (fd < 0) return;
            ServerIo io{fd, nullptr};
            std::string pending;
            RecordedRequest request;
            // Without a time-out a silent client would hold the only thread, and with it the
            // destructor's join.
            timeval timeout{5, 0};
            ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
            if (readRequest(io, pending, request)) {
                {
                    std::lock_guard lock(mutex_);
                    lines_.push_back(request.method + " " + request.target);
                }
                if (request.method == "CONNECT") {
                    tunnel(fd, pending);
                } else {
                    std::string answer =
                        "HTTP/1.1 200 OK\r\nContent-Length: 13\r\nConnection: close\r\n\r\nvia the "
                        "proxy";
                    io.write(answer.data(), answer.size());
                }
            }
            ::close(fd);
        }
    }
    // Ignores the host the client asked for and connects to tunnelPort_, so a made-up name such as
    // cms.test needs no DNS. early holds what readRequest left in pending and goes out ahead of
    // the relay, which keeps the bytes in order.
    void tunnel(int client, const std::string& early) {
        int upstream = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(static_cast<uint16_t>(tunnelPort_));
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (::connect(upstream, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) return;
        std::string ok = "HTTP/1.1 200 Connection established\r\n\r\n";
        ::send(client, ok.data(), ok.size(), MSG_NOSIGNAL);
        if (!early.empty()) ::send(upstream, early.data(), early.size(), MSG_NOSIGNAL);
        pollfd fds[2] = {{client, POLLIN, 0}, {upstream, POLLIN, 0}};
        char buffer[65536];
        // Copies from whichever side is readable to the other, fds[1 - i]. Five seconds of silence
        // or a poll error ends the loop.
        while (::poll(fds, 2, 5000) > 0) {
            bool done = false;
            for (int i = 0; i < 2; ++i) {
                if (!(fds[i].revents & (POLLIN | POLLHUP))) continue;
                ssize_t n = ::recv(fds[i].fd, buffer, sizeof buffer, 0);
                // n is tested first, so a negative value never reaches the cast to size_t. The end
                // of one side ends both directions.
                if (n <= 0 ||
                    ::send(fds[1 - i].fd, buffer, static_cast<size_t>(n), MSG_NOSIGNAL) <= 0)
                    done = true;
            }
            if (done) break;
        }
        ::close(upstream);
    }

    int tunnelPort_;
    int listenFd_ = -1;
    int port_ = 0;
    std::mutex mutex_;
    std::vector<std::string> lines_;
    std::thread thread_;
};

// Members are initialised in the order declared: the directory, the two paths in it, then made,
// whose call takes both paths. Moving made up would hand over strings not yet constructed.
struct Certificate {
    TempDir dir;
    std::string cert = (dir / "cert.pem").string();
    std::string key = (dir / "key.pem").string();
    bool made = makeSelfSignedCertificate(cert, key);
};

TEST(UpstreamTransport, HttpsUpstreamIsVerified) {
    Certificate certificate;
    ASSERT_TRUE(certificate.made);
    FakeServer upstream(
        [](const RecordedRequest& r) { return FakeResponse::text(200, "tls " + r.target); },
        certificate.cert, certificate.key);
    ProxyUnderTest::Options trusting;
    trusting.upstream = upstream.url();
    // OpenSSL reads its trusted certificates from the file named here; being self-signed, this one
    // vouches for itself.
    trusting.env["SSL_CERT_FILE"] = certificate.cert;
    ProxyUnderTest proxy(trusting);
    ASSERT_TRUE(proxy.started());
    RawConnection client(proxy.port());
    client.send("GET /secure HTTP/1.1\r\nHost: h\r\n\r\n");
    EXPECT_EQ(client.read().body, "tls /secure");
    client.send("GET /again HTTP/1.1\r\nHost: h\r\n\r\n");
    EXPECT_EQ(client.read().body, "tls /again");
    EXPECT_EQ(upstream.connectionCount(), 1);  // kept alive over TLS

    // The same upstream without SSL_CERT_FILE: the certificate is now unknown, and the request has
    // to end in 502.
    ProxyUnderTest::Options distrusting;
    distrusting.upstream = upstream.url();
    ProxyUnderTest strict(distrusting);
    ASSERT_TRUE(strict.started());
    EXPECT_EQ(request(strict.port(), "GET", "/secure").status, 502);
    EXPECT_TRUE(strict.process().waitForLog("http: proxy error: tls: "));
}

TEST(UpstreamTransport, ProxiesFromTheEnvironment) {
    Certificate certificate;
    ASSERT_TRUE(certificate.made);
    FakeServer tlsUpstream(
        [](const RecordedRequest& r) {
            return FakeResponse::text(200, "tunnelled " + r.header("Host"));
        },
        certificate.cert, certificate.key);
    FakeForwardProxy forward(tlsUpstream.port());

    ProxyUnderTest::Options plain;
    // The .test domain is reserved and not meant to resolve, so the answer has to come from the
    // forward proxy.
    plain.upstream = "http://cms.test:8000";
    plain.env["HTTP_PROXY"] = forward.url();
    ProxyUnderTest viaProxy(plain);
    ASSERT_TRUE(viaProxy.started());
    EXPECT_EQ(request(viaProxy.port(), "GET", "/page?x=1").body, "via the proxy");

    ProxyUnderTest::Options secure;
    secure.upstream = "https://127.0.0.1:" + std::to_string(tlsUpstream.port());
    secure.env["https_proxy"] = forward.url();
    secure.env["SSL_CERT_FILE"] = certificate.cert;
    ProxyUnderTest loopback(secure);  // loopback upstreams never use the proxy
    ASSERT_TRUE(loopback.started());
    EXPECT_EQ(request(loopback.port(), "GET", "/").body, "tunnelled 127.0.0.1");

    ProxyUnderTest::Options tunnelled;
    tunnelled.upstream = "https://cms.test";
    tunnelled.env["HTTPS_PROXY"] = forward.url();
    tunnelled.env["SSL_CERT_FILE"] = certificate.cert;
    ProxyUnderTest viaTunnel(tunnelled);
    ASSERT_TRUE(viaTunnel.started());
    EXPECT_EQ(request(viaTunnel.port(), "GET", "/", "").body, "tunnelled 127.0.0.1");
    // Exactly two lines, in this order: plain HTTP arrives in absolute form, HTTPS as CONNECT with
    // the default port 443 filled in. The loopback request would have added a third.
    EXPECT_THAT(forward.requestLines(), ::testing::ElementsAre("GET http://cms.test:8000/page?x=1",
                                                               "CONNECT cms.test:443"));
}

TEST(UpstreamTransport, ClientGoingAwayCancelsTheUpstreamRequest) {
    FakeServer upstream([](const RecordedRequest&) {
        FakeResponse slow = FakeResponse::text(200, "late");
        slow.delayMs = 5000;
        return slow;
    });
    ProxyUnderTest::Options options;
    options.upstream = upstream.url();
    ProxyUnderTest proxy(options);
    ASSERT_TRUE(proxy.started());
    {
        RawConnection client(proxy.port());
        client.send("GET /slow HTTP/1.1\r\nHost: h\r\n\r\n");
        // The request must have reached the upstream before the client closes at the end of this
        // block, or there would be nothing to cancel.
        for (int i = 0; i < 200 && upstream.requestCount() == 0; ++i)
            std::this_thread::sleep_for(10ms);
    }
    // Waits about 2 s, well inside the 5 s delay, so the upstream is still holding its answer
    // back.
    for (int i = 0; i < 200 && upstream.abandonedDuringDelay() == 0; ++i)
        std::this_thread::sleep_for(10ms);
    EXPECT_EQ(upstream.abandonedDuringDelay(), 1);
}

TEST(UpstreamTransport, DescriptorsAreReleasedAfterManyMixedRequests) {
    FakeServer upstream([](const RecordedRequest& r) {
        if (r.target == "/close") {
            FakeResponse cut;
            // Promises 50 bytes, sends five and closes, so the proxy has to deal with a truncated
            // answer.
            cut.raw = "HTTP/1.1 200 OK\r\nContent-Length: 50\r\n\r\nshort";
            cut.close = true;
            return cut;
        }
        return FakeResponse::text(200, "fine");
    });
    ProxyUnderTest::Options options;
    options.upstream = upstream.url();
    ProxyUnderTest proxy(options);
    ASSERT_TRUE(proxy.started());
    // Puts what the first request leaves open into the baseline count.
    request(proxy.port(), "GET", "/warm");
    std::this_thread::sleep_for(200ms);
    int before = openDescriptors(proxy.process().pid());
    const std::vector<std::string> kinds = {
        "GET /ok HTTP/1.1\r\nHost: h\r\n\r\n",
        "GET /close HTTP/1.1\r\nHost: h\r\n\r\n",
        "\x16\x03garbage\r\n\r\n",
        "POST /p HTTP/1.1\r\nHost: h\r\nContent-Length: 10\r\n\r\nhalf",
        "GET /contentserverproxy/cache HTTP/1.1\r\nHost: h\r\n\r\n",
        "GET //x HTTP/1.1\r\nHost: h\r\n\r\n",
    };
    std::vector<std::thread> clients;
    for (int t = 0; t < 4; ++t) {
        clients.emplace_back([&, t] {
            for (int i = 0; i < 2500; ++i) {
                RawConnection c(proxy.port());
                // Thread t starts at kind t, so the threads mix the kinds. Over 4 * 2500 = 10000
                // connections, even one descriptor lost in a hundred would add 100, far above the
                // slack of 8.
                c.send(kinds[(i + t) % kinds.size()]);
                // Kind 3 announces ten body bytes and sends four, so read() could wait for an
                // answer that is not due; the client just closes.
                if ((i + t) % kinds.size() != 3) c.read();
            }
        });
    }
    for (auto& c : clients) c.join();
    EXPECT_EQ(request(proxy.port(), "GET", "/ok").body, "fine");
    // Upstream connections may stay pooled; the count settles back to where it was.
    int after = -1;
    for (int i = 0; i < 300; ++i) {
        after = openDescriptors(proxy.process().pid());
        if (after <= before + 8) break;
        std::this_thread::sleep_for(20ms);
    }
    EXPECT_LE(after, before + 8) << "before " << before;
}

}  // namespace
