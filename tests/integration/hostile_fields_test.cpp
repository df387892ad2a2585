#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>

#include <iostream>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "access_logging.hpp"
#include "combined_line.hpp"
#include "fake_server.hpp"
#include "http_client.hpp"
#include "proxy_under_test.hpp"

namespace {

using namespace testsupport;
using namespace std::chrono_literals;

// The log's lines; false when its text does not end with a newline.
bool splitLines(const std::string& text, std::vector<std::string>& lines) {
    size_t start = 0;
    for (size_t end; (end = text.find('\n', start)) != std::string::npos; start = end + 1)
        lines.push_back(text.substr(start, end - start));
    return start == text.size();
}

// Stops the proxy, which writes what has gathered, and gives the log's lines.
std::vector<std::string> linesAfterStop(ProxyUnderTest& proxy, const std::filesystem::path& file) {
    proxy.process().signal(SIGTERM);
    EXPECT_EQ(proxy.process().wait(30s), 0) << proxy.process().log().substr(0, 4000);
    std::vector<std::string> lines;
    EXPECT_TRUE(splitLines(readFile(file), lines)) << "the log ends within a line";
    return lines;
}

// Text of the base64 alphabet, so that a Basic authorization of any length
// gets as far as its decoding.
std::string base64Filler(size_t size) {
    static constexpr std::string_view kDigits = "QUJDRA+/";
    std::string text(size, '\0');
    for (size_t i = 0; i < size; ++i) text[i] = kDigits[i % kDigits.size()];
    return text;
}

TEST(HostileFields, BasicCredentialsOfEveryLengthNameAUserOrNone) {
    FakeServer upstream(exportAndPageCms());
    TempDir logs;
    auto proxy = proxyLoggingTo(upstream, logs / "access.log", "combined");
    ASSERT_TRUE(proxy->started()) << proxy->process().log();
    struct Case {
        std::string credentials;
        std::string user;  // as the line reads back: "-" for none
    };
    std::vector<Case> cases = {{"Ym9iOnNlY3JldA==", "bob"}, {"Ym9iOg==", "bob"}};
    // Lengths that leave 0 to 3 after division by four, the last of which once
    // wrote past the decoded name's buffer, a few times each: a heap that is
    // overrun does not always fail at the first. Fifty-two A are 39 zero
    // bytes: a name with no colon.
    for (int round = 0; round < 16; ++round) {
        for (size_t size = 52; size <= 55; ++size)
            cases.push_back({std::string(52, 'A') + std::string(size - 52, '/'),
                             size == 52 ? std::string(39, '\0') : "-"});
    }
    cases.push_back({base64Filler(65535), "-"});
    // One kept-alive connection: one loop serves it, so the lines keep the order.
    RawConnection client(proxy->port());
    for (const Case& c : cases) {
        client.send("GET /page HTTP/1.1\r\nHost: h\r\nAuthorization: Basic " + c.credentials +
                    "\r\n\r\n");
        ASSERT_EQ(client.read().status, 200) << c.credentials.size() << "\n"
                                             << proxy->process().log().substr(0, 4000);
    }

    client.close();
    const std::vector<std::string> lines = linesAfterStop(*proxy, logs / "access.log");
    ASSERT_EQ(lines.size(), cases.size());
    for (size_t i = 0; i < lines.size(); ++i) {
        const auto line = parseCombinedLine(lines[i]);
        ASSERT_TRUE(line) << lines[i];
        EXPECT_EQ(line->user, cases[i].user) << cases[i].credentials.size();
    }
}

// A request field with a hostile value: its name, then the start of the value
// the value is appended to, so that each reaches the code that reads it.
struct Field {
    std::string name;
    std::string prefix;
};

const std::vector<Field> kFields = {
    {"Host", ""},
    {"Authorization", "Basic "},
    {"Authorization", ""},
    {"Proxy-Authorization", "Basic "},
    {"Prefer", "wait="},
    {"Prefer", ""},
    {"Accept-Encoding", ""},
    {"Accept-Encoding", "gzip;q="},
    {"If-None-Match", ""},
    {"If-None-Match", "W/\""},
    {"If-Modified-Since", ""},
    {"Cache-Control", ""},
    {"Cache-Control", "only-if-cached,"},
    {"X-User", ""},
    {"Referer", ""},
    {"User-Agent", ""},
    {"Accept", "text/event-stream;"},
    {"Accept", ""},
    {"Last-Event-ID", ""},
    {"Transfer-Encoding", ""},
    {"Content-Length", ""},
    {"Connection", ""},
    {"Expect", ""},
    {"Upgrade", ""},
    {"Te", ""},
    {"Range", "bytes="},
    {"X-Forwarded-For", ""},
    {"Cookie", ""},
};

// Empty, spaces, every length around the blocks of base64 and of buffers,
// bytes that are not UTF-8, and bytes a field may not hold at all.
std::vector<std::string> hostileValues() {
    std::vector<std::string> values = {"", " \t "};
    for (size_t size : {3, 4, 5, 6, 7, 8, 9, 63, 64, 65, 4095, 4096, 4097, 65535, 65536, 65537})
        values.push_back(base64Filler(size));
    values.push_back(std::string(52, 'A') + "///");
    values.push_back(std::string(65536, '\xe9'));
    for (const char* bytes : {"\xff", "\xc0\xaf", "\xed\xa0\x80", "\xe2\x82", "a\x80z",
                              "\xf4\x90\x80\x80", "\"\\\x7f", "q\x01"})
        values.push_back(bytes);
    return values;
}

struct Route {
    std::string name;
    std::string method;
    std::string target;
    std::string fields;  // the route's own, before the hostile one
    bool onMetricsListener = false;
};

// Sends every request of the list, a batch of connections at a time (a wait
// takes its second on all of them at once), and reads the head of each answer.
void expectEveryRequestAnswered(int port, const std::vector<std::string>& requests,
                                const std::string& route) {
    constexpr size_t kBatch = 400;
    for (size_t first = 0; first < requests.size(); first += kBatch) {
        const size_t end = std::min(requests.size(), first + kBatch);
        std::vector<std::unique_ptr<RawConnection>> connections;
        for (size_t i = first; i < end; ++i) {
            connections.push_back(std::make_unique<RawConnection>(port));
            connections.back()->send(requests[i]);
        }
        for (size_t i = first; i < end; ++i) {
            RawResponse got = connections[i - first]->read(true);
            EXPECT_GE(got.status, 100) << route << ": " << requests[i].substr(0, 200);
        }
    }
}

class HostileFieldsInEveryRoute : public ::testing::TestWithParam<std::string> {};

TEST_P(HostileFieldsInEveryRoute, AreAnsweredAndLoggedOneParsedLineEach) {
    const std::string format = GetParam();
    FakeServer upstream(exportAndPageCms());
    TempDir logs;
    const int metricsPort = freePort();
    auto proxy = proxyLoggingTo(upstream, logs / "access.log", format, metricsPort);
    ASSERT_TRUE(proxy->started()) << proxy->process().log();
    const std::string tag =
        request(proxy->port(), "GET", "/contentserver/export?workspace=live").header("ETag");
    ASSERT_FALSE(tag.empty());
    size_t logged = 1;

    const std::vector<Route> routes = {
        {"pass-through", "GET", "/page?q=1", ""},
        {"export", "GET", "/contentserver/export?workspace=live", ""},
        {"export waiting", "GET", "/contentserver/export?workspace=live",
         "If-None-Match: " + tag + "\r\nPrefer: wait=1\r\n"},
        {"invalidation", "DELETE", "/contentserverproxy/cache?workspace=live",
         "Authorization: secret-key\r\n"},
        {"redirect", "GET", "//a/../b", ""},
        {"health", "GET", "/healthz", "", true},
        {"status page", "GET", "/status", "", true},
    };
    const std::vector<std::string> values = hostileValues();
    for (const Route& route : routes) {
        std::vector<std::string> requests;
        for (const Field& field : kFields) {
            for (const std::string& value : values) {
                std::string head = route.method + " " + route.target + " HTTP/1.1\r\n";
                if (field.name != "Host") head += "Host: h\r\n";
                requests.push_back(head + route.fields + field.name + ": " + field.prefix + value +
                                   "\r\n\r\n");
            }
        }
        expectEveryRequestAnswered(route.onMetricsListener ? metricsPort : proxy->port(), requests,
                                   route.name);
        if (!route.onMetricsListener) logged += requests.size();
        // The process lives on and still answers a plain request.
        ASSERT_EQ(request(proxy->port(), "GET", "/page").status, 200) << route.name;
        ++logged;
    }

    const std::vector<std::string> lines = linesAfterStop(*proxy, logs / "access.log");
    EXPECT_EQ(lines.size(), logged);
    size_t unreadable = 0;
    for (const std::string& line : lines) {
        const bool reads = format == "json"
                               ? nlohmann::json::parse(line, nullptr, false).is_object()
                               : parseCombinedLine(line).has_value();
        if (!reads && ++unreadable <= 5) ADD_FAILURE() << line.substr(0, 400);
    }
    EXPECT_EQ(unreadable, 0u);
}

INSTANTIATE_TEST_SUITE_P(BothFormats, HostileFieldsInEveryRoute,
                         ::testing::Values("combined", "json"));

}  // namespace
