/*
 * Checks the two steps that decide where a request goes: cleaning its path, then matching the path
 * against the routes. Slashes and dots matter to both, since an exact route does not cover the
 * same path with a slash at the end.
 */
#include "tolvrane/http/front/dispatch.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace tolvrane {
namespace {

using http::Route;

TEST(PathCleaning, Table) {
    // A slash at the end survives cleaning, so "/a/b/.." gives "/a" but "/a/b/../" gives "/a/".
    // Going up from the root stays at the root.
    for (auto [in, out] : std::vector<std::pair<std::string, std::string>>{
             {"", "/"},
             {"/", "/"},
             {"a/b", "/a/b"},
             {"//contentserver/export", "/contentserver/export"},
             {"/x/../contentserver/export", "/contentserver/export"},
             {"/a/./b/", "/a/b/"},
             {"/a/b/..", "/a"},
             {"/a/b/../", "/a/"},
             {"/../../x", "/x"},
             {"/a//b///c//", "/a/b/c/"},
             {"/a/.", "/a"},
             {"/.hidden/..x/", "/.hidden/..x/"},
         }) {
        EXPECT_EQ(http::cleanPath(in), out) << in;
        // A path is clean exactly when cleaning would leave it unchanged, so the two functions
        // must agree on every row, and a cleaned path must pass too.
        EXPECT_EQ(http::isCleanPath(in), in == out) << in;
        EXPECT_TRUE(http::isCleanPath(out)) << out;
    }
}

TEST(Routes, ExactThenLongestSubtree) {
    const auto& routes = http::proxyRoutes();
    for (auto [path, route] : std::vector<std::pair<std::string, Route>>{
             {"/contentserver/export", Route::CachedExport},
             {"/contentserver/export/", Route::PassThrough},
             {"/contentserver/export/x", Route::PassThrough},
             {"/contentserver/exports", Route::PassThrough},
             {"/contentserverproxy/cache", Route::InvalidateCache},
             {"/contentserverproxy/cache/", Route::PassThrough},
             {"/Contentserver/export", Route::PassThrough},
             {"/", Route::PassThrough},
             {"/anything", Route::PassThrough},
         }) {
        EXPECT_EQ(routes.match(path), route) << path;
    }
    // The proxy's own routes let "/anything" pass through; a table with no entry covering the path
    // answers NotFound.
    http::RouteTable table;
    table.add("/a/", Route::CachedExport);
    EXPECT_EQ(table.match("/b"), Route::NotFound);
}

}  // namespace
}  // namespace tolvrane
