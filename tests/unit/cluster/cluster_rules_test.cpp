/*
 * Covers the text formats and limits that cluster members rely on when they talk through Redis,
 * without a server. The framer finds where replies end in a byte stream; invalidations, version
 * announcements and failed downloads are encoded, parsed back and compared; malformed text must be
 * refused as a whole. The last test fills the backlog of a Cluster that was never started and
 * reads the outcome from the metrics and the log. Those two are shared by the whole process, so
 * that test depends on what ran before it.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "tolvrane/base/log.hpp"
#include "tolvrane/cluster/cluster.hpp"
#include "tolvrane/cluster/failed_download.hpp"
#include "tolvrane/cluster/invalidation_message.hpp"
#include "tolvrane/cluster/reply_framer.hpp"
#include "tolvrane/cluster/version_announcement.hpp"
#include "tolvrane/ops/metrics.hpp"

namespace tolvrane::cluster {
namespace {

// The lengths of the replies in a stream, fed in pieces of the given size; an
// error ends the list with -1.
std::vector<long> replyLengths(std::string_view stream, size_t piece) {
    // One framer serves the whole stream, as it has to remember a reply that is split between
    // pieces.
    ReplyFramer framer;
    std::vector<long> lengths;
    long current = 0;
    // There is no step in the loop's head: the position moves by what the framer consumed. A feed
    // that consumed nothing without an error would repeat for ever.
    for (size_t at = 0; at < stream.size();) {
        // substr shortens the last piece to what is left, so the piece size need not divide the
        // stream.
        std::string_view bytes = stream.substr(at, piece);
        auto step = framer.feed(bytes);
        if (!step) {
            lengths.push_back(-1);
            return lengths;
        }
        // A feed may stop inside a piece, at the end of a reply; the rest of that piece is offered
        // again in the next round. A reply's length is therefore the sum over its feeds.
        current += static_cast<long>(step->consumed);
        at += step->consumed;
        // Bytes after the last complete reply add to the running length but never reach the list.
        if (step->ended) {
            lengths.push_back(current);
            current = 0;
        }
    }
    return lengths;
}

TEST(ReplyFramer, FindsTheEndOfEveryReplyHoweverTheBytesCome) {
    // A published message as Redis delivers it to a subscriber: an array of three bulk strings, 59
    // bytes in all.
    const std::string message =
        "*3\r\n$7\r\nmessage\r\n$24\r\ntolvrane:invalidations:0\r\n$5\r\nhello\r\n";
    struct Case {
        std::string stream;
        std::vector<long> lengths;
    };
    // The lengths include the framing. "$3" with the payload "a\r\n" takes 4 + 3 + 2 = 9 bytes,
    // which shows that a line break inside a bulk string does not end it. The nested array counts
    // as one reply of 16 bytes, and null and empty values are complete replies of their own.
    for (const Case& c : std::vector<Case>{
             {"+OK\r\n", {5}},
             {":12\r\n$3\r\na\r\n\r\n-ERR no\r\n", {5, 9, 9}},
             {"$-1\r\n*-1\r\n*0\r\n$0\r\n\r\n", {5, 5, 4, 6}},
             {message + message,
              {static_cast<long>(message.size()), static_cast<long>(message.size())}},
             {"*2\r\n*1\r\n:1\r\n+x\r\n:2\r\n", {16, 4}},
             {"?what\r\n", {-1}},
             {"$x\r\n", {-1}},
             {"$-2\r\n", {-1}},
             {"+no carriage return\n", {-1}},
             {"-NOPERM " + std::string(100, 'e') + "\r\n+OK\r\n",
              {110, 5}},                                    // simple lines of any length
             {"$" + std::string(100, '1') + "\r\n", {-1}},  // a length line that long is none
             {"*1\r\n*1\r\n*1\r\n*1\r\n*1\r\n*1\r\n*1\r\n*1\r\n*1\r\n:1\r\n",
              {-1}},  // nested too deeply
         }) {
        // The whole stream at once puts several replies in one piece, single bytes split each
        // "\r\n", and threes cut across headers and payloads. The result must be the same each
        // time.
        for (size_t piece : {c.stream.size(), size_t{1}, size_t{3}}) {
            EXPECT_EQ(replyLengths(c.stream, piece), c.lengths)
                << c.stream << " in pieces of " << piece;
        }
    }
}

TEST(InvalidationMessage, KeepsEveryByteAndRefusesWhatIsNoMessage) {
    // The members are instance, workspace and user. The values hold the format's own separators,
    // bytes that are not UTF-8, and a NUL; the explicit length of 3 is needed because a plain
    // literal would stop at that NUL.
    for (const InvalidationMessage& message : std::vector<InvalidationMessage>{
             {"host-1-ab", "live", ""},
             {"h", "a b&c=d%e+f", "Ann Örn"},
             {"h", std::string("\xff\x01\n", 3), std::string("x\0y", 3)},
         }) {
        std::string text = encodeInvalidationMessage(message);
        auto parsed = parseInvalidationMessage(text);
        ASSERT_TRUE(parsed) << text << ": " << parsed.error();
        EXPECT_EQ(*parsed, message) << text;
    }
    EXPECT_EQ(parseInvalidationMessage("workspace=w&instance=i&later=1")->workspace,
              "w");  // members of later versions
    // Instance and workspace must both be there, once each and not empty. A bad escape, a member
    // without "=", a line break in the instance, an overlong instance and an overlong text are
    // refused too. The round trip above shows that a line break in a workspace is allowed.
    for (const std::string& bad : std::vector<std::string>{
             "", "instance=i", "workspace=w", "instance=&workspace=w",
             "instance=i&workspace=", "instance=i&workspace=w&workspace=v",
             "instance=i&workspace=%zz", "instance=i&workspace", "instance=a%0Ab&workspace=w",
             "instance=" + std::string(300, 'i') + "&workspace=w",
             "instance=i&workspace=w&" + std::string(70000, 'x')}) {
        EXPECT_FALSE(parseInvalidationMessage(bad)) << bad.substr(0, 80);
    }
}

TEST(InvalidationMessage, CarriesTheStampItWasSentWith) {
    // The stamp is larger than 32 bits can hold, so a narrower type anywhere on the way would
    // show.
    auto parsed = parseInvalidationMessage("instance=i&workspace=w&user=&stamp=1766000000123456");
    ASSERT_TRUE(parsed) << parsed.error();
    EXPECT_EQ(parsed->stamp, 1766000000123456u);
    EXPECT_EQ(parseInvalidationMessage("instance=i&workspace=w")->stamp, 0u);  // an older sender
    // A stamp may be left out, which reads as 0, but one that is given must be a complete unsigned
    // number: empty, trailing letters, a sign and an overflow each refuse the whole message.
    for (const char* bad : {"instance=i&workspace=w&stamp=", "instance=i&workspace=w&stamp=12x",
                            "instance=i&workspace=w&stamp=-1",
                            "instance=i&workspace=w&stamp=99999999999999999999999"}) {
        EXPECT_FALSE(parseInvalidationMessage(bad)) << bad;
    }
}

TEST(VersionAnnouncement, KeepsEveryFieldAndRefusesWhatIsNoVersion) {
    const VersionAnnouncement version{.instance = "host-1-ab",
                                      .workspace = "a b&c",
                                      .stamp = 1766000000123456,
                                      .md5 = "554a7f6757030bc85dc45e129076ef94",
                                      .size = 7,
                                      .holder = "http://10.0.0.5:80",
                                      .user = "ann & b=100%"};
    const std::string text = encodeVersionAnnouncement(version);
    // A script of Redis's compares stamps by the text's start.
    EXPECT_TRUE(text.starts_with("stamp=1766000000123456&")) << text;
    auto parsed = parseVersionAnnouncement(text);
    ASSERT_TRUE(parsed) << parsed.error();
    EXPECT_EQ(*parsed, version);
    // Valid but for the missing size and holder; the cases below append those, so each differs
    // from a good text in one respect.
    const std::string good = "stamp=1&instance=i&workspace=w&md5=554a7f6757030bc85dc45e129076ef94";
    // One of an instance that names no user.
    auto plain = parseVersionAnnouncement(good + "&size=7&holder=http://h:1");
    ASSERT_TRUE(plain);
    EXPECT_EQ(plain->user, "");
    // A user goes to every member's lines: a name's length, however long the X-User was.
    VersionAnnouncement longUser = version;
    // A user of 1 MiB comes back as its first 256 bytes: too long a user is cut, while other
    // overlong fields refuse the announcement.
    longUser.user = std::string(1 << 20, 'u');
    auto named = parseVersionAnnouncement(encodeVersionAnnouncement(longUser));
    ASSERT_TRUE(named);
    EXPECT_EQ(named->user, std::string(256, 'u'));
    // This text is written by hand and so does not pass through the encoder, which proves that the
    // parser cuts the user itself.
    named =
        parseVersionAnnouncement(good + "&size=7&holder=http://h:1&user=" + std::string(4096, 'v'));
    ASSERT_TRUE(named);
    EXPECT_EQ(named->user, std::string(256, 'v'));
    for (const std::string& bad : std::vector<std::string>{
             good + "&size=7",                       // no holder
             good + "&size=7&holder=file:///etc/x",  // a holder that is no HTTP peer
             good + "&holder=http://h:1",            // no size
             "stamp=1&instance=i&workspace=w&md5=554A7F6757030BC85DC45E129076EF94&size=7&holder="
             "http://h:1",  // not lower case
             "stamp=1&instance=i&workspace=w&md5=abc&size=7&holder=http://h:1",
             "instance=i&workspace=w&md5=554a7f6757030bc85dc45e129076ef94&size=7&holder=http://h:1",
             "stamp=1&workspace=w&md5=554a7f6757030bc85dc45e129076ef94&size=7&holder=http://h:1",
             good + "&size=7&holder=http://" + std::string(3000, 'h')}) {
        EXPECT_FALSE(parseVersionAnnouncement(bad)) << bad.substr(0, 100);
    }
}

TEST(FailedDownload, KeepsItsFieldsWithinBoundsAndRefusesWhatIsNoFailure) {
    // The text is the stamp, the instance and the reason, each after a line break. The first two
    // breaks separate the fields, so a break inside the reason belongs to the reason.
    const FailedDownload failure{.stamp = 1766000000123456,
                                 .instance = "host-1-ab",
                                 .reason = "unexpected status code 500\nfrom kest"};
    auto parsed = parseFailedDownload(encodeFailedDownload(failure));
    ASSERT_TRUE(parsed) << parsed.error();
    EXPECT_EQ(*parsed, failure);  // the reason may hold line breaks of its own
    // Redis may keep any text: a reason of any length comes back cut.
    auto long_ = parseFailedDownload("1\ni\n" + std::string(1 << 20, 'r'));
    ASSERT_TRUE(long_);
    EXPECT_EQ(long_->reason.size(), 512u);
    // Missing fields, then a stamp that is empty, no number, or 0. Zero is refused here, whereas
    // an invalidation without a stamp reads as 0.
    for (const char* bad : {"", "1", "1\ni", "\ni\nr", "x\ni\nr", "0\ni\nr"})
        EXPECT_FALSE(parseFailedDownload(bad)) << bad;
}

TEST(ClusterBacklog, WaitingInvalidationsAreBoundedAndTheSameOneWaitsOnce) {
    // Never started: nothing is sent, as while Redis is away.
    RedisAddress unused;
    unused.host = "127.0.0.1";
    Cluster cluster(unused, "me", {});
    // Pushes out lines logged earlier before the capture starts; the second flush below brings
    // this test's own lines into it.
    flushLog();
    ::testing::internal::CaptureStderr();
    // Fills the backlog to its last place with distinct workspaces, so that "w0" next tests the
    // duplicate rule against a full backlog.
    for (size_t i = 0; i < Cluster::kMaxBacklog; ++i)
        cluster.publishInvalidation("w" + std::to_string(i), "ann");
    cluster.publishInvalidation("w0", "ann");  // waits already: no second copy, nothing dropped
    // Ten different names with no place left: each is dropped and counted, which gives the 10
    // expected from the counter.
    for (int i = 0; i < 10; ++i) cluster.publishInvalidation("more" + std::to_string(i), "ann");
    flushLog();
    std::string log = ::testing::internal::GetCapturedStderr();
    // The counter belongs to the process and is compared as an absolute value, so another test in
    // the same program that overfills a backlog would change it.
    EXPECT_THAT(metrics::render(),
                ::testing::HasSubstr(
                    "tolvrane_cluster_messages_dropped_total{reason=\"backlog_full\"} 10\n"));
    // The first and the last occurrence are at the same position, so there is at most one; the
    // next check makes sure there is one at all.
    EXPECT_EQ(log.find("invalidations wait for redis"),
              log.rfind("invalidations wait for redis"));  // one line
    EXPECT_THAT(log, ::testing::HasSubstr(
                         "cluster: 1024 invalidations wait for redis: dropping further ones"));
}

}  // namespace
}  // namespace tolvrane::cluster
