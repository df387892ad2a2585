#include "tolvrane/cache/export_store.hpp"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "tolvrane/base/md5.hpp"
#include "tolvrane/cache/atomic_file.hpp"

namespace tolvrane {
namespace {

namespace fs = std::filesystem;

class ScratchDirectory {
  public:
    ScratchDirectory() {
        std::string pattern = (fs::temp_directory_path() / "export-store-XXXXXX").string();
        path_ = ::mkdtemp(pattern.data());
    }
    ~ScratchDirectory() {
        std::error_code ignored;
        fs::remove_all(path_, ignored);
    }
    const fs::path& path() const { return path_; }
    void write(const std::string& name, const std::string& content) const {
        std::ofstream(path_ / name, std::ios::binary) << content;
    }
    // The content of the file; "<none>" when there is none.
    std::string read(const std::string& name) const {
        std::ifstream in(path_ / name, std::ios::binary);
        if (!in) return "<none>";
        std::ostringstream content;
        content << in.rdbuf();
        return content.str();
    }

  private:
    fs::path path_;
};

TEST(ExportStoreAtStart, AnExportFoundIsTaggedBeforeItsVariantsAndWhatACrashLeftOfVariantsGoes) {
    ScratchDirectory cache;
    const std::string exported = "contentserver-export-w.json";
    cache.write(exported, "{}");
    const std::vector<std::string> leftovers = {exported + ".download.gz",
                                                exported + ".download.zst", exported + ".adopt.gz",
                                                exported + ".adopt.zst"};
    for (const std::string& name : leftovers) cache.write(name, "half a variant");
    cache.write(exported + ".download", "a download the next refresh starts over");

    ExportStore store(cache.path().string(), "http://127.0.0.1:9", true);
    for (const std::string& name : leftovers) EXPECT_FALSE(fs::exists(cache.path() / name)) << name;
    EXPECT_TRUE(fs::exists(cache.path() / (exported + ".download")));

    // What a request would see when the new version is told of.
    std::optional<ExportVersion> whenTold;
    store.onNewVersion([&](const std::string& workspace) { whenTold = store.version(workspace); });
    store.adoptCachedExports();
    ASSERT_TRUE(whenTold.has_value());
    EXPECT_EQ(whenTold->digest, "99914b932bd37a50b983c5e7c90ae93b");
    EXPECT_FALSE(whenTold->variants.gzip);  // tagged before its variants are made
    auto now = store.version("w");
    ASSERT_TRUE(now.has_value());
    EXPECT_TRUE(now->variants.gzip && now->variants.zstd);
}

TEST(ExportStoreAtStart, AVersionPutInPlaceBeforeItWasOnDiskGivesWayToTheOneBefore) {
    ScratchDirectory cache;
    const std::string exported = "contentserver-export-w.json";
    // What a power loss can leave of bytes renamed before their sync.
    cache.write(exported, "{\"ver");
    cache.write(exported + ".previous", "{}");
    cache.write("contentserver-export-.json.previous", "no export's");
    cache.write("notes.previous", "not the cache's");

    ExportStore store(cache.path().string(), "http://127.0.0.1:9", false);
    EXPECT_EQ(cache.read(exported), "{}");
    EXPECT_EQ(cache.read(exported + ".previous"), "<none>");
    EXPECT_EQ(cache.read("contentserver-export-.json.previous"), "no export's");
    EXPECT_EQ(cache.read("notes.previous"), "not the cache's");
    store.adoptCachedExports();
    auto now = store.version("w");
    ASSERT_TRUE(now.has_value());
    EXPECT_EQ(now->digest, "99914b932bd37a50b983c5e7c90ae93b");
}

// Whether the version before stays under its own name while the new one is
// answered unsynced, and that nothing is left for a start to put back once
// the refresh is done.
TEST(ExportStoreRefresh, BytesSyncedAfterTheRenameKeepTheVersionBeforeUntilTheyAreOnDisk) {
    const std::string exported = "contentserver-export-w.json";
    struct Case {
        const char* name;
        bool before;            // an export is there already
        bool stale;             // and the version before it, left by a sync that failed
        bool syncAfterPlacing;  // of the source
        const char* kept;       // under the name of the version before, while placed
    };
    for (const Case& c : {Case{"a version the group knows", true, false, true, "{}"},
                          Case{"the first version", false, false, true, "<none>"},
                          Case{"after a sync that failed", true, true, true, "<none>"},
                          Case{"synced before the rename", true, true, false, "<none>"}}) {
        ScratchDirectory cache;
        if (c.before) cache.write(exported, "{}");
        ExportStore store(cache.path().string(), "http://127.0.0.1:9", false);
        store.adoptCachedExports();
        if (c.stale) cache.write(exported + ".previous", "{\"older\":1}");

        const std::string fresh = "{\"version\":2}";
        ExportSource source;
        source.syncAfterPlacing = c.syncAfterPlacing;
        source.fetch = [&](AtomicFile& file) -> std::expected<std::string, std::string> {
            if (auto opened = file.open(); !opened) return std::unexpected(opened.error());
            if (auto written = file.write(fresh); !written) return std::unexpected(written.error());
            Md5 digest;
            digest.update(fresh);
            return digest.hexDigest();
        };
        std::string keptWhilePlaced, servedWhilePlaced;
        source.placed = [&](const Refreshed&) {
            keptWhilePlaced = cache.read(exported + ".previous");
            servedWhilePlaced = cache.read(exported);
        };
        auto refreshed = store.refresh("w", "", source);
        ASSERT_TRUE(refreshed.has_value()) << c.name << ": " << refreshed.error();
        EXPECT_EQ(servedWhilePlaced, fresh) << c.name;
        EXPECT_EQ(keptWhilePlaced, c.kept) << c.name;
        EXPECT_EQ(cache.read(exported), fresh) << c.name;
        EXPECT_EQ(cache.read(exported + ".previous"), "<none>") << c.name;
    }
}

}  // namespace
}  // namespace tolvrane
