#include "tolvrane/http/front/open_exports.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace tolvrane::http {
namespace {

namespace fs = std::filesystem;

void writeFile(const fs::path& path, const std::string& content) {
    std::ofstream(path, std::ios::binary | std::ios::trunc) << content;
}

std::string readAll(const ExportFile& file) {
    std::string content(static_cast<size_t>(file.info.st_size), '\0');
    ssize_t n = ::pread(file.fd->get(), content.data(), content.size(), 0);
    content.resize(n < 0 ? 0 : static_cast<size_t>(n));
    return content;
}

class OpenExportsTest : public ::testing::Test {
  protected:
    void SetUp() override {
        dir_ = fs::temp_directory_path() / ("open-exports-" + std::to_string(::getpid()));
        fs::create_directories(dir_);
        path_ = (dir_ / "contentserver-export-w.json").string();
    }
    void TearDown() override { fs::remove_all(dir_); }

    fs::path dir_;
    std::string path_;
    OpenExports exports_;
};

// Held between answers; a file renamed over the name, replaced or removed is
// noticed by the next answer, while an answer that began keeps its version.
TEST_F(OpenExportsTest, FollowsTheFileAtTheName) {
    writeFile(path_, "first");
    auto first = exports_.open(path_);
    ASSERT_TRUE(first);
    EXPECT_EQ(readAll(*first), "first");
    auto again = exports_.open(path_);
    ASSERT_TRUE(again);
    EXPECT_EQ(again->fd, first->fd) << "the same file is not opened twice";

    writeFile(path_ + ".download", "second version");
    fs::rename(path_ + ".download", path_);
    auto renamed = exports_.open(path_);
    ASSERT_TRUE(renamed);
    EXPECT_EQ(readAll(*renamed), "second version");
    EXPECT_EQ(readAll(*first), "first") << "a reader keeps the version it started with";

    // Changed in place, the same file: its length is the one of now.
    std::ofstream(path_, std::ios::binary | std::ios::app) << " and more";
    auto grown = exports_.open(path_);
    ASSERT_TRUE(grown);
    EXPECT_EQ(readAll(*grown), "second version and more");

    fs::remove(path_);
    auto removed = exports_.open(path_);
    ASSERT_FALSE(removed);
    EXPECT_EQ(removed.error().number, ENOENT);
    EXPECT_FALSE(removed.error().info);

    writeFile(path_, "third");
    auto back = exports_.open(path_);
    ASSERT_TRUE(back);
    EXPECT_EQ(readAll(*back), "third");
}

// Files whose names change with each version share a slot: the one before is let go.
TEST_F(OpenExportsTest, ASlotHoldsOneFileOfTheNamesItIsGiven) {
    writeFile(path_ + ".aaa.gz", "old variant");
    writeFile(path_ + ".bbb.gz", "new variant");
    auto old = exports_.open(path_ + ".aaa.gz", "w gzip");
    ASSERT_TRUE(old);
    EXPECT_EQ(old->fd.use_count(), 2) << "held";
    auto current = exports_.open(path_ + ".bbb.gz", "w gzip");
    ASSERT_TRUE(current);
    EXPECT_EQ(readAll(*current), "new variant");
    EXPECT_EQ(old->fd.use_count(), 1) << "the old one is no longer held";
    EXPECT_EQ(exports_.open(path_ + ".bbb.gz", "w gzip")->fd, current->fd);
}

// The last descriptor of a file renamed over goes to the closer once neither
// the slot nor an answer holds it, not before.
TEST(OpenExportsCloser, TakesTheLastDescriptorOfAFileLetGo) {
    const fs::path dir =
        fs::temp_directory_path() / ("open-exports-closer-" + std::to_string(::getpid()));
    fs::create_directories(dir);
    const std::string path = (dir / "contentserver-export-w.json").string();
    std::vector<int> closed;
    OpenExports exports([&](UniqueFd fd) { closed.push_back(fd.get()); });
    writeFile(path, "first");
    auto answer = exports.open(path);
    ASSERT_TRUE(answer);
    const int first = answer->fd->get();
    writeFile(path + ".new", "second");
    fs::rename(path + ".new", path);
    auto next = exports.open(path);
    ASSERT_TRUE(next);
    EXPECT_TRUE(closed.empty()) << "an answer still sends the first version";
    answer->fd.reset();
    EXPECT_EQ(closed, std::vector<int>{first});
    fs::remove_all(dir);
}

TEST_F(OpenExportsTest, UnreadableFileIsAnOpenError) {
    if (::geteuid() == 0) GTEST_SKIP() << "root reads any file";
    writeFile(path_, "secret");
    fs::permissions(path_, fs::perms::none);
    auto file = exports_.open(path_);
    ASSERT_FALSE(file);
    EXPECT_EQ(file.error().number, EACCES);
    EXPECT_FALSE(file.error().info);
}

}  // namespace
}  // namespace tolvrane::http
