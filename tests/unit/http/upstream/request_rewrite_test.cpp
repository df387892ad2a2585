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
        EXPECT_EQ(http::maySendAgain(method, written, body), again)
            << boost::beast::http::to_string(method) << " written " << written << " body " << body;
    }
}

TEST(Rewrite, PathJoinAndQueryMerge) {
    EXPECT_EQ(http::joinUrlPath("", "/page"), "/page");
    EXPECT_EQ(http::joinUrlPath("/", "/a%2Fb"), "/a%2Fb");
    EXPECT_EQ(http::joinUrlPath("/base", "/page"), "/base/page");
    EXPECT_EQ(http::joinUrlPath("/base/", "/page"), "/base/page");
    EXPECT_EQ(http::joinUrlPath("/base", "page"), "/base/page");
    EXPECT_EQ(http::joinUrlPath("/base/", "page"), "/base/page");
    EXPECT_EQ(http::mergeQuery("", "x=1"), "x=1");
    EXPECT_EQ(http::mergeQuery("lang=de", ""), "lang=de");
    EXPECT_EQ(http::mergeQuery("lang=de", "x=1"), "lang=de&x=1");
    EXPECT_EQ(http::mergeQuery("", ""), "");
}

TEST(Rewrite, HopByHopHeadersGo) {
    http::HeaderFields fields;
    fields.add("connection", "keep-alive, X-Debug");
    fields.add("x-debug", "1");
    fields.add("Keep-Alive", "timeout=5");
    fields.add("Proxy-Connection", "x");
    fields.add("TE", "trailers");
    fields.add("Upgrade", "websocket");
    fields.add("Proxy-Authorization", "Basic x");
    fields.add("X-Kept", "yes");
    fields.add("X-Forwarded-For", "10.0.0.1");
    fields.add("x-forwarded-for", "10.0.0.2");
    http::removeHopByHopHeaders(fields);
    http::appendForwardedFor(fields, "127.0.0.1");
    std::vector<std::string> names;
    for (const auto& f : fields) names.emplace_back(f.name);
    EXPECT_THAT(names, ::testing::UnorderedElementsAre("X-Kept", "X-Forwarded-For"));
    EXPECT_EQ(fields["X-Forwarded-For"], "10.0.0.1, 10.0.0.2, 127.0.0.1");
}

}  // namespace
}  // namespace tolvrane
