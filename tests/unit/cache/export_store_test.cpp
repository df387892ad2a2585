#include "tolvrane/cache/export_store.hpp"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>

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

}  // namespace
}  // namespace tolvrane
