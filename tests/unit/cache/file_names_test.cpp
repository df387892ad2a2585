/*
 * Checks how the cache's file names are built from a directory and a workspace, and how the
 * parsers take them apart again. The first test compares built paths with literal text, then runs
 * tables of names through the parsers, where nullopt or false marks a name that must not be
 * claimed. The second measures the built names against a file system's limit. Both matter
 * together: a suffix added to a builder changes what the parsers must tell apart and how long a
 * workspace name may be.
 */
#include "tolvrane/cache/file_names.hpp"

#include <gtest/gtest.h>

namespace tolvrane {
namespace {

// 32 lower-case hex digits, the form a variant's name must carry; the tables below shorten it to
// 31 digits or use upper case to be refused.
const std::string kDigest = "0123456789abcdef0123456789abcdef";

TEST(FileNames, EveryNameComesFromTheExportsAndIsReadBack) {
    const std::string file = exportFilename("/var/cache/tolvrane", "live");
    EXPECT_EQ(file, "/var/cache/tolvrane/contentserver-export-live.json");
    EXPECT_EQ(downloadFilename(file), file + ".download");
    EXPECT_EQ(variantFilename(file, kDigest, ContentCoding::Zstd), file + "." + kDigest + ".zst");

    // The workspace is what stands between the prefix and a closing ".json", dots included, so
    // "a.b" comes back whole. An empty workspace or anything after ".json" gives nullopt, which
    // keeps downloads and variants from being taken for exports.
    for (auto [name, workspace] : std::vector<std::pair<std::string, std::optional<std::string>>>{
             {"contentserver-export-live.json", "live"},
             {"contentserver-export-a.b.json", "a.b"},
             {"contentserver-export-.json", std::nullopt},
             {"contentserver-export-live.json.download", std::nullopt},
             {"contentserver-export-live.json." + kDigest + ".gz", std::nullopt},
             {"other.json", std::nullopt},
         }) {
        EXPECT_EQ(workspaceOfExportName(name), workspace) << name;
    }
    for (auto [name, digest] : std::vector<std::pair<std::string, std::optional<std::string>>>{
             {"contentserver-export-live.json." + kDigest + ".gz", kDigest},
             {"contentserver-export-live.json." + kDigest + ".zst", kDigest},
             {"contentserver-export-live.json." + kDigest + ".br", std::nullopt},
             {"contentserver-export-live.json." + kDigest.substr(1) + ".gz", std::nullopt},
             {"contentserver-export-live.json.0123456789ABCDEF0123456789ABCDEF.gz", std::nullopt},
             {"contentserver-export-livex.json." + kDigest + ".gz",
              std::nullopt},  // another workspace's
             {"contentserver-export-live.json.download.gz", std::nullopt},
         }) {
        // The result is converted to an optional string so that it compares with the table's type.
        auto found = digestOfVariantName(name, "live");
        EXPECT_EQ(found ? std::optional<std::string>(*found) : std::nullopt, digest) << name;
    }
    EXPECT_EQ(previousFilename(file), file + ".previous");
    // The result is the export's name, not the workspace, and the part before ".previous" must
    // itself be a valid export name.
    for (auto [name, exported] : std::vector<std::pair<std::string, std::optional<std::string>>>{
             {"contentserver-export-live.json.previous", "contentserver-export-live.json"},
             {"contentserver-export-.json.previous", std::nullopt},
             {"contentserver-export-live.json", std::nullopt},
             {"contentserver-export-live.json.download", std::nullopt},
             {"other.json.previous", std::nullopt},
         }) {
        EXPECT_EQ(exportNameOfPrevious(name), exported) << name;
    }
    // A temporary has a word such as "download" or "adopt" where a finished variant has its
    // digest, followed by the coding's extension.
    for (auto [name, temporary] : std::vector<std::pair<std::string, bool>>{
             {"contentserver-export-live.json.download.gz", true},
             {"contentserver-export-live.json.adopt.zst", true},
             {"contentserver-export-live.json.download", false},  // the export's own download
             {"contentserver-export-live.json." + kDigest + ".gz", false},
             {"contentserver-export-.json.download.gz", false},
             {"other.json.download.gz", false},
         }) {
        EXPECT_EQ(isVariantTemporaryName(name), temporary) << name;
    }
}

TEST(FileNames, TheLongestWorkspaceNameGivesFilesOfNamesThatFit) {
    for (size_t nameMax : {size_t{255}, size_t{143}}) {
        const size_t longest = longestWorkspaceName(nameMax);
        ASSERT_GT(longest, 0u);
        const std::string file = exportFilename("/d", std::string(longest, 'w'));
        const std::string download = downloadFilename(file);
        size_t widest = 0;
        for (ContentCoding coding : {ContentCoding::Gzip, ContentCoding::Zstd}) {
            const std::string extension(variantExtension(coding));
            for (const std::string& path :
                 {file, download, download + extension, adoptFilename(file) + extension,
                  previousFilename(file), variantFilename(file, kDigest, coding)}) {
                // Takes off the "/d/" so that the last path component alone is measured, which is
                // what the limit applies to.
                const size_t name = path.size() - std::string("/d/").size();
                EXPECT_LE(name, nameMax) << path;
                widest = std::max(widest, name);
            }
        }
        // The fixed parts take 63 bytes: 21 for the prefix, 5 for ".json", 33 for the dot and
        // digest, 4 for ".zst". A limit of 255 thus leaves 192 for the workspace, and 143 leaves
        // 80.
        EXPECT_EQ(widest, nameMax);  // one byte more would not fit
    }
    // A limit below the 63 fixed bytes gives 0 and not an unsigned difference wrapped round to a
    // huge length.
    EXPECT_EQ(longestWorkspaceName(20), 0u);
}

}  // namespace
}  // namespace tolvrane
