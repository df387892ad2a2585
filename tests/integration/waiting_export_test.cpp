#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <future>
#include <memory>
#include <mutex>
#include <thread>

#include "decoding.hpp"
#include "fake_server.hpp"
#include "http_client.hpp"
#include "proxy_under_test.hpp"

namespace {

using namespace testsupport;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// A CMS whose export is whatever the test last set, and a proxy in front of it
// that has answered the export once (so it is cached and has a tag).
class WaitingExport : public ::testing::Test {
  protected:
    void SetUp() override {
        ProxyUnderTest::Options options;
        options.upstream = cms_.url();
        options.workerPauseMs = 50;
        options.env["TOLVRANE_TEST_EVENT_QUIET_MS"] = "300";
        options.metricsPort = metricsPort_ = freePort();
        proxy_ = std::make_unique<ProxyUnderTest>(options);
        ASSERT_TRUE(proxy_->started()) << proxy_->process().log();
        RawResponse first = get();
        ASSERT_EQ(first.status, 200) << proxy_->process().log();
        tag_ = first.header("ETag");
        ASSERT_FALSE(tag_.empty());
    }

    void set(std::string body) {
        std::lock_guard lock(mutex_);
        body_ = std::move(body);
    }
    std::string body() {
        std::lock_guard lock(mutex_);
        return body_;
    }
    RawResponse get(const std::string& headers = "", const std::string& method = "GET") {
        return request(proxy_->port(), method, "/contentserver/export?workspace=w", headers);
    }
    // The request that names the current version and prefers to wait, on a thread of its own.
    std::future<RawResponse> waitingGet(const std::string& prefer, const std::string& extra = "",
                                        const std::string& method = "GET") {
        std::string headers = "If-None-Match: " + tag_ + "\r\nPrefer: " + prefer + "\r\n" + extra;
        return std::async(std::launch::async,
                          [this, headers, method] { return get(headers, method); });
    }
    // A value of the proxy's metrics; -1 when it has none.
    int metric(const std::string& name) {
        const std::string text = request(metricsPort_, "GET", "/metrics").body;
        const size_t at = text.find(name + " ");
        return at == std::string::npos ? -1 : std::stoi(text.substr(at + name.size() + 1));
    }
    // The proxy's own count of requests that wait now.
    int waitingRequests() { return metric("tolvrane_export_waiters{kind=\"request\"}"); }
    void invalidate() {
        RawResponse answer =
            request(proxy_->port(), "DELETE", "/contentserverproxy/cache?workspace=w",
                    "Authorization: secret-key\r\n");
        ASSERT_EQ(answer.status, 200);
    }

    std::mutex mutex_;
    std::string body_ = "{\"version\":1}";
    FakeServer cms_{[this](const RecordedRequest&) { return FakeResponse::text(200, body()); }};
    std::unique_ptr<ProxyUnderTest> proxy_;
    int metricsPort_ = 0;
    std::string tag_;
};

TEST_F(WaitingExport, AChangeAnswersTheWaitingRequestWithTheNewVersion) {
    for (const std::string method : {"GET", "HEAD"}) {
        SCOPED_TRACE(method);
        auto waiting = waitingGet("wait=20", "", method);
        // Held: nothing comes while the export stays as it is.
        EXPECT_EQ(waiting.wait_for(400ms), std::future_status::timeout);
        const std::string next = "{\"version\":" + std::string(method == "GET" ? "2" : "3") + "}";
        set(next);
        const auto changedAt = Clock::now();
        invalidate();
        ASSERT_EQ(waiting.wait_for(10s), std::future_status::ready);
        RawResponse answer = waiting.get();
        EXPECT_LT(Clock::now() - changedAt, 5s);
        EXPECT_EQ(answer.status, 200);
        EXPECT_EQ(answer.header("Preference-Applied"), "wait=20");
        EXPECT_NE(answer.header("ETag"), tag_);
        EXPECT_EQ(answer.header("Content-Length"), std::to_string(next.size()));
        if (method == "GET") {
            EXPECT_EQ(answer.body, next);
        }
        tag_ = get().header("ETag");
    }
}

// Woken, a request that accepts gzip gets the new version as any export answer is
// at that moment: its gzip variant once made, plain (and so tagged) until then.
TEST_F(WaitingExport, AWokenRequestIsAnsweredAsItsAcceptEncodingAsks) {
    const std::string gzipTag = get("Accept-Encoding: gzip\r\n").header("ETag");
    ASSERT_EQ(gzipTag, tag_.substr(0, tag_.size() - 1) + "-gzip\"");
    std::string headers =
        "If-None-Match: " + gzipTag + "\r\nPrefer: wait=20\r\n" + "Accept-Encoding: gzip\r\n";
    auto waiting = std::async(std::launch::async, [&] { return get(headers); });
    EXPECT_EQ(waiting.wait_for(400ms), std::future_status::timeout);
    const std::string next = "{\"version\":2,\"padding\":\"" + std::string(4000, 'x') + "\"}";
    set(next);
    invalidate();
    ASSERT_EQ(waiting.wait_for(10s), std::future_status::ready);
    RawResponse answer = waiting.get();
    EXPECT_EQ(answer.status, 200);
    const bool gzip = answer.header("Content-Encoding") == "gzip";
    EXPECT_EQ(gzip ? gunzip(answer.body) : answer.body, next);
    const std::string newTag = get().header("ETag");
    EXPECT_EQ(answer.header("ETag"),
              gzip ? newTag.substr(0, newTag.size() - 1) + "-gzip\"" : newTag);
}

TEST_F(WaitingExport, TheWaitEndsWith304WhenNothingChangesAndOtherRequestsAreNotHeld) {
    struct Case {
        std::string prefer;
        std::string applied;  // empty: not waited for
    };
    for (const Case& c : std::vector<Case>{{"wait=1", "wait=1"},
                                           {"respond-async, wait=1;x=y", "wait=1"},
                                           {"wait=1.5", ""},
                                           {"wait=soon", ""},
                                           {"wait=0", ""}}) {
        SCOPED_TRACE(c.prefer);
        const auto began = Clock::now();
        RawResponse answer = waitingGet(c.prefer).get();
        const auto took = Clock::now() - began;
        EXPECT_EQ(answer.status, 304);
        EXPECT_EQ(answer.header("Preference-Applied"), c.applied);
        if (c.applied.empty()) {
            EXPECT_LT(took, 500ms);
        } else {
            EXPECT_GE(took, 900ms);
            EXPECT_LT(took, 5s);
        }
    }
    // A tag that is not the current one is answered at once, with the export.
    const auto began = Clock::now();
    RawResponse other = get("If-None-Match: \"other\"\r\nPrefer: wait=20\r\n");
    EXPECT_EQ(other.status, 200);
    EXPECT_EQ(other.header("Preference-Applied"), "");
    EXPECT_LT(Clock::now() - began, 2s);
}

TEST_F(WaitingExport, AClientThatGoesAwayLeavesNothingBehindAndAStopAnswersTheOthers) {
    const std::string waitingRequest =
        "GET /contentserver/export?workspace=w HTTP/1.1\r\nHost: h\r\nIf-None-Match: " + tag_ +
        "\r\nPrefer: wait=60\r\n\r\n";
    // Also when it sent its next request behind the waiting one before it went.
    for (const std::string& pipelined : {std::string(), std::string("GET / HTTP/1.1\r\n")}) {
        SCOPED_TRACE(pipelined);
        {
            RawConnection leaving(proxy_->port());
            leaving.send(waitingRequest);
            EXPECT_TRUE(waitUntil([&] { return waitingRequests() == 1; }, 3s));
            leaving.send(pipelined);
            std::this_thread::sleep_for(50ms);
        }
        // Its wait is gone at once, not after its minute.
        EXPECT_TRUE(waitUntil([&] { return waitingRequests() == 0; }, 3s)) << waitingRequests();
    }

    // A kept-alive waiter gets its 304 at once when the proxy stops, and the connection ends.
    RawConnection staying(proxy_->port());
    staying.send(waitingRequest);
    EXPECT_TRUE(waitUntil([&] { return waitingRequests() == 1; }, 3s));
    const auto stoppedAt = Clock::now();
    proxy_->process().signal(SIGTERM);
    RawResponse answer = staying.read();
    EXPECT_EQ(answer.status, 304);
    EXPECT_EQ(answer.header("Preference-Applied"), "wait=60");
    EXPECT_EQ(answer.header("Connection"), "close");
    EXPECT_EQ(proxy_->process().wait(5s), 0);
    EXPECT_LT(Clock::now() - stoppedAt, 3s);
}

// Waiters are kept by the event loop of their connection; a change wakes those of every loop.
TEST_F(WaitingExport, AChangeWakesTheWaitersOfEveryLoop) {
    constexpr int kWaiters = 64;  // enough that every loop of a machine gets some
    std::vector<std::unique_ptr<RawConnection>> clients;
    for (int i = 0; i < kWaiters; ++i) {
        clients.push_back(std::make_unique<RawConnection>(proxy_->port()));
        clients.back()->send(
            "GET /contentserver/export?workspace=w HTTP/1.1\r\nHost: h\r\n"
            "If-None-Match: " +
            tag_ + "\r\nPrefer: wait=20\r\n\r\n");
    }
    ASSERT_TRUE(waitUntil([&] { return waitingRequests() == kWaiters; }, 5s));
    set("{\"version\":2}");
    const auto changed = Clock::now();
    invalidate();
    for (auto& client : clients) EXPECT_EQ(client->read().body, "{\"version\":2}");
    EXPECT_LT(Clock::now() - changed, 5s);
}

// Between its waits and after them a connection serves its requests as any
// kept-alive one: exports, pass-through, another wait; a stop closes it idle.
TEST_F(WaitingExport, AConnectionThatWaitedGoesOnServingItsRequestsUntilTheStop) {
    const std::string exportRequest =
        "GET /contentserver/export?workspace=w HTTP/1.1\r\nHost: h\r\n";
    RawConnection client(proxy_->port());
    client.send(exportRequest + "If-None-Match: " + tag_ + "\r\nPrefer: wait=20\r\n\r\n");
    EXPECT_TRUE(waitUntil([&] { return waitingRequests() == 1; }, 3s));
    set("{\"version\":2}");
    invalidate();
    RawResponse woken = client.read();
    EXPECT_EQ(woken.status, 200);
    EXPECT_EQ(woken.body, "{\"version\":2}");
    const std::string newTag = woken.header("ETag");

    // Idle a moment each time, so that the next request finds the connection waiting for it.
    std::this_thread::sleep_for(100ms);
    client.send(exportRequest + "\r\n");
    RawResponse again = client.read();
    EXPECT_EQ(again.status, 200);
    EXPECT_EQ(again.header("ETag"), newTag);
    std::this_thread::sleep_for(100ms);
    client.send("GET /page HTTP/1.1\r\nHost: h\r\n\r\n");
    RawResponse passedThrough = client.read();
    EXPECT_EQ(passedThrough.status, 200);
    EXPECT_EQ(passedThrough.body, "{\"version\":2}") << "the fake CMS answers every path so";
    std::this_thread::sleep_for(100ms);
    const auto began = Clock::now();
    client.send(exportRequest + "If-None-Match: " + newTag + "\r\nPrefer: wait=1\r\n\r\n");
    RawResponse timedOut = client.read();
    EXPECT_EQ(timedOut.status, 304);
    EXPECT_EQ(timedOut.header("Preference-Applied"), "wait=1");
    EXPECT_GE(Clock::now() - began, 900ms);

    std::this_thread::sleep_for(100ms);
    const auto stoppedAt = Clock::now();
    proxy_->process().signal(SIGTERM);
    EXPECT_TRUE(client.closedByPeer(3000));
    EXPECT_EQ(proxy_->process().wait(5s), 0);
    EXPECT_LT(Clock::now() - stoppedAt, 3s);
}

// A client that sends a wait and a plain request in one write and then ends its
// side (as a pipelining script does) gets both answers: the half-close ends
// the wait, and the request behind it is served from the buffer.
TEST_F(WaitingExport, ARequestPipelinedBehindAWaitIsServedAfterTheClientHalfCloses) {
    const std::string exportRequest =
        "GET /contentserver/export?workspace=w HTTP/1.1\r\nHost: h\r\n";
    RawConnection client(proxy_->port());
    client.send(exportRequest + "If-None-Match: " + tag_ + "\r\nPrefer: wait=3\r\n\r\n" +
                exportRequest + "\r\n");
    client.halfClose();
    RawResponse waited = client.read();
    EXPECT_EQ(waited.status, 304);
    RawResponse plain = client.read();
    EXPECT_EQ(plain.status, 200);
    EXPECT_EQ(plain.body, "{\"version\":1}");
    EXPECT_TRUE(client.closedByPeer());
}

// A waiter whose next requests fill the room of its watch would no longer be
// watched, so it is answered at once, whether they came with the wait or after.
TEST_F(WaitingExport, AWaiterThatPipelinesMoreThanItsRoomIsAnsweredAtOnce) {
    const std::string exportRequest =
        "GET /contentserver/export?workspace=w HTTP/1.1\r\nHost: h\r\n";
    std::string pipelined;
    for (int i = 0; i < 30; ++i)
        pipelined += exportRequest + "X-Pad: " + std::string(60, 'p') + "\r\n\r\n";
    ASSERT_GT(pipelined.size(), 2048u);
    for (const bool together : {true, false}) {
        SCOPED_TRACE(together ? "in the wait's write" : "while it waits");
        RawConnection client(proxy_->port());
        const std::string wait =
            exportRequest + "If-None-Match: " + tag_ + "\r\nPrefer: wait=20\r\n\r\n";
        const auto began = Clock::now();
        if (together) {
            client.send(wait + pipelined);
        } else {
            client.send(wait);
            ASSERT_TRUE(waitUntil([&] { return waitingRequests() == 1; }, 3s));
            client.send(pipelined);
        }
        EXPECT_EQ(client.read().status, 304);
        EXPECT_LT(Clock::now() - began, 5s);
        for (int i = 0; i < 30; ++i) ASSERT_EQ(client.read().status, 200) << i;
        EXPECT_TRUE(waitUntil([&] { return waitingRequests() == 0; }, 3s));
    }
}

// Opens an event stream of the workspace and reads its header.
RawResponse openStream(RawConnection& stream, const std::string& extra = "") {
    stream.send(
        "GET /contentserver/export?workspace=w HTTP/1.1\r\nHost: h\r\nAccept: "
        "text/event-stream\r\n" +
        extra + "\r\n");
    return stream.read(true);
}

// The id of the next event, "" when none comes within the time.
std::string nextEventId(RawConnection& stream, int timeoutMs = 5000) {
    std::string text = stream.readUntil("}\n\n", timeoutMs);
    size_t id = text.find("id: ");
    if (id == std::string::npos || !text.ends_with("}\n\n")) return "";
    return text.substr(id + 4, text.find('\n', id) - id - 4);
}

TEST_F(WaitingExport, AStreamGetsTheVersionNowAndAnEventPerNewVersionUntilTheStop) {
    RawConnection stream(proxy_->port());
    RawResponse head = openStream(stream);
    EXPECT_EQ(head.status, 200);
    EXPECT_EQ(head.header("Content-Type"), "text/event-stream");
    EXPECT_EQ(head.header("Cache-Control"), "no-cache");
    EXPECT_EQ(head.header("Transfer-Encoding"), "chunked");
    // The first event at once: the tag exactly as the ETag header has it, and its facts.
    std::string first = stream.readUntil("}\n\n");
    EXPECT_NE(first.find("id: " + tag_ + "\n"), std::string::npos) << first;
    const std::string escapedTag = "\\\"" + tag_.substr(1, tag_.size() - 2) + "\\\"";
    EXPECT_NE(first.find("data: {\"workspace\":\"w\",\"etag\":\"" + escapedTag +
                         "\",\"size\":" + std::to_string(body().size()) + ",\"time\":\"20"),
              std::string::npos)
        << first;

    for (int version = 2; version <= 3; ++version) {
        set("{\"version\":" + std::to_string(version) + "}");
        invalidate();
        const std::string id = nextEventId(stream);
        EXPECT_EQ(id, get().header("ETag"));
        EXPECT_NE(id, tag_);
        tag_ = id;
    }
    // A refresh that brings the same content sends nothing but the comments of a quiet stream.
    invalidate();
    std::string quiet = stream.readUntil("id: ", 1500);
    EXPECT_EQ(quiet.find("id: "), std::string::npos) << quiet;
    EXPECT_NE(quiet.find(":\n\n"), std::string::npos) << quiet;

    // A stop ends the stream as a whole message, at once.
    proxy_->process().signal(SIGTERM);
    EXPECT_NE(stream.readUntil("0\r\n\r\n", 3000).find("0\r\n\r\n"), std::string::npos);
    EXPECT_TRUE(stream.closedByPeer());
    EXPECT_EQ(proxy_->process().wait(5s), 0);
}

TEST_F(WaitingExport, ALastEventIdOfTheVersionNowSkipsTheFirstEvent) {
    struct Case {
        std::string lastEventId;
        bool firstEvent;
    };
    for (const Case& c :
         std::vector<Case>{{tag_, false}, {"\"older\"", true}, {"caf\xc3\xa9 <script>", true}}) {
        SCOPED_TRACE(c.lastEventId);
        RawConnection stream(proxy_->port());
        EXPECT_EQ(openStream(stream, "Last-Event-ID: " + c.lastEventId + "\r\n").status, 200);
        EXPECT_EQ(nextEventId(stream, 1000), c.firstEvent ? tag_ : "");
    }
    // Each stream is counted as an answered request once its client has gone.
    const std::string answered =
        "tolvrane_http_requests_total{answered_by=\"events\",status=\"200\"}";
    EXPECT_TRUE(waitUntil([&] { return metric(answered) == 3; }, 3s)) << metric(answered);
}

}  // namespace
