/*
 * Runs the proxy in front of a fake CMS and judges it by its answers and by the text it writes to
 * standard error. One test stops reading that pipe while clients keep asking, then reads on and
 * checks that the lines logged and the lines reported as dropped add up to three per export
 * answer. The other turns the request lines off in the configuration, turns them on again by a
 * reload and compares which messages appear. The log arrives apart from the answers, so the tests
 * wait for a message before they judge the text.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>

#include <atomic>
#include <cctype>
#include <regex>
#include <thread>
#include <vector>

#include "access_logging.hpp"
#include "fake_server.hpp"
#include "http_client.hpp"
#include "proxy_under_test.hpp"

namespace {

using namespace testsupport;
using namespace std::chrono_literals;
using ::testing::HasSubstr;
using ::testing::Not;

// The lines the proxy logs for every export answer.
const char* const kAnswerLines[] = {"\tserve cached kest content server export request",
                                    "cached contentserver export: stream file start",
                                    "cached contentserver export: stream file done"};

size_t occurrences(const std::string& text, std::string_view part) {
    size_t count = 0;
    for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1))
        ++count;
    return count;
}

// The lines dropped, as the drop lines tell them.
size_t droppedLines(const std::string& log) {
    constexpr std::string_view kDropped = "log: dropped ";
    size_t total = 0;
    for (size_t at = log.find(kDropped); at != std::string::npos; at = log.find(kDropped, at + 1)) {
        // On an unfinished last line end is npos; end - at is then still larger than what is left,
        // and substr stops at the end of the text.
        const size_t end = log.find('\n', at);
        const std::string line = log.substr(at, end - at);
        std::smatch parts;
        static const std::regex dropped(
            "log: dropped ([0-9]+) lines while standard error could not be written");
        // The match must cover everything from "log: dropped" to the line's end, so a half-written
        // line adds nothing. The time in front is no hindrance, because line starts at the hit and
        // not at the line's beginning.
        if (std::regex_match(line, parts, dropped)) total += std::stoul(parts[1]);
    }
    return total;
}

// "2018/03/01 12:00:00 " and a message.
bool timePrefixed(std::string_view line) {
    constexpr std::string_view kForm = "dddd/dd/dd dd:dd:dd ";
    // The form has 20 characters, so a line needs at least 21: a time with no message after it is
    // refused.
    if (line.size() <= kForm.size()) return false;
    // A 'd' in the form stands for one digit, and any other character must match exactly. The cast
    // is needed because isdigit is undefined for negative char values.
    for (size_t i = 0; i < kForm.size(); ++i)
        if (kForm[i] == 'd' ? !std::isdigit(static_cast<unsigned char>(line[i]))
                            : line[i] != kForm[i])
            return false;
    return true;
}

// A reader of standard error that stops reading (a stalled journald) holds up
// no answer: the lines wait, or are dropped and counted, and come once it reads.
TEST(ErrorLog, AStalledStandardErrorHoldsUpNeitherExportsNorHealth) {
    FakeServer cms(exportAndPageCms());
    ProxyUnderTest::Options options;
    options.upstream = cms.url();
    options.metricsPort = freePort();
    options.stderrTo = Process::Stderr::Pipe;
    ProxyUnderTest proxy(options);
    ASSERT_TRUE(proxy.started()) << proxy.process().log();
    ASSERT_EQ(request(proxy.port(), "GET", "/contentserver/export").status, 200);
    ASSERT_TRUE(proxy.process().waitForLog(kAnswerLines[2])) << proxy.process().log();

    proxy.process().holdStderr();
    std::atomic<int> answers{1};  // the export answers given, the one above among them
    std::atomic<int> failed{0};
    std::atomic<int64_t> slowestMs{0};
    const auto until = std::chrono::steady_clock::now() + 5s;
    // Each client keeps one connection and asks again only after reading the answer, so a held-up
    // answer shows as one long time. It ends at the deadline or at its first answer other than
    // 200.
    auto client = [&](int port, const std::string& target) {
        RawConnection connection(port);
        while (std::chrono::steady_clock::now() < until) {
            const auto asked = std::chrono::steady_clock::now();
            connection.send("GET " + target + " HTTP/1.1\r\nHost: h\r\n\r\n");
            const RawResponse answer = connection.read();
            const auto tookMs = std::chrono::duration_cast<std::chrono::milliseconds>(
                                    std::chrono::steady_clock::now() - asked)
                                    .count();
            int64_t slowest = slowestMs.load();
            // A failed exchange loads the current value into slowest, so the loop ends once
            // another client has stored a time at least as long. With 40 stored, clients with 70
            // and 90 leave 90 in either order.
            while (tookMs > slowest && !slowestMs.compare_exchange_weak(slowest, tookMs)) {
            }
            if (answer.status != 200) {
                ++failed;
                return;
            }
            // Health answers are left out, since the sum below expects three lines for each answer
            // counted here.
            if (port == proxy.port()) ++answers;
        }
    };
    std::vector<std::thread> clients;
    for (int i = 0; i < 3; ++i) clients.emplace_back(client, proxy.port(), "/contentserver/export");
    clients.emplace_back(client, options.metricsPort, "/healthz");
    for (auto& each : clients) each.join();
    // Stalled, an answer waits for the reader: the whole 5 s. Far less is no
    // stall, however slow the build (a sanitizer's) or busy the machine.
    EXPECT_EQ(failed, 0);
    EXPECT_LT(slowestMs, 2500);
    EXPECT_GT(answers, 10);

    proxy.process().releaseStderr();
    // Adds the answer lines that came through to the lines reported as dropped. With 200 answers,
    // 450 lines in the log and 150 dropped make the expected 600.
    auto accounted = [&] {
        const std::string log = proxy.process().log();
        size_t lines = droppedLines(log);
        for (const char* line : kAnswerLines) lines += occurrences(log, line);
        return lines;
    };
    const size_t expected = 3 * static_cast<size_t>(answers.load());
    // Waits for at least the expected number because held lines come late; the exact comparison
    // after it also catches a line that was both written and counted as dropped.
    EXPECT_TRUE(waitUntil([&] { return accounted() >= expected; }, 10s));
    EXPECT_EQ(accounted(), expected);
    // Whole lines, each with its time.
    const std::string log = proxy.process().log();
    EXPECT_TRUE(log.ends_with('\n'));
    for (size_t at = 0, end; (end = log.find('\n', at)) != std::string::npos; at = end + 1) {
        const std::string_view each = std::string_view(log).substr(at, end - at);
        EXPECT_TRUE(each.empty() || timePrefixed(each)) << each;
    }
}

// log.requests false leaves out the lines of every export answer and every
// invalidation, at the start and after a reload, and keeps all the others.
TEST(ErrorLog, RequestLinesCanBeLeftOut) {
    FakeServer cms(exportAndPageCms());
    ProxyUnderTest::Options options;
    options.upstream = cms.url();
    options.extraConfig = R"(,"log":{"requests":false})";
    ProxyUnderTest proxy(options);
    ASSERT_TRUE(proxy.started()) << proxy.process().log();

    EXPECT_EQ(request(proxy.port(), "GET", "/contentserver/export").status, 200);  // first fetch
    EXPECT_EQ(request(proxy.port(), "GET", "/contentserver/export").status, 200);
    {
        RawConnection events(proxy.port());
        events.send(
            "GET /contentserver/export HTTP/1.1\r\nHost: h\r\nAccept: text/event-stream\r\n\r\n");
        // An event stream stays open, so only its head is read, up to the blank line. The block
        // then ends the connection's lifetime before the next request.
        EXPECT_THAT(events.readUntil("\r\n\r\n"), HasSubstr("text/event-stream"));
    }
    EXPECT_EQ(request(proxy.port(), "DELETE", "/contentserverproxy/cache?workspace=live",
                      "Authorization: secret-key\r\n")
                  .status,
              200);
    EXPECT_EQ(request(proxy.port(), "GET", "/contentserverproxy/cache").status, 405);
    // The invalidation is answered before its refresh is done, so the log is copied only after
    // this line and the 405 line have come.
    ASSERT_TRUE(proxy.process().waitForLog("processed cache invalidation request"))
        << proxy.process().log();
    ASSERT_TRUE(proxy.process().waitForLog("405\t/contentserverproxy/cache\t"))
        << proxy.process().log();

    const std::string log = proxy.process().log();
    // The leading tab in "\tcache invalidation request" matters: without it the text would also
    // match "processed cache invalidation request", which has to stay.
    for (const char* left :
         {kAnswerLines[0], kAnswerLines[1], kAnswerLines[2],
          "cached contentserver export: event stream start", "\tcache invalidation request",
          "added cache invalidation request to queue"})
        EXPECT_THAT(log, Not(HasSubstr(left)));
    for (const char* kept : {"start proxy on", "not yet cached for workspace live",
                             "caching new kest contentserver export for workspace live",
                             "cached new contentserver export from kest for workspace live",
                             "processed cache invalidation request"})
        EXPECT_THAT(log, HasSubstr(kept));

    std::string config = readFile(proxy.dir() / "config.json");
    // The 16 is the length of "requests":false with its quotes: 10 for the name, 1 for the colon,
    // 5 for the value.
    config.replace(config.find(R"("requests":false)"), 16, R"("requests":true)");
    proxy.dir().write("config.json", config);
    proxy.process().signal(SIGHUP);
    // Asking before this message could still be answered under the old setting, and the wait for
    // the answer lines would then fail.
    ASSERT_TRUE(proxy.process().waitForLog("reloaded the configuration")) << proxy.process().log();
    EXPECT_EQ(request(proxy.port(), "GET", "/contentserver/export").status, 200);
    ASSERT_TRUE(proxy.process().waitForLog(kAnswerLines[2])) << proxy.process().log();
    // Exactly one of each: the export answers before the reload left none, so only the answer
    // after it counts.
    for (const char* line : kAnswerLines) EXPECT_EQ(proxy.process().countInLog(line), 1u) << line;
}

}  // namespace
