/*
 * Runs the proxy against fake servers and checks how a changed export is announced to webhook and
 * Slack channels. A test calls start with its channels and hooks as JSON, then publish, which
 * fetches a workspace through the proxy; the hooks that match it then call a fake receiver. These
 * calls run apart from the answer to the client, so the tests poll the receiver's request count or
 * the proxy's log before they look at results. start has to come first, since publish and process
 * use the proxy it creates.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "fake_server.hpp"
#include "http_client.hpp"
#include "proxy_under_test.hpp"

namespace {

using namespace testsupport;
using namespace std::chrono_literals;
using ::testing::HasSubstr;

// Every first fetch of a workspace is a change, so each GET of a new workspace notifies.
class Notifications : public ::testing::Test {
  protected:
    // Both arguments are JSON text: channels maps a channel name to a list of targets, hooks is an
    // array of workspace and channel pairs. A failed ASSERT in here returns from start, not from
    // the test that called it.
    void start(const std::string& channels, const std::string& hooks) {
        ProxyUnderTest::Options options;
        options.upstream = cms_.url();
        options.channels = channels;
        options.callbacks = R"({"notifyOnUpdate":)" + hooks + "}";
        proxy_ = std::make_unique<ProxyUnderTest>(options);
        ASSERT_TRUE(proxy_->started()) << proxy_->process().log();
    }
    // The workspace goes into the query as it stands, so the caller percent-encodes it where
    // needed, as in gr%C3%BCn. Without a user no X-User header is sent, and the proxy logs the
    // requester as anonymous.
    void publish(const std::string& workspace, const std::string& user = "") {
        std::string header = user.empty() ? "" : "X-User: " + user + "\r\n";
        ASSERT_EQ(
            request(proxy_->port(), "GET", "/contentserver/export?workspace=" + workspace, header)
                .status,
            200);
    }
    // Waits until the receiver got n requests.
    static bool waitForRequests(FakeServer& receiver, size_t n) {
        // 500 rounds of 10 ms give the receiver about 5 seconds.
        for (int i = 0; i < 500 && receiver.requestCount() < n; ++i)
            std::this_thread::sleep_for(10ms);
        // The count runs from the receiver's creation, so n is a running total: after one delivery
        // the wait for the next asks for 2. More than n requests pass too, so a test that needs an
        // exact number checks it separately.
        return receiver.requestCount() >= n;
    }
    Process& process() { return proxy_->process(); }

    // Gives the same body for whatever workspace is asked, so it is the first fetch that notifies
    // and not a difference in content. Declared before proxy_, it is destroyed after it, and the
    // proxy has its upstream until it ends.
    FakeServer cms_{[](const RecordedRequest&) { return FakeResponse::text(200, "{}"); }};
    std::unique_ptr<ProxyUnderTest> proxy_;
};

FakeResponse ok(const RecordedRequest&) { return FakeResponse::text(200, "ok"); }

// The hook for "A" is the counter-example: its channel must stay silent when "a" is published, so
// three publishes give exactly three requests.
TEST_F(Notifications, WebhookDeliveryByChannelType) {
    FakeServer receiver(ok);
    start(R"({"plain":[{"url":")" + receiver.url() + R"(/plain","key":"k1"}],
              "put":[{"url":")" +
              receiver.url() + R"(/put","method":"PUT"}],
              "velto":[{"type":"velto","url":")" +
              receiver.url() + R"(/velto","method":"PUT","key":"vk"}]})",
          R"([{"workspace":"a","channel":"plain"},{"workspace":"b","channel":"put"},
              {"workspace":"c","channel":"velto"},{"workspace":"A","channel":"put"}])");
    // Waiting for the receiver after each publish fixes the order of arrival, which lets the
    // checks below tell the requests apart by index.
    publish("a", "ann");
    ASSERT_TRUE(waitForRequests(receiver, 1));
    publish("b");
    ASSERT_TRUE(waitForRequests(receiver, 2));
    publish("c", "<cron>");
    ASSERT_TRUE(waitForRequests(receiver, 3));
    // The receiver has a request before the proxy has its answer, so the log needs a wait of its
    // own, here for three such lines.
    ASSERT_TRUE(process().waitForLog("notified webhook with response code: 200", 10s, 3));
    auto requests = receiver.requests();
    ASSERT_EQ(requests.size(), 3u);
    EXPECT_EQ(requests[0].method, "POST");
    EXPECT_EQ(requests[0].target, "/plain");
    EXPECT_EQ(requests[0].body, R"({"type":"updated","workspace":"a"})");
    EXPECT_EQ(requests[0].header("Content-Type"), "application/json");
    EXPECT_EQ(requests[0].header("Key"), "k1");
    EXPECT_EQ(requests[1].method, "PUT");
    EXPECT_EQ(requests[1].body, R"({"type":"updated","workspace":"b"})");
    EXPECT_TRUE(requests[1].hasHeader("Key"));  // sent even when empty
    EXPECT_EQ(requests[1].header("Key"), "");
    EXPECT_EQ(requests[2].method, "POST");  // velto always posts
    EXPECT_EQ(requests[2].header("Key"), "vk");
    std::string log = process().log();
    // The log says "default" for both plain and put, which set no type, so the word is not the
    // channel's name from the configuration.
    EXPECT_THAT(
        log, HasSubstr(
                 "notifying channel default on updated event for workspace a, requested by ann\n"));
    EXPECT_THAT(log, HasSubstr("notifying channel default on updated event for workspace b, "
                               "requested by anonymous\n"));
    // The user is logged as it was sent; in a Slack body the angle brackets are escaped.
    EXPECT_THAT(
        log,
        HasSubstr(
            "notifying channel velto on updated event for workspace c, requested by <cron>\n"));
    EXPECT_EQ(process().countInLog("notifying channel"), 3u);  // hooks match the workspace exactly
}

// A redirect that was followed replaces the channel's URL for later notifications. The test shows
// it for an absolute and a relative Location, then covers an endless chain and three unusable
// Location headers.
TEST_F(Notifications, RedirectsMoveTheChannel) {
    FakeServer target(ok);
    // Plays two parts: /start is sent on to the other server by a 302, while /relative-source is
    // sent by a 307 to /landed on this same server.
    FakeServer mover([&](const RecordedRequest& r) {
        if (r.target == "/relative-source")
            return FakeResponse::text(307, "", "Location: /landed\r\n");
        if (r.target == "/landed") return FakeResponse::text(200, "ok");
        return FakeResponse::text(302, "", "Location: " + target.url() + "/moved\r\n");
    });
    // The redirect has to name this server's own URL, which is known once the server exists, so it
    // starts with an empty answer and gets its real handler afterwards.
    FakeServer loop([&](const RecordedRequest&) { return FakeResponse{}; });
    loop.setHandler([&](const RecordedRequest&) {
        return FakeResponse::text(301, "", "Location: " + loop.url() + "/again\r\n");
    });
    // Three answers that cannot be followed: no Location at all, an empty one with a 307, and one
    // whose IPv6 bracket is not closed. Each ends differently in the log.
    FakeServer broken([](const RecordedRequest& r) {
        if (r.target == "/no-location") return FakeResponse::text(301, "");
        if (r.target == "/empty-307") return FakeResponse::text(307, "", "Location: \r\n");
        return FakeResponse::text(302, "", "Location: http://[::1\r\n");
    });
    start(R"({"moving":[{"url":")" + mover.url() + R"(/start","method":"PUT","key":"k"}],
              "relative":[{"url":")" +
              mover.url() + R"(/relative-source"}],
              "loop":[{"url":")" +
              loop.url() + R"(/loop"}],
              "nolocation":[{"url":")" +
              broken.url() + R"(/no-location"}],
              "empty307":[{"url":")" +
              broken.url() + R"(/empty-307"}],
              "badlocation":[{"url":")" +
              broken.url() + R"(/bad"}]})",
          R"([{"workspace":"m1","channel":"moving"},{"workspace":"m2","channel":"moving"},
              {"workspace":"r1","channel":"relative"},{"workspace":"r2","channel":"relative"},
              {"workspace":"l","channel":"loop"},{"workspace":"n","channel":"nolocation"},
              {"workspace":"e","channel":"empty307"},{"workspace":"b","channel":"badlocation"}])");

    // m1 goes to /start and is redirected to the target. m2 uses the same channel and should reach
    // the target directly, leaving the mover with its one request.
    publish("m1");
    ASSERT_TRUE(waitForRequests(target, 1));
    publish("m2");
    ASSERT_TRUE(waitForRequests(target, 2));
    EXPECT_EQ(mover.requestCount(), 1u);  // the second notification went straight to the new URL
    // Method and key survive the move: even after a 302 the notification stays a PUT and is not
    // turned into a GET.
    for (const auto& r : target.requests()) {
        EXPECT_EQ(r.method, "PUT");
        EXPECT_EQ(r.target, "/moved");
        EXPECT_EQ(r.header("Key"), "k");
    }
    EXPECT_EQ(target.requests()[1].body, R"({"type":"updated","workspace":"m2"})");

    // The mover has one request from m1. r1 adds /relative-source and /landed, which makes 3; r2
    // adds a single /landed, which makes 4. Hence indexes 2 and 3 are both /landed.
    publish("r1");
    ASSERT_TRUE(waitForRequests(mover, 3));
    publish("r2");
    ASSERT_TRUE(waitForRequests(mover, 4));
    EXPECT_EQ(mover.requests()[2].target, "/landed");
    EXPECT_EQ(mover.requests()[3].target, "/landed");

    publish("l");
    ASSERT_TRUE(process().waitForLog("request failed with too many redirects"));
    // The original request and nine followed redirects make 10, then the proxy gives up. The count
    // is final because the log line above comes after the last try.
    EXPECT_EQ(loop.requestCount(), 10u);

    publish("n");
    publish("e");
    publish("b");
    // The channel's URL is logged by its scheme and host.
    ASSERT_TRUE(process().waitForLog("Got error: Post \"" + broken.url() +
                                     "\": 301 response missing Location header\n"));
    // An empty Location on a 307 is no error: the 307 is taken as the final answer and logged like
    // any other response code.
    ASSERT_TRUE(process().waitForLog("notified webhook with response code: 307\n"));
    ASSERT_TRUE(process().waitForLog("Got error: Post \"" + broken.url() +
                                     "\": failed to parse Location header \"http://[::1\": "));
}

// Secrets sit in each place a URL can carry one: SECRET0 in the user info, SECRET1 in a query,
// SECRET2 in a Slack path and SECRET3 in a redirect's Location.
TEST_F(Notifications, NoSecretOfAChannelOrARedirectReachesTheLog) {
    // Nothing listens on a port just found free, so connecting is refused and the error path,
    // which names the URL, is taken.
    const std::string refused = "http://127.0.0.1:" + std::to_string(freePort());
    FakeServer redirecting([](const RecordedRequest& r) {
        if (r.target == "/start")
            return FakeResponse::text(302, "", "Location: /to?token=SECRET3\r\n");
        return FakeResponse::text(301, "");  // no Location: the notification fails there
    });
    start(R"({"hook":[{"url":")" + refused.substr(0, 7) + "user:SECRET0@" + refused.substr(7) +
              R"(/x?token=SECRET1"}],
              "slack":[{"type":"slack","url":")" +
              refused + R"(/services/SECRET2","channel":"c"}],
              "moving":[{"url":")" +
              redirecting.url() + R"(/start"}]})",
          R"([{"workspace":"a","channel":"hook"},{"workspace":"a","channel":"slack"},
              {"workspace":"a","channel":"moving"}])");
    publish("a");
    // The closing quote right after host and port shows that user info, path and query are left
    // out of the message.
    ASSERT_TRUE(
        process().waitForLog("failed to notify a webhook! Got error: Post \"" + refused + "\": "));
    ASSERT_TRUE(process().waitForLog("failed to notify a webhook! Got error: Post \"" +
                                     redirecting.url() + "\": 301 response missing Location"));
    // One publish sets off three hooks on the same workspace. The secrets are looked for once all
    // three have been logged as started, or a late one could be missed.
    ASSERT_TRUE(waitUntil([&] { return process().countInLog("notifying channel") == 3; }, 10s));
    std::this_thread::sleep_for(300ms);  // the Slack call ends too
    const std::string log = process().log();
    for (const char* secret : {"SECRET0", "SECRET1", "SECRET2", "SECRET3"})
        EXPECT_THAT(log, ::testing::Not(HasSubstr(secret))) << log;
}

// Both channels call the same TLS server with a self-signed certificate; they differ in
// verify-tls, which strict leaves at its default.
TEST_F(Notifications, CertificateVerificationFollowsTheChannel) {
    TempDir certs;
    ASSERT_TRUE(
        makeSelfSignedCertificate((certs / "cert.pem").string(), (certs / "key.pem").string()));
    FakeServer receiver(ok, (certs / "cert.pem").string(), (certs / "key.pem").string());
    start(R"({"lax":[{"url":")" + receiver.url() + R"(/lax","verify-tls":false}],
              "strict":[{"url":")" +
              receiver.url() + R"(/strict"}]})",
          R"([{"workspace":"lax","channel":"lax"},{"workspace":"strict","channel":"strict"}])");
    publish("lax");
    ASSERT_TRUE(process().waitForLog("notified webhook with response code: 200"));
    publish("strict");
    ASSERT_TRUE(process().waitForLog("failed to notify a webhook! Got error: Post \"" +
                                     receiver.url() + "\": "));
    // Still one request: strict fails while the connection is set up, so no HTTP request of its
    // own reaches the receiver.
    ASSERT_EQ(receiver.requestCount(), 1u);
    EXPECT_EQ(receiver.requests()[0].target, "/lax");
}

TEST_F(Notifications, SlackMessages) {
    std::atomic<int> calls{0};
    FakeServer slack([&](const RecordedRequest& r) {
        ++calls;
        if (r.target == "/missing") return FakeResponse::text(404, "no_service");
        if (r.target == "/temporary") return FakeResponse::text(307, "", "Location: /final\r\n");
        return FakeResponse::text(200, "ok");
    });
    start(R"({"news":[{"type":"slack","url":")" + slack.url() + R"(/hook","channel":"#news"}],
              "plain":[{"type":"slack","url":")" +
              slack.url() + R"(/hook"}],
              "gone":[{"type":"slack","url":")" +
              slack.url() + R"(/missing"}],
              "moved":[{"type":"slack","url":")" +
              slack.url() + R"(/temporary"}]})",
          R"([{"workspace":"stage","channel":"news"},{"workspace":"gr\u00fcn","channel":"plain"},
              {"workspace":"x","channel":"gone"},{"workspace":"y","channel":"moved"}])");
    publish("stage", "cron");
    ASSERT_TRUE(waitForRequests(slack, 1));
    publish("gr%C3%BCn", "<b>");
    ASSERT_TRUE(waitForRequests(slack, 2));
    auto requests = slack.requests();
    EXPECT_EQ(requests[0].method, "POST");
    EXPECT_EQ(requests[0].header("Content-Type"), "application/json");
    EXPECT_EQ(
        requests[0].body,
        R"({"text":"","channel":"#news","username":"tolvrane","icon_emoji":":ghost:","attachments":[{"fallback":"CRON published a KEST content export to STAGE","color":"warning","fields":[{"title":"KEST Content Export","value":"CRON published a KEST content export to STAGE"}]}]})");
    // Without a channel in the configuration the field is left out, not sent empty. Upper-casing
    // covers non-ASCII letters too, turning the bytes C3 BC into C3 9C, and the angle brackets of
    // the user are written as JSON escapes.
    EXPECT_EQ(requests[1].body,
              "{\"text\":\"\",\"username\":\"tolvrane\",\"icon_emoji\":\":ghost:\",\"attachments\":"
              "[{\"fallback\":\"\\u003cB\\u003e published a KEST content export to "
              "GR\xc3\x9cN\",\"color\":\"warning\",\"fields\":[{\"title\":\"KEST Content "
              "Export\",\"value\":\"\\u003cB\\u003e published a KEST content export to "
              "GR\xc3\x9cN\"}]}]}");

    // x adds the third request, answered by a 404. y adds two, /temporary and the /final it is
    // redirected to, so the wait is for 5 and the last pair sits at indexes 3 and 4.
    publish("x");
    ASSERT_TRUE(waitForRequests(slack, 3));
    publish("y");
    ASSERT_TRUE(waitForRequests(slack, 5));
    requests = slack.requests();
    EXPECT_EQ(requests[4].target, "/final");
    EXPECT_EQ(requests[4].method, "POST");  // a 307 repeats the POST with its body
    EXPECT_EQ(requests[4].body, requests[3].body);
    // A Slack failure leaves no log line to wait for, so a fixed pause gives one the time to show
    // up.
    std::this_thread::sleep_for(300ms);
    // Slack failures are not logged.
    EXPECT_THAT(process().log(), ::testing::Not(HasSubstr("unexpected status code")));
    EXPECT_THAT(process().log(), ::testing::Not(HasSubstr("failed")));
}

// One workspace has three hooks: a refused port, a receiver that takes 3 seconds and a quick one.
// Neither of the first two may delay the client or the quick receiver.
TEST_F(Notifications, UnreachableOrSlowReceiversDoNotHoldUpTheProxy) {
    FakeServer slow([](const RecordedRequest&) {
        FakeResponse r = FakeResponse::text(200, "late");
        r.delayMs = 3000;
        return r;
    });
    FakeServer fast(ok);
    start(
        R"({"down":[{"url":"http://127.0.0.1:)" + std::to_string(freePort()) + R"(/"}],
              "slow":[{"url":")" +
            slow.url() + R"(/"}],"fast":[{"url":")" + fast.url() + R"(/"}]})",
        R"([{"workspace":"w","channel":"down"},{"workspace":"w","channel":"slow"},{"workspace":"w","channel":"fast"}])");
    auto begin = std::chrono::steady_clock::now();
    publish("w");
    // The bound lies below the slow receiver's 3000 ms, so a proxy that waited for its webhooks
    // before answering would fail here.
    EXPECT_LT(std::chrono::steady_clock::now() - begin, 2500ms);
    ASSERT_TRUE(waitForRequests(fast, 1));
    EXPECT_TRUE(
        process().waitForLog("failed to notify a webhook! Got error: Post \"http://127.0.0.1:"));
    EXPECT_EQ(request(proxy_->port(), "GET", "/contentserver/export?workspace=w").status, 200);
    // Two lines, for the quick and the slow receiver: the late answer is still awaited and logged.
    EXPECT_TRUE(process().waitForLog("notified webhook with response code: 200", 10s, 2));
}

}  // namespace
