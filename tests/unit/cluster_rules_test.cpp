/*
 * Checks three rules of the cluster code that need no running Redis: how a Redis URL is read and
 * shown, how an invalidation message survives encoding and parsing, and how a backlog behaves once
 * it is full. URLs and messages go through tables of accepted and refused texts. The backlog test
 * publishes on a Cluster that is never started and then looks at the process's metrics and
 * standard error.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "tolvrane/cluster/cluster.hpp"
#include "tolvrane/cluster/invalidation_message.hpp"
#include "tolvrane/cluster/redis_address.hpp"
#include "tolvrane/ops/metrics.hpp"

namespace tolvrane::cluster {
namespace {

TEST(RedisUrl, Table) {
    struct Case {
        const char* url;
        const char* host;
        int port;
        const char* user;
        const char* password;
        int db;
        const char* display;
    };
    // A missing port becomes 6379 and a missing database 0. The scheme may be in upper case, "%40"
    // in a password is decoded to "@", and an IPv6 host loses its brackets, which the display form
    // puts back. The display form shows "xxxxx" for any password, so it can be logged.
    for (const Case& c : std::vector<Case>{
             {"redis://localhost", "localhost", 6379, "", "", 0, "redis://localhost:6379/0"},
             {"redis://10.0.0.5:6380/3", "10.0.0.5", 6380, "", "", 3, "redis://10.0.0.5:6380/3"},
             {"REDIS://h/", "h", 6379, "", "", 0, "redis://h:6379/0"},
             {"redis://:s3cret@h", "h", 6379, "", "s3cret", 0, "redis://:xxxxx@h:6379/0"},
             {"redis://app:p%40ss@h:1/15", "h", 1, "app", "p@ss", 15, "redis://app:xxxxx@h:1/15"},
             {"redis://[::1]:7000", "::1", 7000, "", "", 0, "redis://[::1]:7000/0"},
         }) {
        SCOPED_TRACE(c.url);
        auto address = parseRedisUrl(c.url);
        ASSERT_TRUE(address) << address.error();
        EXPECT_EQ(address->host, c.host);
        EXPECT_EQ(address->port, c.port);
        EXPECT_EQ(address->user, c.user);
        EXPECT_EQ(address->password, c.password);
        EXPECT_EQ(address->db, c.db);
        EXPECT_EQ(address->display(), c.display);
    }
    // Queries, fragments and a second path segment are refused and not ignored, so a setting that
    // would have no effect is noticed. Port 0 and an empty host are errors as well.
    for (const char* bad : {"localhost:6379", "http://h", "rediss://h", "redis://", "redis://h:0", "redis://h:x",
                            "redis://h/db", "redis://h/1/2", "redis://h?timeout=1", "redis://h#x", "redis://:p w@h"}) {
        SCOPED_TRACE(bad);
        auto address = parseRedisUrl(bad);
        ASSERT_FALSE(address);
        // Matters for the last URL, whose password is "p w": the error text must not repeat it.
        EXPECT_THAT(address.error(), ::testing::Not(::testing::HasSubstr("p w")));
    }
}

TEST(InvalidationMessage, KeepsEveryByteAndRefusesWhatIsNoMessage) {
    // The second message holds the separators "&", "=", "%" and "+" in its values; the third holds
    // raw bytes and a NUL, for which the length has to be given.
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
    EXPECT_EQ(parseInvalidationMessage("workspace=w&instance=i&later=1")->workspace, "w");  // members of later versions
    // A repeated workspace is refused, as neither value could be preferred; "%0A" is a line break
    // once decoded and is not accepted in an instance.
    for (const std::string& bad : std::vector<std::string>{"", "instance=i", "workspace=w", "instance=&workspace=w", "instance=i&workspace=",
                            "instance=i&workspace=w&workspace=v", "instance=i&workspace=%zz", "instance=i&workspace", "instance=a%0Ab&workspace=w",
                            "instance=" + std::string(300, 'i') + "&workspace=w",
                            "instance=i&workspace=w&" + std::string(70000, 'x')}) {
        EXPECT_FALSE(parseInvalidationMessage(bad)) << bad.substr(0, 80);
    }
}

TEST(ClusterBacklog, WaitingInvalidationsAreBoundedAndTheSameOneWaitsOnce) {
    // Never started: nothing is sent, as while Redis is away.
    RedisAddress unused;
    unused.host = "127.0.0.1";
    Cluster cluster(unused, "me", {});
    ::testing::internal::CaptureStderr();
    // After this loop the backlog has no place left, and the next call repeats a waiting message:
    // it must be merged, or the count of dropped ones would be 11.
    for (size_t i = 0; i < Cluster::kMaxBacklog; ++i) cluster.publishInvalidation("w" + std::to_string(i), "ann");
    cluster.publishInvalidation("w0", "ann");  // waits already: no second copy, nothing dropped
    for (int i = 0; i < 10; ++i) cluster.publishInvalidation("more" + std::to_string(i), "ann");
    std::string log = ::testing::internal::GetCapturedStderr();
    EXPECT_THAT(metrics::render(), ::testing::HasSubstr("tolvrane_cluster_messages_dropped_total{reason=\"backlog_full\"} 10\n"));
    // Equal positions mean that the warning does not come once per dropped message.
    EXPECT_EQ(log.find("invalidations wait for redis"), log.rfind("invalidations wait for redis"));  // one line
    EXPECT_THAT(log, ::testing::HasSubstr("cluster: 1024 invalidations wait for redis: dropping further ones"));
}

}  // namespace
}  // namespace tolvrane::cluster
