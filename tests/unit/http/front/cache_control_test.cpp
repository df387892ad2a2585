/*
 * Checks that asksOnlyIfCached finds the directive in a comma-separated list, in any case and with
 * spaces around, but not as part of a longer name or inside a quoted value.
 */
#include "tolvrane/http/front/cache_control.hpp"

#include <gtest/gtest.h>

namespace tolvrane::http {
namespace {

TEST(CacheControl, OnlyIfCachedIsADirectiveOfItsOwn) {
    for (const auto& [field, asks] : std::vector<std::pair<std::string, bool>>{
             {"only-if-cached", true},
             {"max-age=0, Only-If-Cached", true},
             {"no-cache,only-if-cached ,max-stale", true},
             {"", false},
             {"no-cache", false},
             {"only-if-cached-not", false},
             {"x=\"only-if-cached\"", false},
         }) {
        EXPECT_EQ(asksOnlyIfCached(field), asks) << field;
    }
}

}  // namespace
}  // namespace tolvrane::http
