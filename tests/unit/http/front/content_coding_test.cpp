/*
 * Runs tables of request header values through two decisions about a stored export: which coding
 * to send, and whether the client already holds the tagged version. The coding depends on the
 * client's weights and on which variants exist, with the plain form as the fallback.
 */
#include "tolvrane/http/front/content_coding.hpp"

#include <gtest/gtest.h>

namespace tolvrane::http {
namespace {

TEST(ContentCoding, AcceptEncodingTable) {
    constexpr Variants both{true, true};
    constexpr ContentCoding I = ContentCoding::Identity, G = ContentCoding::Gzip,
                            Z = ContentCoding::Zstd;
    struct Case {
        const char* header;
        ContentCoding chosen;
    };
    // The highest weight wins. Identity competes only when named: "gzip;q=0.5" alone gives gzip,
    // but with ", identity" added identity has weight 1 and wins. A star covers the codings not
    // named, so "*;q=0.3, gzip" leaves zstd at 0.3 behind gzip at 1.
    for (const Case& c : std::vector<Case>{
             {"", I},
             {"gzip", G},
             {"zstd", Z},
             {"gzip, deflate, br, zstd", Z},  // equal: zstd first
             {"gzip, deflate, br", G},
             {"deflate, br", I},
             {"GZip", G},
             {"x-gzip", G},
             {"zstd;q=0.5, gzip", G},
             {"zstd;q=0.5, gzip;q=0.4", Z},
             {"gzip;q=0.5", G},
             {"gzip;q=0.5, identity", I},  // named, identity competes
             {"gzip;q=0.5, identity;q=0", G},
             {"gzip;q=0", I},
             {"zstd;q=0, gzip;q=0.001", G},
             {"*", Z},
             {"*;q=0.3, gzip", G},
             {"*;q=0", I},  // nothing acceptable: the plain export all the same
             {"gzip;q=1.0", G},
             {"gzip ; q=0.8 , zstd ; Q=0.9, identity;q=0.1", Z},
             {"gzip;q=2", I},  // malformed weights say nothing
             {"gzip;q=0.5555", I},
             {"gzip;q=", I},
             {"zstd;level=19", Z},  // other parameters ignored
             {",,, ,gzip,,", G},
         }) {
        EXPECT_EQ(chooseContentCoding(c.header, both), c.chosen) << c.header;
    }
    // Only what was made can be chosen.
    EXPECT_EQ(chooseContentCoding("zstd, gzip", {true, false}), G);
    EXPECT_EQ(chooseContentCoding("zstd", {true, false}), I);
    EXPECT_EQ(chooseContentCoding("*", {false, false}), I);
}

TEST(ContentCoding, IfNoneMatchTable) {
    const char* tag = "\"abc-gzip\"";
    struct Case {
        const char* header;
        bool hit;
    };
    // The W/ prefix makes no difference to a match, but the quotes belong to the tag. Text that is
    // not a tag spoils the list, so a matching tag after it does not count.
    for (const Case& c : std::vector<Case>{
             {"*", true},
             {" * ", true},
             {"\"abc-gzip\"", true},
             {"W/\"abc-gzip\"", true},
             {"\"x\", \"abc-gzip\"", true},
             {"\"x\",W/\"abc-gzip\"", true},
             {"\"abc\"", false},
             {"abc-gzip", false},
             {"\"abc-gzip", false},
             {"", false},
             {"\"x\" junk \"abc-gzip\"", false},
         }) {
        EXPECT_EQ(ifNoneMatchHits(c.header, tag), c.hit) << c.header;
    }
}

}  // namespace
}  // namespace tolvrane::http
