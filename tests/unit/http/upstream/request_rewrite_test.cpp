/*
 * Checks what becomes of a client's request on its way to an upstream: whether it may be sent a
 * second time, how its path and query join those of a base URL, and which header fields go along.
 * A table drives the first check. The other two call append helpers that write onto the end of a
 * string the caller owns, so the expected values include whatever text stood there before.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "tolvrane/http/upstream/resend_rule.hpp"
#include "tolvrane/http/upstream/rewrite.hpp"

namespace tolvrane {
namespace {

TEST(SendingAgain, OnlyWhatTheUpstreamCannotHaveActedOnTwice) {
    using boost::beast::http::verb;
    struct Case {
        verb method;
        bool anyByteWritten;
        bool hasBody;
        bool again;
    };
    for (auto [method, written, body, again] : std::vector<Case>{
             {verb::post, false, true, true},  // nothing reached the upstream
             {verb::patch, false, false, true},
             {verb::get, true, false, true},
             {verb::head, true, false, true},
             {verb::options, true, false, true},
             {verb::trace, true, false, true},
             {verb::delete_, true, false, true},
             {verb::put, true, false, true},
             {verb::put, true, true, false},  // its body is gone
             {verb::post, true, false, false},
             {verb::patch, true, false, false},
             {verb::unknown, true, false, false},
         }) {
        // With no byte written, even a POST with a body may go again. Once something was written,
        // the method has to be one that is harmless to repeat and the body must be absent: PUT
        // without a body passes, PUT with one does not, and POST is refused even without one.
        EXPECT_EQ(http::maySendAgain(method, written, body), again)
            << boost::beast::http::to_string(method) << " written " << written << " body " << body;
    }
}

TEST(Rewrite, PathJoinAndQueryMerge) {
    auto path = [](std::string_view base, std::string_view request) {
        std::string out = "GET ";
        http::appendUrlPath(out, base, request);
        return out;
    };
    EXPECT_EQ(path("", "/page"), "GET /page");
    EXPECT_EQ(path("/", "/a%2Fb"), "GET /a%2Fb");
    EXPECT_EQ(path("/base", "/page"), "GET /base/page");
    EXPECT_EQ(path("/base/", "/page"), "GET /base/page");
    EXPECT_EQ(path("/base", "page"), "GET /base/page");
    EXPECT_EQ(path("/base/", "page"), "GET /base/page");
    auto query = [](std::string_view base, std::string_view request) {
        std::string out = "/p";
        http::appendQuery(out, base, request);
        return out;
    };
    EXPECT_EQ(query("", "x=1"), "/p?x=1");
    EXPECT_EQ(query("lang=de", ""), "/p?lang=de");
    EXPECT_EQ(query("lang=de", "x=1"), "/p?lang=de&x=1");
    // Neither side has a query, so not even the question mark is added.
    EXPECT_EQ(query("", ""), "/p");
}

TEST(Rewrite, HopByHopFieldsGoAndForwardedForIsOneFieldLast) {
    http::HeaderFields fields;
    // Connection names X-Debug here, which takes the lower-case x-debug field out as well: names
    // match without regard to case.
    fields.add("connection", "keep-alive, X-Debug");
    fields.add("x-debug", "1");
    fields.add("X-Forwarded-For", "10.0.0.1");
    fields.add("Keep-Alive", "timeout=5");
    fields.add("Proxy-Connection", "x");
    fields.add("TE", "trailers");
    fields.add("Upgrade", "websocket");
    fields.add("Proxy-Authorization", "Basic x");
    fields.add("Host", "example.org");
    fields.add("X-Kept", "yes");
    fields.add("Content-Length", "3");
    fields.add("x-forwarded-for", "10.0.0.2");
    std::string head;
    http::appendForwardedFields(head, fields, "127.0.0.1");
    EXPECT_EQ(head, "X-Kept: yes\r\nX-Forwarded-For: 10.0.0.1, 10.0.0.2, 127.0.0.1\r\n");

    // A Connection header may name any number of fields, X-Forwarded-For among them.
    http::HeaderFields many;
    std::string names;
    for (int i = 0; i < 40; ++i) names += "X-Named-" + std::to_string(i) + ", ";
    many.add("Connection", names + "x-forwarded-for");
    for (int i = 0; i < 40; ++i) many.add("x-named-" + std::to_string(i), "gone");
    many.add("X-Forwarded-For", "10.0.0.1");
    many.add("Accept", "*/*");
    head.clear();
    http::appendForwardedFields(head, many, "::1");
    EXPECT_EQ(head, "Accept: */*\r\nX-Forwarded-For: ::1\r\n");
}

}  // namespace
}  // namespace tolvrane
