/*
 * Feeds complete messages and small pieces to the request and response parsers and checks fields,
 * body, trailers and the limit on header size. One helper offers all bytes at once and drains the
 * body through a small buffer; the other drops what has been parsed, as a connection would. The
 * last test covers the field container by itself.
 */
#include "tolvrane/http/message_parser.hpp"

#include <gtest/gtest.h>

#include <boost/beast/http/error.hpp>

namespace tolvrane::http {
namespace {

namespace bhttp = boost::beast::http;

// Feeds the whole message at once, as a connection's buffer would hold it.
template <bool isRequest>
boost::system::error_code parse(MessageParser<isRequest>& parser, const std::string& bytes,
                                std::string* body = nullptr) {
    std::array<char, 4096> room;
    boost::system::error_code ec;
    size_t used = 0;
    while (!parser.is_done()) {
        // Set anew on each round, because the parser stops with need_buffer once this room is
        // full.
        parser.setBodyBuffer(room);
        used += parser.put(boost::asio::buffer(bytes.data() + used, bytes.size() - used), ec);
        // Taken before the error is looked at, since a round that ends in need_buffer has also
        // delivered bytes.
        if (body) body->append(room.data(), parser.bodyReceived());
        if (ec == bhttp::error::need_buffer) continue;
        // Stops on a real error, or when the input is used up with the header complete but the
        // body not; without the second case a short body would keep the loop going.
        if (ec || (!parser.is_done() && parser.is_header_done() && used == bytes.size())) break;
    }
    return ec;
}

// A name or value of this length breaks the limit by itself, whatever else the header holds.
constexpr size_t kOverLimit = kHeaderLimit + 1;

// Sizes around the old 64 KiB field limit and the header limit.
const std::vector<size_t> kFieldSizes = {65535, 65536, 256 << 10, kHeaderLimit - 200, kOverLimit};

TEST(MessageParser, RequestFieldsOfAnySizeWithinTheLimit) {
    for (size_t size : kFieldSizes) {
        for (bool inName : {false, true}) {
            std::string big(size, 'v');
            std::string field = inName ? "X-" + big + ": 1" : "X-Long: " + big;
            RequestParser parser;
            auto ec =
                parse(parser, "GET /p?q HTTP/1.1\r\nHost: h\r\n" + field + "\r\nx-user: u\r\n\r\n");
            SCOPED_TRACE(std::to_string(size) + (inName ? " name" : " value"));
            if (size == kOverLimit) {
                EXPECT_EQ(ec, bhttp::error::header_limit);
                continue;
            }
            ASSERT_FALSE(ec) << ec.message();
            EXPECT_EQ(parser.methodString(), "GET");
            EXPECT_EQ(parser.target(), "/p?q");
            EXPECT_EQ(parser.fields().size(), 3u);
            // The long name was sent with a capital X and is looked up in lower case, so matching
            // must ignore case at any length.
            EXPECT_EQ(parser.fields()[inName ? "x-" + big : std::string("x-long")],
                      inName ? "1" : big);
            EXPECT_EQ(parser.fields()["X-User"], "u");
        }
    }
}

// As a connection reads: pieces of 16 KiB, parsed fields dropped from the buffer.
boost::system::error_code parseInPieces(RequestParser& parser, const std::string& bytes) {
    std::string buffer;
    boost::system::error_code ec;
    for (size_t at = 0; at < bytes.size() && !parser.is_header_done();) {
        size_t piece = std::min<size_t>(16 << 10, bytes.size() - at);
        buffer.append(bytes, at, piece);
        at += piece;
        size_t used = parser.put(boost::asio::buffer(buffer), ec);
        buffer.erase(0, used);
        // need_more is the normal answer while the header is incomplete; anything else ends the
        // parse.
        if (ec && ec != bhttp::error::need_more) return ec;
    }
    return parser.is_header_done() ? boost::system::error_code{} : ec;
}

// Each field line is 5 bytes, so the two headers are about 500,000 and 1,500,000 bytes. No piece
// comes near the limit alone, so the larger one is refused only if the parser also counts bytes
// already dropped from the buffer.
TEST(MessageParser, WholeHeaderHeldToTheLimitWhenReadInPieces) {
    for (auto [fields, fits] :
         {std::pair{size_t{100000}, true}, std::pair{size_t{300000}, false}}) {
        std::string head = "GET / HTTP/1.1\r\nHost: h\r\n";
        for (size_t i = 0; i < fields; ++i) head += "a: \r\n";
        RequestParser parser;
        auto ec = parseInPieces(parser, head + "\r\n");
        if (fits) {
            EXPECT_FALSE(ec) << ec.message();
            // Fields of the same name are kept one by one, and Host adds one more.
            EXPECT_EQ(parser.fields().size(), fields + 1);
        } else {
            EXPECT_EQ(ec, bhttp::error::header_limit) << fields;
        }
    }
}

// The body is the two chunks joined, without the sizes or the extension. A field after the last
// chunk must not appear among the header fields, where it could pass for one sent up front.
TEST(MessageParser, ChunkedBodyTrailersKeptApart) {
    for (size_t size : {size_t{65536}, size_t{256 << 10}, size_t{kHeaderLimit - 200}}) {
        std::string big(size, 't');
        RequestParser parser;
        std::string body;
        auto ec = parse(
            parser,
            "POST / HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked\r\nTrailer: X-Sum\r\n\r\n"
            "5;ext=1\r\nhello\r\n6\r\n world\r\n0\r\nX-Sum: " +
                big + "\r\n\r\n",
            &body);
        ASSERT_FALSE(ec) << size << ": " << ec.message();
        EXPECT_TRUE(parser.is_done());
        EXPECT_EQ(body, "hello world");
        EXPECT_EQ(parser.fields().count("X-Sum"), 0u);
        EXPECT_EQ(parser.trailers()["x-sum"], big);
    }
}

TEST(MessageParser, AnswerHeaderFields) {
    for (size_t size : kFieldSizes) {
        std::string big(size, 'c');
        ResponseParser parser;
        auto ec = parse(parser, "HTTP/1.1 201 Created\r\nSet-Cookie: " + big +
                                    "\r\nSet-Cookie: b\r\n"
                                    "Content-Length: 2\r\n\r\nok");
        if (size == kOverLimit) {
            EXPECT_EQ(ec, bhttp::error::header_limit);
            continue;
        }
        ASSERT_FALSE(ec) << size << ": " << ec.message();
        EXPECT_EQ(parser.status(), 201);
        // Views, not copies. The text given to parse was a temporary and is gone by now, so these
        // rely on the parser holding the values itself and are good only while it lives.
        std::vector<std::string_view> cookies;
        parser.fields().forEachValue(bhttp::field::set_cookie,
                                     [&](std::string_view value) { cookies.push_back(value); });
        ASSERT_EQ(cookies.size(), 2u);
        EXPECT_EQ(cookies[0], big);
        EXPECT_EQ(cookies[1], "b");
    }
}

// Lookup ignores case, by known field or by text, and a missing name gives an empty value.
// Iteration keeps the order of adding and each name as it was written, so "X-A" and "x-a" count as
// two of one name but stay distinct.
TEST(HeaderFields, LookupAndOrder) {
    HeaderFields fields;
    fields.add("Host", "h");
    fields.add("X-A", "1");
    fields.add("x-a", "2");
    fields.add("Accept", "*/*");
    EXPECT_EQ(fields.count(bhttp::field::host), 1u);
    EXPECT_EQ(fields.count("X-a"), 2u);
    EXPECT_EQ(fields["ACCEPT"], "*/*");
    EXPECT_EQ(fields["missing"], "");
    std::vector<std::string> order;
    for (const auto& f : fields) order.push_back(std::string(f.name) + "=" + std::string(f.value));
    EXPECT_EQ(order, (std::vector<std::string>{"Host=h", "X-A=1", "x-a=2", "Accept=*/*"}));
}

}  // namespace
}  // namespace tolvrane::http
