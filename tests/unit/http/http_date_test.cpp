/*
 * Checks the reading of HTTP dates into seconds since 1970 against fixed values, then uses that
 * reader to check the writer by a round trip.
 */
#include <gtest/gtest.h>

#include <optional>

#include "tolvrane/http/local_reply.hpp"

namespace tolvrane::http {
namespace {

TEST(HttpDate, TheThreeFormsAreReadAndAnythingElseIsNoDate) {
    // 1994-11-06 08:49:37 UTC, RFC 9110's example.
    constexpr long long kExample = 784111777;
    // Two-digit years fall on both sides of 2000: 94 is 1994 and 37 is 2037. 29 February is
    // accepted in 2028 but not in 2027, which is no leap year. In the form without a zone a
    // one-digit day is padded with a second space, and one space alone is refused.
    const struct {
        const char* text;
        std::optional<long long> seconds;
    } cases[] = {
        {"Sun, 06 Nov 1994 08:49:37 GMT", kExample},
        {"Sunday, 06-Nov-94 08:49:37 GMT", kExample},
        {"Sun Nov  6 08:49:37 1994", kExample},
        {"Thu, 01 Jan 1970 00:00:00 GMT", 0},
        {"Tue, 29 Feb 2028 23:59:59 GMT", 1835481599},
        {"Thursday, 01-Jan-37 00:00:00 GMT", 2114380800},
        // Each what a date written by hand or cut short looks like.
        {"Wed, 29 Feb 2027 00:00:00 GMT", std::nullopt},
        {"Sun, 06 Nov 1994 08:49:37 UTC", std::nullopt},
        {"Sun, 06 Nov 1994 08:49:37 GMT ", std::nullopt},
        {"Sun, 6 Nov 1994 08:49:37 GMT", std::nullopt},
        {"Sun, 06 Nov 1994 24:00:00 GMT", std::nullopt},
        {"Sun, 06 Foo 1994 08:49:37 GMT", std::nullopt},
        {"Sun, 06 Nov 1994 08:49 GMT", std::nullopt},
        {"Sun Nov 6 08:49:37 1994", std::nullopt},
        {"784111777", std::nullopt},
        {"", std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(parseHttpDate(c.text), c.seconds) << c.text;
}

TEST(HttpDate, WhatTheProxyWritesItReadsBack) {
    for (long long seconds : {0LL, 784111777LL, 1797546061LL, 4102444799LL})
        EXPECT_EQ(parseHttpDate(httpDate(seconds)), seconds) << seconds;
}

}  // namespace
}  // namespace tolvrane::http
