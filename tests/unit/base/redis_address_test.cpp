#include "tolvrane/base/redis_address.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace tolvrane {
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
    for (const char* bad : {"localhost:6379", "http://h", "rediss://h", "redis://", "redis://h:0",
                            "redis://h:x", "redis://h/db", "redis://h/1/2", "redis://h?timeout=1",
                            "redis://h#x", "redis://:p w@h"}) {
        SCOPED_TRACE(bad);
        auto address = parseRedisUrl(bad);
        ASSERT_FALSE(address);
        EXPECT_THAT(address.error(), ::testing::Not(::testing::HasSubstr("p w")));
    }
}

}  // namespace
}  // namespace tolvrane
