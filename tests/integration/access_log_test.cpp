/*
 * Starts a proxy process that writes its access log into a temporary directory, sends it raw
 * requests, and compares the lines in the file with expected ones. The combined format is read
 * after the process has exited; the JSON format is read while the proxy still runs, so that test
 * polls the file. In both, fields that vary between runs are checked or masked first, and the rest
 * must match exactly. The combined log is also given to goaccess, and the JSON test ends with a
 * log rotation.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>

#include <nlohmann/json.hpp>
#include <regex>
#include <sstream>

#include "access_logging.hpp"
#include "fake_server.hpp"
#include "http_client.hpp"
#include "proxy_under_test.hpp"

namespace {

using namespace testsupport;
using namespace std::chrono_literals;

// A final newline adds no empty entry: "a\nb\n" gives two lines, and empty text gives none, so the
// size can be compared with the number of requests logged.
std::vector<std::string> linesOf(const std::string& text) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
}

// Answers on one kept-alive connection: one loop serves them, so their lines keep their order.
void ask(RawConnection& connection, const std::string& request, int status, bool head = false) {
    // The answer is read before returning, so the next request on the connection is sent only
    // after this one is answered. For a HEAD request the caller passes head as true, because such
    // an answer has no body whatever its Content-Length says.
    connection.send(request);
    EXPECT_EQ(connection.read(head).status, status) << request;
}

TEST(AccessLog, CombinedLinesTellEveryAnswerAsLogToolsReadThem) {
    FakeServer upstream(exportAndPageCms());
    TempDir logs;
    auto proxy = proxyLoggingTo(upstream, logs / "access.log", "combined");
    ASSERT_TRUE(proxy->started()) << proxy->process().log();
    {
        // The connection lives only in this block, so it is gone before the proxy is told to stop.
        RawConnection client(proxy->port());
        // A user agent and referer that try to end their field and start a line of their own.
        ask(client,
            "GET /page?q=1 HTTP/1.1\r\nHost: h\r\nAuthorization: Basic Ym9iOnNlY3JldA==\r\n"
            "Referer: http://ref/\"x\r\nUser-Agent: evil\" 200 1 \"-\" \"x\\\xe9\r\n\r\n",
            200);
        // There is no Referer here, so the lines below show "-" for it. The blank line that ends
        // the head is left to each request, since some add headers first.
        const std::string plain = "Host: h\r\nUser-Agent: t\r\n";
        ask(client, "GET /contentserver/export HTTP/1.1\r\n" + plain + "\r\n", 200);
        ask(client, "HEAD /contentserver/export HTTP/1.1\r\n" + plain + "\r\n", 200, true);
        client.send("GET /contentserver/export HTTP/1.1\r\n" + plain + "\r\n");
        const RawResponse full = client.read();
        // The tag comes from the full answer just read, which is why that request was sent without
        // ask: ask drops the answer.
        ask(client,
            "GET /contentserver/export HTTP/1.1\r\n" + plain +
                "If-None-Match: " + full.header("ETag") + "\r\n\r\n",
            304);
        // This key is not Basic credentials, so the user field of its line stays "-"; the search
        // for "secret" further down would find the key if it were logged.
        ask(client,
            "DELETE /contentserverproxy/cache HTTP/1.1\r\n" + plain +
                "Authorization: secret-key\r\n\r\n",
            200);
        ask(client, "GET /a/../page HTTP/1.1\r\n" + plain + "\r\n", 301);
    }
    request(proxy->port(), "GARBAGE\r\n\r\n", "");
    // The stop writes what has gathered.
    proxy->process().signal(SIGTERM);
    // The file is complete only after the exit, so it must not be read before this wait.
    ASSERT_EQ(proxy->process().wait(), 0);

    const std::string text = readFile(logs / "access.log");
    // One connection's lines keep their order; the unreadable request came on
    // another, whose loop may hand its line over first.
    std::vector<std::string> lines, otherConnection;
    // The inner replacement masks the time, the outer one the seconds: a line ending in "t" 0.003
    // export becomes "t" S export. A field in another shape is left unmasked and fails the
    // comparison. The unreadable request is told apart by its request field, which is "-" directly
    // before the status 400.
    for (const std::string& line : linesOf(text)) {
        // The time and the seconds taken vary; the rest is exact.
        std::string exact = std::regex_replace(
            std::regex_replace(
                line, std::regex(R"(\[\d\d/[A-Z][a-z]{2}/\d{4}:\d\d:\d\d:\d\d [+-]\d{4}\])"),
                "[T]"),
            std::regex(R"(" \d+\.\d{3} )"), "\" S ");
        (exact.find("\"-\" 400") != std::string::npos ? otherConnection : lines)
            .push_back(std::move(exact));
    }
    EXPECT_THAT(otherConnection,
                ::testing::ElementsAre(R"(127.0.0.1 - - [T] "-" 400 15 "-" "-" S local)"));
    // ElementsAre checks order and number as well as text. In the first line each quote from the
    // client appears as \x22, the backslash as \x5C and the byte e9 as \xE9, so the user agent
    // cannot close its field. HEAD, 304 and the invalidation count 0 bytes. Only the redirect is
    // matched by a pattern, which leaves its body size open.
    EXPECT_THAT(
        lines,
        ::testing::ElementsAre(
            R"(127.0.0.1 - bob [T] "GET /page?q=1 HTTP/1.1" 200 4 "http://ref/\x22x" )"
            R"("evil\x22 200 1 \x22-\x22 \x22x\x5C\xE9" S pass)",
            R"(127.0.0.1 - - [T] "GET /contentserver/export HTTP/1.1" 200 7 "-" "t" S export-first-fetch)",
            R"(127.0.0.1 - - [T] "HEAD /contentserver/export HTTP/1.1" 200 0 "-" "t" S export)",
            R"(127.0.0.1 - - [T] "GET /contentserver/export HTTP/1.1" 200 7 "-" "t" S export)",
            R"(127.0.0.1 - - [T] "GET /contentserver/export HTTP/1.1" 304 0 "-" "t" S export-304)",
            R"(127.0.0.1 - - [T] "DELETE /contentserverproxy/cache HTTP/1.1" 200 0 "-" "t" S invalidation)",
            ::testing::MatchesRegex(
                R"(127\.0\.0\.1 - - \[T\] "GET /a/\.\./page HTTP/1\.1" 301 [0-9]+ "-" "t" S redirect)")));
    EXPECT_EQ(text.find("secret"), std::string::npos);

    // goaccess, as an operator would run it, reads every line.
    TempDir report;
    Process goaccess("/usr/bin/goaccess",
                     {(logs / "access.log").string(), "--log-format=COMBINED", "--no-global-config",
                      "-o", (report / "report.json").string()},
                     baseEnvironment(), report.path());
    ASSERT_EQ(goaccess.wait(30s), 0) << goaccess.log();
    const auto general = nlohmann::json::parse(readFile(report / "report.json"))["general"];
    // Seven lines from the kept-alive connection and one from the other make eight. No failed
    // requests means goaccess accepts the two fields that follow the user agent, the seconds and
    // what answered.
    EXPECT_EQ(general["total_requests"], lines.size() + otherConnection.size());
    EXPECT_EQ(general["failed_requests"], 0);
}

TEST(AccessLog, JsonLinesTellTheSameFactsAndTheFileIsReopenedOnSigusr1) {
    FakeServer upstream(exportAndPageCms());
    TempDir logs;
    auto proxy = proxyLoggingTo(upstream, logs / "access.log", "json");
    ASSERT_TRUE(proxy->started()) << proxy->process().log();
    {
        RawConnection client(proxy->port());
        // Two bytes go up and the expected line says 4, because bytes counts the body of the
        // answer and not that of the request.
        ask(client, "POST /form HTTP/1.1\r\nHost: h\r\nContent-Length: 2\r\n\r\nab", 200);
        ask(client,
            "GET /contentserver/export?workspace=w HTTP/1.0\r\nConnection: keep-alive\r\n"
            "User-Agent: \"\xff\r\n\r\n",
            200);
    }
    // Nothing stops the proxy here, so its lines reach the file some time after the answers; the
    // test polls until both are there.
    ASSERT_TRUE(waitUntil([&] { return linesOf(readFile(logs / "access.log")).size() == 2; }, 5s));
    const std::vector<std::string> lines = linesOf(readFile(logs / "access.log"));
    auto pass = nlohmann::json::parse(lines[0]);
    auto exported = nlohmann::json::parse(lines[1]);
    // The loop goes over pointers, so erasing changes pass and exported themselves. With the
    // varying keys gone, whole objects can be compared below.
    for (auto* line : {&pass, &exported}) {
        EXPECT_TRUE(std::regex_match((*line)["time"].get<std::string>(),
                                     std::regex(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d[+-]\d\d:\d\d)")))
            << (*line)["time"];
        EXPECT_GE((*line)["seconds"].get<double>(), 0);
        line->erase("time");
        line->erase("seconds");
    }
    // Only the passed-through request is expected to have this key. If it were missing, the lookup
    // would insert a null and get<double> would throw, which fails the test.
    EXPECT_GE(pass["upstreamSeconds"].get<double>(), 0);
    EXPECT_LE(pass["upstreamSeconds"].get<double>(), 10);
    pass.erase("upstreamSeconds");
    EXPECT_EQ(pass, nlohmann::json::parse(R"({"remote":"127.0.0.1","method":"POST",
        "target":"/form","protocol":"HTTP/1.1","status":200,"bytes":4,"answeredBy":"pass"})"));
    // Equality covers the full set of keys, so an extra one such as upstreamSeconds would fail.
    // The quote in the user agent is escaped and the byte ff, which is not valid UTF-8, becomes
    // U+FFFD, so the line remains valid JSON.
    EXPECT_EQ(exported, nlohmann::json::parse(R"({"remote":"127.0.0.1","method":"GET",
        "target":"/contentserver/export?workspace=w","protocol":"HTTP/1.0","status":200,
        "bytes":7,"userAgent":"\"\ufffd","answeredBy":"export-first-fetch","workspace":"w"})"));

    // As logrotate does it: move the file, then tell the proxy.
    std::filesystem::rename(logs / "access.log", logs / "access.log.1");
    // A rename leaves an open file open, so without the signal later lines would still go to
    // access.log.1. The file's return under its old name shows that it was reopened, and only then
    // is the next request sent.
    proxy->process().signal(SIGUSR1);
    ASSERT_TRUE(waitUntil([&] { return std::filesystem::exists(logs / "access.log"); }, 5s));
    request(proxy->port(), "GET", "/after");
    ASSERT_TRUE(waitUntil([&] { return linesOf(readFile(logs / "access.log")).size() == 1; }, 5s));
    EXPECT_EQ(nlohmann::json::parse(readFile(logs / "access.log"))["target"], "/after");
    // Still two lines: the request after the reopening went to the new file alone.
    EXPECT_EQ(linesOf(readFile(logs / "access.log.1")).size(), 2u);
}

}  // namespace
