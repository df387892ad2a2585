/*
 * Checks that preferredWait reads the wait preference from a Prefer value as whole seconds, in any
 * case, quoted or not, and among other preferences. Zero is a valid wait and differs from none;
 * fractions, signs and the ten-digit number give none.
 */
#include "tolvrane/http/front/wait_preference.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace tolvrane {
namespace {

TEST(WaitPreference, WholeSecondsOnlyTheRestIsIgnored) {
    struct Case {
        std::string prefer;
        std::optional<long> seconds;
    };
    for (const Case& c : std::vector<Case>{
             {"wait=10", 10},
             {"WAIT = 5", 5},
             {"respond-async, wait=7", 7},
             {"wait=3; foo=bar", 3},
             {"wait=\"12\"", 12},
             {"wait=0", 0},
             {"wait=1.5", std::nullopt},
             {"wait=-1", std::nullopt},
             {"wait=", std::nullopt},
             {"wait", std::nullopt},
             {"wait=1234567890", std::nullopt},
             {"return=minimal", std::nullopt},
             {"", std::nullopt},
             {"waiting=4", std::nullopt},
         }) {
        auto wait = http::preferredWait(c.prefer);
        // Whether a wait was found is compared first and ends the test on a mismatch, so the
        // expected value is only read below when it exists.
        ASSERT_EQ(wait.has_value(), c.seconds.has_value()) << c.prefer;
        if (wait) {
            EXPECT_EQ(wait->count(), *c.seconds) << c.prefer;
        }
    }
}

}  // namespace
}  // namespace tolvrane
