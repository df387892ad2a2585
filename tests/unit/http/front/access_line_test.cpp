/*
 * Formats AccessEntry values with a fixed time and compares whole log lines, first in the combined
 * form, then as JSON, so that escaping, field order and rounding are all pinned at once. The line
 * tests share a fixture that puts the process in UTC, because the expected times carry a zone
 * offset. A last group of tests needs no clock: it checks which user name basicUser reads from an
 * Authorization value.
 */
#include "tolvrane/http/front/access_line.hpp"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <ctime>

namespace tolvrane::http {
namespace {

using namespace std::chrono_literals;

// 2026-12-17 22:21:01 UTC, written in the zone of the process: UTC here.
constexpr std::time_t kNow = 1797546061;

class AccessLine : public ::testing::Test {
  protected:
    // Runs before each test of the fixture. tzset makes the C library take up the changed TZ;
    // without it a zone read earlier could stay in use and shift the expected times.
    void SetUp() override {
        ::setenv("TZ", "UTC", 1);  // NOLINT(concurrency-mt-unsafe): before any thread
        ::tzset();
    }
};

TEST_F(AccessLine, CombinedEscapesWhatTheClientSentSoNoLineCanBeForged) {
    AccessEntry entry;
    entry.remote = "192.0.2.7";
    // In order: method, target, version (11 is written as HTTP/1.1), user, referer, user agent,
    // workspace. The user agent tries to close its quotes, end the line and begin one for another
    // address.
    entry.request = {"GET", "/a\"b\\c\x7f", 11, "bob", "http://ref/\xff", "x\" 200 1\n1.2.3.4 - -",
                     ""};
    entry.status = 200;
    entry.bytes = 1234;
    // 12.345678 ms, shown as 0.012.
    entry.took = 12345678ns;
    entry.answeredBy = AnsweredBy::Pass;
    std::string line;
    appendCombinedLine(line, entry, kNow);
    // A quote, a backslash, a control character or a byte such as 0xFF becomes \x and two
    // upper-case hex digits. The newline in the user agent turns into \x0A, so the only real one
    // is at the end.
    EXPECT_EQ(line,
              "192.0.2.7 - bob [17/Dec/2026:22:21:01 +0000] \"GET /a\\x22b\\x5Cc\\x7F HTTP/1.1\" "
              "200 1234 \"http://ref/\\xFF\" \"x\\x22 200 1\\x0A1.2.3.4 - -\" 0.012 pass\n");
}

// With no request set, the quoted request is a single dash rather than empty parts. The entry's
// defaults show as 0.000 and local.
TEST_F(AccessLine, CombinedShowsAbsentFactsAsADash) {
    AccessEntry entry;
    entry.remote = "::1";
    entry.status = 400;
    entry.bytes = 15;
    std::string line;
    appendCombinedLine(line, entry, kNow);
    EXPECT_EQ(line, "::1 - - [17/Dec/2026:22:21:01 +0000] \"-\" 400 15 \"-\" \"-\" 0.000 local\n");

    // Zero bytes are written as 0, not as a dash, and the workspace has no place in the combined
    // form.
    entry.request = {"HEAD", "/contentserver/export", 10, "", "", "", "live"};
    entry.status = 304;
    entry.bytes = 0;
    entry.answeredBy = AnsweredBy::Export304;
    line.clear();
    appendCombinedLine(line, entry, kNow);
    EXPECT_EQ(line,
              "::1 - - [17/Dec/2026:22:21:01 +0000] \"HEAD /contentserver/export HTTP/1.0\" 304 0 "
              "\"-\" \"-\" 0.000 export-304\n");
}

// An empty text or an unset upstream time leaves its key out altogether, where the combined form
// would print a dash.
TEST_F(AccessLine, JsonHasEveryFactThatIsThereAndNoOther) {
    AccessEntry entry;
    entry.remote = "127.0.0.1";
    entry.request = {"GET", "/contentserver/export?workspace=w\"", 11, "", "", "ua\n\xff", "w\""};
    entry.status = 200;
    entry.bytes = 8;
    entry.took = 1500us;
    entry.answeredBy = AnsweredBy::ExportFirstFetch;
    std::string line;
    appendJsonLine(line, entry, kNow);
    EXPECT_EQ(line, R"({"time":"2026-12-17T22:21:01+00:00","remote":"127.0.0.1","method":"GET",)"
                    R"("target":"/contentserver/export?workspace=w\"","protocol":"HTTP/1.1",)"
                    R"("status":200,"bytes":8,"userAgent":"ua\n\ufffd","seconds":0.002,)"
                    R"("answeredBy":"export-first-fetch","workspace":"w\""})"
                    "\n");

    // Status, bytes and duration stay from the first entry. The upstream time of 0.25 ms rounds to
    // 0.000 yet is written, since what counts is that it is set, not that it is zero.
    entry.request = {"POST", "/p", 11, "al", "http://r/", "", ""};
    entry.answeredBy = AnsweredBy::Pass;
    entry.upstream = 250us;
    line.clear();
    appendJsonLine(line, entry, kNow);
    EXPECT_EQ(
        line,
        R"({"time":"2026-12-17T22:21:01+00:00","remote":"127.0.0.1","user":"al",)"
        R"("method":"POST","target":"/p","protocol":"HTTP/1.1","status":200,"bytes":8,)"
        R"("referer":"http://r/","seconds":0.002,"answeredBy":"pass","upstreamSeconds":0.000})"
        "\n");
}

// Halves go up: 499,999 ns gives 0.000 and 500,000 ns gives 0.001. 59.9996 s must carry into the
// seconds as 60.000, and a negative span shows as zero. At the longest span, adding half a
// millisecond before dividing would overflow.
TEST_F(AccessLine, SecondsAreRoundedToTheMillisecondUpToTheLongestSpan) {
    for (const auto& [took, shown] : std::vector<std::pair<std::chrono::nanoseconds, std::string>>{
             {-5ns, "0.000"},
             {499'999ns, "0.000"},
             {500'000ns, "0.001"},
             {1'500'000ns, "0.002"},
             {59'999'600'000ns, "60.000"},
             {std::chrono::nanoseconds::max(), "9223372036.855"},
         }) {
        AccessEntry entry;
        entry.remote = "::1";
        entry.status = 200;
        entry.took = took;
        std::string line;
        appendCombinedLine(line, entry, kNow);
        EXPECT_EQ(line, "::1 - - [17/Dec/2026:22:21:01 +0000] \"-\" 200 0 \"-\" \"-\" " + shown +
                            " local\n")
            << took.count();
        line.clear();
        appendJsonLine(line, entry, kNow);
        // The comma in the searched text ends the number, so further digits would not match.
        EXPECT_NE(line.find("\"seconds\":" + shown + ","), std::string::npos) << line;
    }
}

// The scheme is matched in any case, and the user is what stands before the colon once decoded.
// Another scheme, no credentials or undecodable ones give an empty name.
TEST(AccessLineUser, IsTheNameOfABasicAuthorizationOnly) {
    for (const auto& [authorization, user] : std::vector<std::pair<std::string, std::string>>{
             {"Basic Ym9iOnNlY3JldA==", "bob"},    // bob:secret
             {"basic  Ym9iOnNlY3JldA== ", "bob"},  // any case, spaces around
             {"Basic Ym9i", "bob"},                // no colon: all of it
             {"Basic OnNlY3JldA==", ""},           // :secret, no name
             {"Bearer Ym9iOnNlY3JldA==", ""},
             {"secret-key", ""},
             {"Basic", ""},
             {"Basic !!!!", ""},
         }) {
        EXPECT_EQ(basicUser(authorization), user) << authorization;
    }
}

TEST(AccessLineUser, CredentialsThatAreNotBase64AreNoUser) {
    // 49,152 is a multiple of three, so the name fills whole groups of four encoded characters and
    // ":x" starts a group of its own, "Ong=".
    const std::string longName(48 << 10, 'a');
    std::string longCredentials;  // "aaa...:x" encoded: "YWFh" for each "aaa", then "Ong="
    for (size_t i = 0; i < longName.size() / 3; ++i) longCredentials += "YWFh";
    longCredentials += "Ong=";
    // Missing padding refuses the whole value, even where the bytes present would spell a name:
    // "Ym9iOg" stands for "bob:" but lacks its "==". The last row shows that length alone is no
    // reason to refuse.
    for (const auto& [authorization, user] : std::vector<std::pair<std::string, std::string>>{
             // Lengths that leave 1, 2 and 3 after division by four: the last ones
             // once decoded up to two bytes past their buffer.
             {"Basic Ym9iOnNlY3JldA", ""},
             {"Basic Ym9iOnNlY3JldA=", ""},
             {"Basic Ym9iO", ""},
             {"Basic Ym9iOg", ""},
             {"Basic Ym9iOnM", ""},
             {"Basic " + std::string(52, 'A') + "///", ""},
             {"Basic " + std::string(64 << 10, 'A') + "///", ""},
             {"Basic Ym9iÿ", ""},
             {"Basic Ym9i Ym9i", ""},
             {"Basic " + longCredentials, longName},
         }) {
        EXPECT_EQ(basicUser(authorization), user) << authorization.substr(0, 80);
    }
}

}  // namespace
}  // namespace tolvrane::http
