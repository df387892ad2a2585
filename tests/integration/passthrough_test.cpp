/*
 * Runs a proxy in front of a scripted upstream and compares both ends: what the upstream recorded,
 * and what the client got back in status, headers and body bytes. A test usually builds a
 * FakeServer with a handler, starts the proxy on its address through the fixture, then talks to
 * the proxy's port. Raw connections serve where exact bytes, pipelining or the closing of a
 * connection matter. Tests of a dead upstream or of one that refuses early build their own proxy
 * instead. Small helpers make bodies whose corruption shows in a digest or a direct comparison.
 */
#include <arpa/inet.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <poll.h>
#include <unistd.h>
#include <zlib.h>

#include <atomic>
#include <sstream>
#include <thread>

#include "fake_server.hpp"
#include "http_client.hpp"
#include "proxy_under_test.hpp"

namespace {

using namespace testsupport;
using namespace std::chrono_literals;
using ::testing::HasSubstr;

// Adding 16 to MAX_WBITS makes zlib write a gzip wrapper instead of its own. No header fields are
// set, so the modification time is zero and the same input gives the same bytes within a run; the
// tests rely on this when they call it again to get the expected answer.
std::string gzip(const std::string& data) {
    z_stream z{};
    deflateInit2(&z, Z_DEFAULT_COMPRESSION, Z_DEFLATED, 16 + MAX_WBITS, 8, Z_DEFAULT_STRATEGY);
    // The bound lets a single deflate call with Z_FINISH take the whole input, so no loop is
    // needed; the string is cut to total_out afterwards.
    std::string out(deflateBound(&z, data.size()) + 32, '\0');
    z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
    z.avail_in = static_cast<uInt>(data.size());
    z.next_out = reinterpret_cast<Bytef*>(out.data());
    z.avail_out = static_cast<uInt>(out.size());
    deflate(&z, Z_FINISH);
    out.resize(z.total_out);
    deflateEnd(&z);
    return out;
}

// Lower-case hex, high half of each byte first: the byte 0xAF becomes "af", and the 16 bytes of
// the digest become 32 characters.
std::string md5(const std::string& data) {
    unsigned char digest[16];
    unsigned int length = 0;
    EVP_Digest(data.data(), data.size(), digest, &length, EVP_md5(), nullptr);
    std::string hex;
    for (unsigned i = 0; i < length; ++i)
        hex += "0123456789abcdef"[digest[i] >> 4], hex += "0123456789abcdef"[digest[i] & 15];
    return hex;
}

// Letters only, so a body never holds a line end that could pass for framing. Steps of 7 run
// through all 26 letters, and i / 1000 shifts the cycle every 1000 bytes: index 1 gives 'h', index
// 1000 gives 7001 % 26 = 7, again 'h', where 7000 alone would give 'g'. Blocks that are lost or
// swapped are thus likely to change the digest.
std::string pattern(size_t size) {
    std::string s(size, '\0');
    for (size_t i = 0; i < size; ++i) s[i] = static_cast<char>('a' + (i * 7 + i / 1000) % 26);
    return s;
}

// An upstream that answers every request with its target, and records it.
FakeResponse echoTarget(const RecordedRequest& r) {
    return FakeResponse::text(200, "upstream saw " + r.target, "Content-Type: text/plain\r\n");
}

// The proxy belongs to the fixture, so it is destroyed after the test body's local upstream.
// port() dereferences proxy_ and may be called only after start().
class PassThrough : public ::testing::Test {
  protected:
    // The path is appended to the upstream's address as it stands and may carry a query, as in
    // "/base?lang=de". The function must return void for ASSERT_TRUE to compile, and a failure
    // there leaves this helper, not the calling test.
    void start(FakeServer& upstream, const std::string& path = "") {
        ProxyUnderTest::Options options;
        options.upstream = upstream.url() + path;
        proxy_ = std::make_unique<ProxyUnderTest>(options);
        ASSERT_TRUE(proxy_->started()) << proxy_->process().log();
    }
    int port() const { return proxy_->port(); }
    std::unique_ptr<ProxyUnderTest> proxy_;
};

// Sorts targets into three outcomes: relayed unchanged, refused by the proxy itself, or redirected
// to the cleaned path. The last two must not cost an upstream request.
TEST_F(PassThrough, RoutesAndCleaning) {
    FakeServer upstream(echoTarget);
    start(upstream);
    struct Case {
        std::string method, target;
        int status;
        std::string upstreamTarget;  // empty: must not reach the upstream
        std::string location;
    };
    // Neighbouring rows mark the borders. The cache path with a trailing slash is relayed while
    // the one without it gives 405 for GET, and a capital C is enough to make another path.
    // Cleaning keeps the query and a trailing slash: "/a/./b/" goes to "/a/b/", and it redirects a
    // POST as well as a GET.
    const std::vector<Case> cases = {
        {"GET", "/contentserver/export/", 200, "/contentserver/export/", ""},
        {"GET", "/contentserver/export/x?y=1", 200, "/contentserver/export/x?y=1", ""},
        {"GET", "/contentserverproxy/cache/", 200, "/contentserverproxy/cache/", ""},
        {"DELETE", "/contentserverproxy/cache/sub", 200, "/contentserverproxy/cache/sub", ""},
        {"GET", "/Contentserver/export", 200, "/Contentserver/export", ""},
        {"GET", "/contentserverproxy/cache", 405, "", ""},
        {"GET", "//contentserver/export", 301, "", "/contentserver/export"},
        {"GET", "/x/../contentserver/export?workspace=a", 301, "",
         "/contentserver/export?workspace=a"},
        {"POST", "/a/./b/", 301, "", "/a/b/"},
        {"OPTIONS", "*", 400, "", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.method + " " + c.target);
        // One upstream serves the whole table, so each row is judged by the growth of the count,
        // not by its total.
        size_t before = upstream.requestCount();
        RawResponse response = request(port(), c.method, c.target);
        EXPECT_EQ(response.status, c.status);
        if (c.upstreamTarget.empty()) {
            EXPECT_EQ(upstream.requestCount(), before);
        } else {
            // Has to be an ASSERT: back() on an empty list would be undefined if nothing had
            // arrived.
            ASSERT_EQ(upstream.requestCount(), before + 1);
            EXPECT_EQ(upstream.requests().back().target, c.upstreamTarget);
            EXPECT_EQ(upstream.requests().back().method, c.method);
        }
        if (!c.location.empty()) {
            EXPECT_EQ(response.header("Location"), c.location);
        }
    }
    RawResponse moved = request(port(), "GET", "//contentserver/export");
    EXPECT_EQ(moved.body, "<a href=\"/contentserver/export\">Moved Permanently</a>.\n\n");
    EXPECT_EQ(moved.header("Content-Type"), "text/html; charset=utf-8");
}

// Sends two requests over one client connection: the first has hop-by-hop headers and no
// User-Agent or Accept-Encoding, the second brings both of its own.
TEST_F(PassThrough, RewritesTheRequest) {
    FakeServer upstream(echoTarget);
    start(upstream, "/base?lang=de");
    RawConnection client(port());
    // Connection names X-Debug, which makes that ordinary header valid for this hop only, so it
    // must vanish along with the standard ones. X-Kept comes twice to show that repeated headers
    // are not merged or dropped.
    client.send(
        "GET /page%2Fx?x=1 HTTP/1.1\r\nHost: shop.example\r\nConnection: keep-alive, X-Debug\r\n"
        "X-Debug: 1\r\nKeep-Alive: 5\r\nTe: trailers\r\nProxy-Authorization: p\r\n"
        "X-Forwarded-For: 10.0.0.1\r\nX-Kept: a\r\nX-Kept: b\r\n\r\n");
    RawResponse response = client.read();
    ASSERT_EQ(response.status, 200);
    ASSERT_EQ(upstream.requestCount(), 1u);
    RecordedRequest seen = upstream.requests()[0];
    // The configured path goes in front and its query comes first, joined by "&". The %2F must
    // stay encoded, since decoding it would add a path segment.
    EXPECT_EQ(seen.target, "/base/page%2Fx?lang=de&x=1");
    EXPECT_EQ(seen.version, "HTTP/1.1");
    EXPECT_EQ(seen.header("Host"), "shop.example");
    // The client sent none, and the proxy must not put in a name of its own.
    EXPECT_FALSE(seen.hasHeader("User-Agent"));
    for (const char* gone : {"X-Debug", "Keep-Alive", "Te", "Proxy-Authorization", "Connection"}) {
        EXPECT_FALSE(seen.hasHeader(gone)) << gone;
    }
    // The client's address is appended to the list that came in; the second request has no list
    // and gets the address alone.
    EXPECT_EQ(seen.header("X-Forwarded-For"), "10.0.0.1, 127.0.0.1");
    EXPECT_EQ(seen.headerCount("X-Kept"), 2u);
    // Added by the proxy because the client named no encoding. The second request asks for br, and
    // that is passed on untouched.
    EXPECT_EQ(seen.header("Accept-Encoding"), "gzip");

    client.send("GET /q HTTP/1.1\r\nHost: h\r\nUser-Agent: agent/1\r\nAccept-Encoding: br\r\n\r\n");
    EXPECT_EQ(client.read().status, 200);
    RecordedRequest second = upstream.requests()[1];
    EXPECT_EQ(second.header("User-Agent"), "agent/1");
    EXPECT_EQ(second.header("Accept-Encoding"), "br");
    EXPECT_EQ(second.header("X-Forwarded-For"), "127.0.0.1");
    // Both requests went over one kept-alive upstream connection.
    EXPECT_EQ(upstream.connectionCount(), 1);
}

// Moves 5 MiB in three ways: an upload with a known length, a chunked upload, and a chunked
// download with a trailer. Uploads are checked by the digest the upstream computes over what it
// received.
TEST_F(PassThrough, StreamsLargeBodiesBothWays) {
    const std::string big = pattern(5 << 20);
    // The handler holds a reference to big, which is declared first and so outlives the server
    // that calls it.
    FakeServer upstream([&](const RecordedRequest& r) {
        FakeResponse out;
        if (r.method == "POST") {
            out = FakeResponse::text(200, md5(r.body));
        } else {
            // Chunked answer in uneven pieces.
            out.raw = "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\nTrailer: X-Digest\r\n\r\n";
            // 5242880 bytes in steps of 70001 make 74 full pieces and a last one of 62806, so
            // chunk borders fall at odd offsets. Sizes are written in hex, as chunked coding
            // requires: 70001 becomes "11171".
            for (size_t pos = 0; pos < big.size(); pos += 70001) {
                std::string piece = big.substr(pos, 70001);
                char size[32];
                snprintf(size, sizeof size, "%zx\r\n", piece.size());
                out.raw += size + piece + "\r\n";
            }
            out.raw += "0\r\nX-Digest: " + md5(big) + "\r\n\r\n";
        }
        return out;
    });
    start(upstream);
    RawResponse posted = request(port(), "POST", "/upload", "", big);
    EXPECT_EQ(posted.body, md5(big));

    RawConnection chunked(port());
    std::string text = "POST /upload HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked\r\n\r\n";
    // Five chunks of exactly 1 MiB, each announced as "100000" in hex; the zero chunk after the
    // loop ends the body.
    for (size_t pos = 0; pos < big.size(); pos += 1 << 20) {
        char size[32];
        snprintf(size, sizeof size, "%zx\r\n", std::min<size_t>(1 << 20, big.size() - pos));
        text += size + big.substr(pos, 1 << 20) + "\r\n";
    }
    text += "0\r\n\r\n";
    chunked.send(text);
    EXPECT_EQ(chunked.read().body, md5(big));
    // With no length known in advance, the body must go on as chunked rather than be collected to
    // count it.
    EXPECT_EQ(upstream.requests().back().header("Transfer-Encoding"), "chunked");

    RawConnection download(port());
    download.send("GET /big HTTP/1.1\r\nHost: h\r\n\r\n");
    RawResponse got = download.read();
    EXPECT_TRUE(got.complete);
    EXPECT_EQ(got.body.size(), big.size());
    EXPECT_EQ(md5(got.body), md5(big));
    EXPECT_EQ(got.header("Trailer"), "X-Digest");
    // Looks at the raw bytes because the trailer comes after the last chunk, outside the body: its
    // place there matters as much as its value.
    EXPECT_THAT(got.raw, HasSubstr("0\r\nX-Digest: " + md5(big) + "\r\n\r\n"));
}

// The same page is fetched twice. When the proxy added Accept-Encoding itself it must undo the
// compression; when the client sent the header, the compressed bytes belong to the client and pass
// unchanged.
TEST_F(PassThrough, GzipIsDecodedOnlyWhenTheProxyAskedForIt) {
    const std::string page = pattern(200000);
    FakeServer upstream([&](const RecordedRequest& r) {
        // Compresses only for exactly "gzip", so the Content-Encoding seen in the second half also
        // proves that the header reached the upstream.
        if (r.header("Accept-Encoding") != "gzip") return FakeResponse::text(200, page);
        return FakeResponse::text(200, gzip(page), "Content-Encoding: gzip\r\n");
    });
    start(upstream);
    RawResponse plain = request(port(), "GET", "/page");
    EXPECT_EQ(plain.body, page);
    EXPECT_FALSE(plain.hasHeader("Content-Encoding"));
    // The upstream's length counted compressed bytes and would be wrong for the decoded page, so
    // the answer goes out chunked.
    EXPECT_FALSE(plain.hasHeader("Content-Length"));
    EXPECT_EQ(plain.header("Transfer-Encoding"), "chunked");

    RawResponse compressed = request(port(), "GET", "/page", "Accept-Encoding: gzip\r\n");
    EXPECT_EQ(compressed.body, gzip(page));
    EXPECT_EQ(compressed.header("Content-Encoding"), "gzip");
    EXPECT_EQ(compressed.header("Content-Length"), std::to_string(gzip(page).size()));
}

TEST_F(PassThrough, UpstreamDownGives502) {
    ProxyUnderTest::Options options;
    // The upstream address is a port with no server started on it, so the connection attempt is
    // refused at once instead of timing out.
    options.upstream = "http://127.0.0.1:" + std::to_string(freePort());
    ProxyUnderTest proxy(options);
    ASSERT_TRUE(proxy.started());
    RawResponse response = request(proxy.port(), "GET", "/x");
    EXPECT_EQ(response.status, 502);
    EXPECT_EQ(response.body, "");
    // The log is waited for, as the line need not be there yet when the client has its answer.
    EXPECT_TRUE(proxy.process().waitForLog("http: proxy error: dial tcp 127.0.0.1:"));
    EXPECT_THAT(proxy.process().log(), HasSubstr("connection refused"));
}

// A 502 given before the request's body was read ends the connection: the
// body's bytes are never read as the client's next request.
TEST_F(PassThrough, UpstreamDownBeforeTheBodyClosesTheConnection) {
    ProxyUnderTest::Options options;
    options.upstream = "http://127.0.0.1:" + std::to_string(freePort());
    ProxyUnderTest proxy(options);
    ASSERT_TRUE(proxy.started());
    // The body is itself a well-formed request of 32 bytes. Were it read as the next request, it
    // would cause a further 502 and a further log line. It is framed once as "Content-Length: 32"
    // and once as a chunk of size "20", which is 32 in hex.
    const std::string inner = "GET /inner HTTP/1.1\r\nHost: h\r\n\r\n";
    for (const std::string& framing : {"Content-Length: " + std::to_string(inner.size()) + "\r\n",
                                       std::string("Transfer-Encoding: chunked\r\n")}) {
        SCOPED_TRACE(framing);
        const bool chunked = framing.starts_with("Transfer");
        std::ostringstream size;
        size << std::hex << inner.size();
        RawConnection client(proxy.port());
        client.send("POST /form HTTP/1.1\r\nHost: h\r\n" + framing + "\r\n" +
                    (chunked ? size.str() + "\r\n" + inner + "\r\n0\r\n\r\n" : inner));
        RawResponse answer = client.read();
        EXPECT_EQ(answer.status, 502);
        EXPECT_EQ(answer.header("Connection"), "close");
        EXPECT_TRUE(client.closedByPeer());
    }
    // One for each request: none for a body taken for a request.
    ASSERT_TRUE(proxy.process().waitForLog("http: proxy error: ", 5s, 2));
    // The wait above proves only that two lines came. The pause gives a third one time to appear
    // before the exact count.
    std::this_thread::sleep_for(200ms);
    EXPECT_EQ(proxy.process().countInLog("http: proxy error: "), 2u) << proxy.process().log();
}

// HTTP/1.0 closes after the answer unless the client asks for keep-alive, and the proxy must
// confirm that in its own Connection header. The status line follows the client's version too.
TEST_F(PassThrough, Http10AndKeepAlive) {
    FakeServer upstream(echoTarget);
    start(upstream);
    RawConnection one(port());
    one.send("GET /a HTTP/1.0\r\n\r\n");
    RawResponse first = one.read();
    EXPECT_EQ(first.statusLine, "HTTP/1.0 200 OK");
    EXPECT_EQ(first.body, "upstream saw /a");
    EXPECT_TRUE(one.closedByPeer());

    RawConnection kept(port());
    kept.send("GET /b HTTP/1.0\r\nConnection: keep-alive\r\n\r\n");
    RawResponse second = kept.read();
    EXPECT_EQ(second.header("Connection"), "keep-alive");
    // Both requests arrive in one write, so what is read beyond the first must be kept for the
    // second, and the answers must come in order.
    kept.send("GET /c HTTP/1.1\r\nHost: h\r\n\r\nGET /d HTTP/1.1\r\nHost: h\r\n\r\n");  // pipelined
    EXPECT_EQ(kept.read().body, "upstream saw /c");
    EXPECT_EQ(kept.read().body, "upstream saw /d");
}

TEST_F(PassThrough, BadRequestsAreRefusedAndOthersGoOn) {
    FakeServer upstream(echoTarget);
    start(upstream);
    struct Case {
        const char* name;
        std::string bytes;
        // Zero means that any status, or none, will do; only the closing of the connection is then
        // checked.
        int status;
    };
    // The framing rows matter most: a length together with chunked, in either order, a coding
    // other than chunked, and chunked given twice all leave the body's end open to two readings,
    // so they are refused rather than interpreted.
    const std::vector<Case> cases = {
        {"garbage", "\x01\x02garbage\r\n\r\n", 400},
        {"oversized header",
         "GET / HTTP/1.1\r\nHost: h\r\nX-Big: " + std::string(1100000, 'a') + "\r\n\r\n", 431},
        {"length and chunked",
         "POST / HTTP/1.1\r\nHost: h\r\nContent-Length: 3\r\nTransfer-Encoding: "
         "chunked\r\n\r\n0\r\n\r\n",
         400},
        {"chunked and length",
         "POST / HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked\r\nContent-Length: "
         "3\r\n\r\n0\r\n\r\n",
         400},
        {"gzip coding",
         "POST / HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: gzip\r\nContent-Length: 3\r\n\r\nabc",
         400},
        {"chunked twice",
         "POST / HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked\r\nTransfer-Encoding: "
         "chunked\r\n\r\n0\r\n\r\n",
         400},
        {"space before colon", "GET / HTTP/1.1\r\nHost : h\r\n\r\n", 400},
        {"bare LF", "GET / HTTP/1.1\nHost: h\n\n", 400},
        {"no host", "GET / HTTP/1.1\r\n\r\n", 400},
        {"bad chunk size",
         "POST / HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\nabc\r\n0\r\n\r\n",
         0},
        {"HTTP/2.0", "GET / HTTP/2.0\r\nHost: h\r\n\r\n", 400},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A new connection for each row, since each one must end up closed by the proxy.
        RawConnection connection(port());
        connection.send(c.bytes);
        RawResponse response = connection.read();
        if (c.status != 0) {
            EXPECT_EQ(response.status, c.status);
        }
        EXPECT_TRUE(connection.closedByPeer());
    }
    // Covers the bad chunk size as well: its header is well formed, yet the request must not show
    // up at the upstream as a POST.
    for (const RecordedRequest& r : upstream.requests()) EXPECT_NE(r.method, "POST") << r.rawHead;
    EXPECT_EQ(request(port(), "GET", "/still-serving").body, "upstream saw /still-serving");
}

// Separates a failure after the header from one before it. For "/cut" the 200 is already on its
// way, so the proxy can only break off; for "/garbage" nothing has been sent and a 502 is still
// possible.
TEST_F(PassThrough, UpstreamFailingMidBodyEndsThatAnswerOnly) {
    FakeServer upstream([](const RecordedRequest& r) {
        FakeResponse out;
        if (r.target == "/cut") {
            // Promises 100000 bytes, sends 1000 and closes, which the client must see as an
            // incomplete answer and not as a short but whole one.
            out.raw = "HTTP/1.1 200 OK\r\nContent-Length: 100000\r\n\r\n" + std::string(1000, 'x');
            out.close = true;
        } else if (r.target == "/garbage") {
            out.raw = "NOT HTTP AT ALL\r\n\r\n";
            out.close = true;
        } else {
            out = echoTarget(r);
        }
        return out;
    });
    start(upstream);
    RawConnection cut(port());
    cut.send("GET /cut HTTP/1.1\r\nHost: h\r\n\r\n");
    RawResponse partial = cut.read();
    EXPECT_FALSE(partial.complete);
    EXPECT_TRUE(
        proxy_->process().waitForLog("httputil: ReverseProxy read error during body copy: "));
    EXPECT_EQ(request(port(), "GET", "/garbage").status, 502);
    EXPECT_EQ(request(port(), "GET", "/fine").body, "upstream saw /fine");
}

// A client that sends its end of stream while the upstream works on its
// answer is gone for the proxy (it is not answered); what it sent behind that request, but not
// whole, is all there will be of the next one, and the connection ends.
TEST_F(PassThrough, AClientThatEndsItsStreamBehindARequestIsNotWaitedFor) {
    FakeServer upstream([](const RecordedRequest& r) {
        FakeResponse out = echoTarget(r);
        // Keeps the first request in progress long enough for the client's end of stream to reach
        // the proxy before the answer does.
        out.delayMs = 300;
        return out;
    });
    start(upstream);
    // One remainder breaks off inside a header, the other inside a body with 4 of its 10 bytes
    // sent; neither can ever become a whole request.
    for (const std::string behind :
         {"GET /next HTTP/1.1\r\nHost: h\r\nX-Cut: he",
          "POST /next HTTP/1.1\r\nHost: h\r\nContent-Length: 10\r\n\r\nhalf"}) {
        SCOPED_TRACE(behind);
        RawConnection client(port());
        client.send("GET /slow HTTP/1.1\r\nHost: h\r\n\r\n" + behind);
        client.halfClose();
        // Nobody is left to answer: no answer, and the connection closes
        // rather than wait for the rest.
        EXPECT_FALSE(client.read().complete);
        EXPECT_TRUE(client.closedByPeer(3000));
    }
}

// An upstream that refuses an upload from its header alone: it answers, never
// reads the body, and then keeps the connection open or closes it at once.
class RefusingUpstream {
  public:
    RefusingUpstream(std::string answer, bool keepOpen)
        : answer_(std::move(answer)), keepOpen_(keepOpen) {
        listenFd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        // The port stays zero, so bind picks a free one and getsockname reads back which.
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof address;
        ::bind(listenFd_, reinterpret_cast<sockaddr*>(&address), sizeof address);
        ::listen(listenFd_, 8);
        ::getsockname(listenFd_, reinterpret_cast<sockaddr*>(&address), &length);
        port_ = ntohs(address.sin_port);
        // Started last, when the socket listens and the port is known. Connections made before the
        // thread runs wait in the backlog.
        thread_ = std::thread([this] { serve(); });
    }
    // The order counts: the flag goes first, then shutdown wakes a thread blocked in accept4, and
    // the descriptor is closed only after the join, so its number cannot be reused while the
    // thread still holds it.
    ~RefusingUpstream() {
        stop_ = true;
        ::shutdown(listenFd_, SHUT_RDWR);
        thread_.join();
        ::close(listenFd_);
    }
    std::string url() const { return "http://127.0.0.1:" + std::to_string(port_); }

  private:
    // Serves one connection at a time, so the next waits until the current one is closed.
    void serve() {
        while (!stop_) {
            int fd = ::accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC);
            if (fd < 0) return;
            std::string head;
            char c;
            // Reads single bytes to stop right at the blank line, leaving all of the body unread
            // in the socket.
            while (head.find("\r\n\r\n") == std::string::npos && ::recv(fd, &c, 1, 0) == 1)
                head += c;
            ::send(fd, answer_.data(), answer_.size(), MSG_NOSIGNAL);
            // Held open, unread, until the proxy closes it (bounded).
            for (int i = 0; keepOpen_ && !stop_ && i < 200; ++i) {
                // Asks for the peer's close only. With POLLIN the unread body would end every poll
                // at once and the connection would not be held.
                pollfd p{fd, POLLRDHUP, 0};
                if (::poll(&p, 1, 50) > 0) break;
            }
            ::close(fd);
        }
    }

    std::string answer_;
    bool keepOpen_;
    int listenFd_ = -1;
    int port_ = 0;
    // Written by the destroying thread while serve() reads it, hence atomic.
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

// The client sends only part of its upload and then waits, so a proxy that insisted on the whole
// body before relaying the answer would hang here.
TEST(PassThroughEarlyAnswer, IsRelayedWhileTheBodyIsStillComing) {
    struct Case {
        const char* name;
        std::string answer;
        bool keepOpen;
        int status;
    };
    const std::vector<Case> cases = {
        {"413, kept open", "HTTP/1.1 413 Payload Too Large\r\nContent-Length: 8\r\n\r\ntoo big\n",
         true, 413},
        {"401, kept open", "HTTP/1.1 401 Unauthorized\r\nContent-Length: 0\r\n\r\n", true, 401},
        {"501, closed",
         "HTTP/1.1 501 Not Implemented\r\nContent-Length: 4\r\nConnection: close\r\n\r\nnope",
         false, 501},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Declared before the proxy and therefore destroyed after it, so the proxy is gone before
        // the upstream's thread is joined.
        RefusingUpstream upstream(c.answer, c.keepOpen);
        ProxyUnderTest::Options options;
        options.upstream = upstream.url();
        ProxyUnderTest proxy(options);
        ASSERT_TRUE(proxy.started());
        // Neither body is ever finished: the first announces 100 MiB and sends 256 KiB, the second
        // sends one chunk and no zero chunk. That chunk's size, 262144, is "40000" in hex.
        for (const char* framing : {"Content-Length: 104857600", "Transfer-Encoding: chunked"}) {
            RawConnection connection(proxy.port());
            std::string part = pattern(256 << 10);
            std::string body =
                std::string(framing).starts_with("Content") ? part : "40000\r\n" + part + "\r\n";
            connection.send(std::string("PUT /upload HTTP/1.1\r\nHost: h\r\n") + framing +
                            "\r\n\r\n" + body);
            RawResponse got = connection.read();
            EXPECT_EQ(got.status, c.status) << framing;
            // The rest of the upload may still be on its way, so the connection cannot be used for
            // another request.
            EXPECT_EQ(got.header("Connection"), "close") << framing;
            EXPECT_TRUE(connection.closedByPeer()) << framing;
        }
        // An early refusal is a proper answer and must not be logged as an upstream failure, even
        // where the upstream closes with the body unread.
        EXPECT_EQ(proxy.process().countInLog("proxy error"), 0u) << proxy.process().log();
    }
}

}  // namespace
