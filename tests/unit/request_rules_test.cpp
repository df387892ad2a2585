/*
 * Pins down how requests are cleaned, routed, resent and rewritten, how a workspace is picked from
 * the query, and how invalidation timestamps pass between threads. Most tests walk a table of
 * inputs and expected results and print the failing input. They call the functions directly, with
 * no server or upstream running. Only the queue test starts a thread, and there the order of sends
 * and receives matters.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <future>
#include <thread>

#include "tolvrane/http/front/dispatch.hpp"
#include "tolvrane/http/upstream/resend_rule.hpp"
#include "tolvrane/http/upstream/rewrite.hpp"
#include "tolvrane/invalidation_queue.hpp"
#include "tolvrane/workspace.hpp"

namespace tolvrane {
namespace {

using http::Route;

TEST(PathCleaning, Table) {
    // A trailing slash in the input survives cleaning, but a final dot segment leaves none:
    // "/a/b/../" gives "/a/" while "/a/b/.." gives "/a". Climbing above the root stops at the
    // root.
    for (auto [in, out] : std::vector<std::pair<std::string, std::string>>{
             {"", "/"},
             {"/", "/"},
             {"a/b", "/a/b"},
             {"//contentserver/export", "/contentserver/export"},
             {"/x/../contentserver/export", "/contentserver/export"},
             {"/a/./b/", "/a/b/"},
             {"/a/b/..", "/a"},
             {"/a/b/../", "/a/"},
             {"/../../x", "/x"},
             {"/a//b///c//", "/a/b/c/"},
             {"/a/.", "/a"},
             {"/.hidden/..x/", "/.hidden/..x/"},
         }) {
        EXPECT_EQ(http::cleanPath(in), out) << in;
    }
}

TEST(SendingAgain, OnlyWhatTheUpstreamCannotHaveActedOnTwice) {
    using boost::beast::http::verb;
    struct Case {
        verb method;
        bool anyByteWritten;
        bool hasBody;
        bool again;
    };
    // With nothing written, even a POST may go again. Once a byte is out, the method must be
    // idempotent and the request must have no body, so PUT passes without a body and fails with
    // one.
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

TEST(Routes, ExactThenLongestSubtree) {
    // The export and cache routes need the whole path to match, including case, so an added slash
    // or a capital C falls through to PassThrough.
    const auto& routes = http::proxyRoutes();
    for (auto [path, route] : std::vector<std::pair<std::string, Route>>{
             {"/contentserver/export", Route::CachedExport},
             {"/contentserver/export/", Route::PassThrough},
             {"/contentserver/export/x", Route::PassThrough},
             {"/contentserver/exports", Route::PassThrough},
             {"/contentserverproxy/cache", Route::InvalidateCache},
             {"/contentserverproxy/cache/", Route::PassThrough},
             {"/Contentserver/export", Route::PassThrough},
             {"/", Route::PassThrough},
             {"/anything", Route::PassThrough},
         }) {
        EXPECT_EQ(routes.match(path), route) << path;
    }
    // This table has no entry for "/", so a path outside "/a/" finds nothing to fall back on.
    http::RouteTable table;
    table.add("/a/", Route::CachedExport);
    EXPECT_EQ(table.match("/b"), Route::NotFound);
}

TEST(Rewrite, PathJoinAndQueryMerge) {
    EXPECT_EQ(http::joinUrlPath("", "/page"), "/page");
    // The escaped slash must stay escaped, since decoding it would split one segment into two.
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
    // Connection names X-Debug, so that field must go too, although it is an ordinary header
    // otherwise. The lower-case spellings check that names match regardless of case.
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
    // The matcher also fixes the count, so the two forwarded fields must have become one, with the
    // client address appended last.
    EXPECT_THAT(names, ::testing::UnorderedElementsAre("X-Kept", "X-Forwarded-For"));
    EXPECT_EQ(fields["X-Forwarded-For"], "10.0.0.1, 10.0.0.2, 127.0.0.1");
}

TEST(Workspace, Selection) {
    // The first pair that decodes decides, even if its value is empty: "workspace=&workspace=b"
    // gives "live". A pair with a broken escape is skipped, so "%zz" yields to "b". Splitting
    // comes before decoding, which keeps "%26" inside the value.
    for (auto [query, workspace] : std::vector<std::pair<std::string, std::string>>{
             {"", "live"},
             {"workspace=", "live"},
             {"workspace=stage", "stage"},
             {"workspace=a&workspace=b", "a"},
             {"workspace=&workspace=b", "live"},
             {"x=1&workspace=with+space%26amp", "with space&amp"},
             {"workspace=%20padded%20", " padded "},
             {"workspace=%zz&workspace=b", "b"},
         }) {
        EXPECT_EQ(getRequestedWorkspace(query), workspace) << query;
    }
    EXPECT_TRUE(isSafeWorkspaceName("stage.v2"));
    EXPECT_FALSE(isSafeWorkspaceName("../etc"));
    // The explicit length keeps the NUL and the "b"; a plain literal would end at "a".
    EXPECT_FALSE(isSafeWorkspaceName(std::string("a\0b", 3)));
}

TEST(InvalidationQueue, HandsOverToAWaitingReceiver) {
    InvalidationQueue queue;
    auto t1 = std::chrono::system_clock::time_point(std::chrono::seconds(1));
    // With nobody waiting there is room for one.
    EXPECT_TRUE(queue.trySend(t1));
    EXPECT_FALSE(queue.trySend(t1));
    // Empties the slot, so the thread started below finds nothing and has to block.
    EXPECT_EQ(queue.receive(), t1);

    // A waiting receiver takes the first send at once, so two sends succeed.
    std::promise<TimeStamp> received;
    std::thread receiver([&] { received.set_value(queue.receive()); });
    auto t2 = std::chrono::system_clock::time_point(std::chrono::seconds(2));
    auto t3 = std::chrono::system_clock::time_point(std::chrono::seconds(3));
    // Polls for up to about five seconds. Sending before the receiver waits could leave t2 in the
    // only slot and make the send of t3 fail.
    for (int i = 0; i < 1000 && !queue.receiverWaiting(); ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    ASSERT_TRUE(queue.receiverWaiting());
    // t2 goes to the waiting thread, t3 fills the slot, and the third send finds neither a
    // receiver nor room.
    EXPECT_TRUE(queue.trySend(t2));
    EXPECT_TRUE(queue.trySend(t3));
    EXPECT_FALSE(queue.trySend(t3));
    receiver.join();
    EXPECT_EQ(received.get_future().get(), t2);
    EXPECT_EQ(queue.receive(), t3);
}

}  // namespace
}  // namespace tolvrane
