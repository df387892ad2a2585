/*
 * Sends header and trailer fields of growing size through the proxy in both directions and checks
 * that each arrives whole or is refused with the right status. A fixture starts a fake upstream
 * and a proxy in front of it for each test. The tests compare what the upstream recorded, or what
 * the client read, with the generated text, and use the upstream's request count to see whether a
 * refused request got through. After the rows of a table a plain request shows that the process
 * still works.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "fake_server.hpp"
#include "http_client.hpp"
#include "proxy_under_test.hpp"

namespace {

using namespace testsupport;
using ::testing::HasSubstr;

// 1048576 bytes, for a header as a whole and not for one field. That is why the largest size that
// fits stays 512 bytes below: the request or status line and the other fields need room too.
constexpr size_t kLimit = 1 << 20;

struct Size {
    size_t bytes;
    // Whether a field of this size passes; if not, a request is expected to get 431 and an
    // upstream's answer to become 502.
    bool fits;
};

// Around the 64 KiB a field once could hold, and around the 1 MiB of a header.
const std::vector<Size> kSizes = {
    {65535, true}, {65536, true}, {256 << 10, true}, {kLimit - 512, true}, {kLimit + 1024, false}};

// Repeats the letters a to w. As 23 does not divide a power of two, a block lost or doubled at a
// buffer's edge shifts the pattern: offset 65536 holds 'j' (65536 % 23 is 9), not 'a'. Lower-case
// letters are also valid in a field name.
std::string filler(size_t size) {
    std::string s(size, '\0');
    for (size_t i = 0; i < size; ++i) s[i] = static_cast<char>('a' + i % 23);
    return s;
}

// One process for the whole table: after every row it still answers a plain request.
class FieldSizes : public ::testing::Test {
  protected:
    void SetUp() override {
        // Comes before the proxy, whose options need the upstream's URL.
        upstream_ =
            std::make_unique<FakeServer>([this](const RecordedRequest& r) { return answer(r); });
        ProxyUnderTest::Options options;
        options.upstream = upstream_->url();
        proxy_ = std::make_unique<ProxyUnderTest>(options);
        ASSERT_TRUE(proxy_->started()) << proxy_->process().log();
    }

    FakeResponse answer(const RecordedRequest& r) {
        if (r.target == "/answer-header") {
            return FakeResponse::text(200, "ok", "X-Long: " + value_ + "\r\n");
        }
        if (r.target == "/answer-trailer") {
            FakeResponse out;
            // Written out by hand because the long field has to follow the body: one chunk of 2
            // bytes, "ok", then the zero chunk, then the trailer.
            out.raw =
                "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\nTrailer: X-Long\r\n\r\n"
                "2\r\nok\r\n0\r\nX-Long: " +
                value_ + "\r\n\r\n";
            return out;
        }
        return FakeResponse::text(200, "plain");
    }

    void expectAlive(const std::string& row) {
        RawResponse plain = request(proxy_->port(), "GET", "/plain");
        // Only the start of the log is printed, which keeps a failure readable when the log has
        // grown long.
        EXPECT_EQ(plain.status, 200) << row << "\n" << proxy_->process().log().substr(0, 2000);
        EXPECT_EQ(plain.body, "plain") << row;
    }

    std::unique_ptr<FakeServer> upstream_;
    // Declared after upstream_, so it is destroyed first and the proxy never outlives the server
    // it forwards to.
    std::unique_ptr<ProxyUnderTest> proxy_;
    std::string value_;  // of the answers' long field
};

TEST_F(FieldSizes, RequestHeaderFieldsPassWholeUpToTheLimit) {
    for (auto [size, fits] : kSizes) {
        for (bool inName : {false, true}) {
            std::string row = std::to_string(size) + (inName ? " in the name" : " in the value");
            std::string big = filler(size);
            std::string field = inName ? "X-" + big + ": 1" : "Cookie: " + big;
            // Taken anew for each row, since the plain request of expectAlive reaches the upstream
            // and is counted too.
            size_t before = upstream_->requestCount();
            RawResponse got = request(proxy_->port(), "GET", "/with-field", field + "\r\n");
            if (fits) {
                EXPECT_EQ(got.status, 200) << row;
                // Has to stop the test on failure: otherwise back() below could be another row's
                // request, or be called on an empty list.
                ASSERT_EQ(upstream_->requestCount(), before + 1) << row;
                const RecordedRequest seen = upstream_->requests().back();
                EXPECT_EQ(seen.header(inName ? "X-" + big : std::string("Cookie")),
                          inName ? "1" : big)
                    << row;
            } else {
                EXPECT_EQ(got.status, 431) << row;
                // The refusal comes from the proxy itself: the upstream must not see the request
                // at all.
                EXPECT_EQ(upstream_->requestCount(), before) << row;
            }
            expectAlive(row);
        }
    }
    // Far past the limit the answer is still 431, not a reset.
    RawResponse huge =
        request(proxy_->port(), "GET", "/with-field", "Cookie: " + filler(4 * kLimit) + "\r\n");
    EXPECT_EQ(huge.status, 431);
    expectAlive("4 MiB");
}

// A header that grew the connection's buffer, alone and with a request
// pipelined behind it: the kept-alive connection goes on with both.
TEST_F(FieldSizes, KeptAliveConnectionGoesOnAfterALargeHeader) {
    const std::string large =
        "GET /with-field HTTP/1.1\r\nHost: h\r\nCookie: " + filler(200 * 1024) + "\r\n\r\n";
    const std::string small = "GET /plain HTTP/1.1\r\nHost: h\r\n\r\n";
    RawConnection connection(proxy_->port());
    connection.send(large);
    EXPECT_EQ(connection.read().status, 200);
    connection.send(small);
    EXPECT_EQ(connection.read().body, "plain");
    // All three go out in one send, so the bytes of the next request can already sit in the buffer
    // behind a large header. Three answers with 200 show that none of them was lost.
    connection.send(large + small + large);
    for (int i = 0; i < 3; ++i) EXPECT_EQ(connection.read().status, 200) << i;
    connection.send(small);
    EXPECT_EQ(connection.read().body, "plain");
}

TEST_F(FieldSizes, RequestTrailersReachTheUpstreamWhole) {
    for (auto [size, fits] : kSizes) {
        std::string row = std::to_string(size);
        std::string big = filler(size);
        RawConnection connection(proxy_->port());
        size_t before = upstream_->requestCount();
        // The chunk size carries an extension, "name=value", which must not end up in the body:
        // the upstream has to record just the four bytes "body".
        connection.send(
            "POST /upload HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked\r\nTrailer: "
            "X-Long\r\n\r\n"
            "4;name=value\r\nbody\r\n0\r\nX-Long: " +
            big + "\r\n\r\n");
        RawResponse got = connection.read();
        if (fits) {
            EXPECT_EQ(got.status, 200) << row;
            ASSERT_EQ(upstream_->requestCount(), before + 1) << row;
            const RecordedRequest seen = upstream_->requests().back();
            EXPECT_EQ(seen.body, "body") << row;
            EXPECT_EQ(seen.header("Trailer"), "X-Long") << row;
            // The trailer is compared as raw text, line end included, so a change to its name or
            // spacing would show too.
            EXPECT_EQ(seen.rawTrailers, "X-Long: " + big + "\r\n") << row;
        } else {
            EXPECT_EQ(got.status, 431) << row;
            EXPECT_EQ(upstream_->requestCount(), before) << row;
        }
        expectAlive(row);
    }
}

TEST_F(FieldSizes, AnswerFieldsAreRelayedWholeOrGive502) {
    for (auto [size, fits] : kSizes) {
        std::string row = std::to_string(size);
        // Set before either request is sent, because answer() reads it while serving them.
        value_ = filler(size);
        RawResponse header = request(proxy_->port(), "GET", "/answer-header");
        RawResponse trailer = request(proxy_->port(), "GET", "/answer-trailer");
        if (fits) {
            EXPECT_EQ(header.status, 200) << row;
            EXPECT_EQ(header.header("X-Long"), value_) << row;
            EXPECT_EQ(header.body, "ok") << row;
            EXPECT_TRUE(trailer.complete) << row;
            EXPECT_EQ(trailer.body, "ok") << row;
            // Looked for in the raw answer to pin down its place: directly after the zero chunk,
            // and followed by the empty line that ends the message.
            EXPECT_THAT(trailer.raw, HasSubstr("0\r\nX-Long: " + value_ + "\r\n\r\n")) << row;
        } else {
            // Nothing has gone to the client when the header proves too large, so the status can
            // still become 502.
            EXPECT_EQ(header.status, 502) << row;
            // The trailer comes after the answer has begun: the answer is cut short.
            EXPECT_FALSE(trailer.complete) << row;
        }
        expectAlive(row);
    }
    // Only the last size is over the limit, and it leaves both messages: this one from the header,
    // the next from the trailer.
    EXPECT_TRUE(proxy_->process().waitForLog("http: proxy error: header limit exceeded"));
    EXPECT_TRUE(proxy_->process().waitForLog(
        "httputil: ReverseProxy read error during body copy: header limit exceeded"));
}

}  // namespace
