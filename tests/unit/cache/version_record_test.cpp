/*
 * Writes small version records to a temporary directory and looks files up in them by their stat
 * data. A record ties a file's identity to a digest and a time of change, so a lookup succeeds
 * while the file is still the one recorded. The tests cover a good record, records damaged by
 * hand, and other kinds of file standing at the record's paths. In each refused case the lookup
 * must return nothing, and not a wrong digest.
 */
#include "tolvrane/cache/version_record.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>

namespace tolvrane {
namespace {

const std::string kOld = "0123456789abcdef0123456789abcdef";
const std::string kNew = "fedcba9876543210fedcba9876543210";

// Gives each test a directory of its own and the path of a record in it; the record itself does
// not exist until a test writes it.
class VersionRecord : public ::testing::Test {
  protected:
    void SetUp() override {
        // The process id and the test's name keep tests that run at the same time in different
        // processes out of each other's directory.
        dir_ = std::filesystem::temp_directory_path() /
               ("version-record-" + std::to_string(::getpid()) + "-" +
                ::testing::UnitTest::GetInstance()->current_test_info()->name());
        std::filesystem::create_directories(dir_);
        record_ = (dir_ / "contentserver-export-live.json.version").string();
    }
    void TearDown() override { std::filesystem::remove_all(dir_); }
    // Makes a file and returns its stat data, from which the identity is taken. The stream is a
    // temporary, closed at the end of its statement, so the size seen by stat includes the bytes
    // written.
    struct stat fileWith(const std::string& name, const std::string& bytes) {
        std::ofstream(dir_ / name) << bytes;
        struct stat info {};
        EXPECT_EQ(::stat((dir_ / name).c_str(), &info), 0);
        return info;
    }
    void writeRaw(const std::string& text) { std::ofstream(record_) << text; }

    std::filesystem::path dir_;
    std::string record_;
};

TEST_F(VersionRecord, NamesOnlyTheFilesItWasWrittenFor) {
    const struct stat before = fileWith("before", "old bytes");
    const struct stat after = fileWith("after", "the new bytes");
    // The 5 nanoseconds show that the part below a second survives the round trip too.
    const timespec changed{1797546061, 5};
    ASSERT_TRUE(writeVersionRecord(
        record_, {{FileIdentity::of(after), kNew, changed}, {FileIdentity::of(before), kOld, {}}}));
    auto found = recordedVersionOf(record_, after);
    ASSERT_TRUE(found);
    EXPECT_EQ(found->digest, kNew);
    EXPECT_EQ(found->changed.tv_sec, changed.tv_sec);
    EXPECT_EQ(found->changed.tv_nsec, changed.tv_nsec);
    ASSERT_TRUE(recordedVersionOf(record_, before));
    EXPECT_EQ(recordedVersionOf(record_, before)->digest, kOld);

    // Any other file, or one of them rewritten in place since, is not named.
    EXPECT_FALSE(recordedVersionOf(record_, fileWith("other", "old bytes")));
    // The file "other" above holds the same bytes as "before" and was still not found: equal
    // content does not make an identity. From here a copy of the stat data is altered, one field
    // at a time.
    struct stat rewritten = before;
    rewritten.st_size += 1;
    EXPECT_FALSE(recordedVersionOf(record_, rewritten));
    // Starts again from the recorded data, so that the time alone differs and the size cannot be
    // the cause of the refusal.
    rewritten = before;
    rewritten.st_mtim.tv_nsec += 1;
    EXPECT_FALSE(recordedVersionOf(record_, rewritten));
    EXPECT_FALSE(std::filesystem::exists(record_ + ".new"));
}

TEST_F(VersionRecord, ADamagedRecordIsNoRecord) {
    const struct stat file = fileWith("export", "bytes");
    ASSERT_TRUE(writeVersionRecord(record_, {{FileIdentity::of(file), kNew, {}}}));
    std::string whole;
    // With a NUL as the delimiter, getline reads past line breaks and takes in the whole record.
    std::getline(std::ifstream(record_), whole, '\0');
    ASSERT_TRUE(recordedVersionOf(record_, file));
    // Keeps 10 of the digest's 32 digits and ends the line properly, so the short digest is what
    // must be noticed.
    const std::string digestCut = whole.substr(0, whole.find(kNew) + 10) + "\n";
    std::string otherDigit = whole;
    // 'g' is the first letter that is no hex digit; the length stays right.
    otherDigit[whole.find(kNew)] = 'g';
    // Cuts at several places, a line too many, a byte in front and an overlong line: one flaw is
    // enough to void the record, even where the wanted entry is still intact.
    for (const std::string& damaged :
         {std::string(), whole.substr(0, whole.size() - 1), whole.substr(0, whole.size() / 2),
          digestCut, otherDigit, whole + "tolvrane-version-1 1 2\n", "x" + whole,
          std::string(2000, 'a') + "\n"}) {
        writeRaw(damaged);
        EXPECT_FALSE(recordedVersionOf(record_, file)) << damaged;
    }
    // Times no version had: they would overflow whoever reads them.
    const std::string changed = " " + std::to_string(file.st_mtim.tv_sec) + " " +
                                std::to_string(file.st_mtim.tv_nsec) + "\n";
    const std::string identity = whole.substr(0, whole.find(kNew) + kNew.size());
    // Seconds too large, seconds below zero, nanoseconds below zero, and 1000000000 nanoseconds,
    // one more than the highest valid value of 999999999.
    for (const std::string& time : {std::string(" 99999999999 0\n"), std::string(" -1 0\n"),
                                    std::string(" 5 -1\n"), std::string(" 5 1000000000\n")}) {
        writeRaw(identity + time);
        EXPECT_FALSE(recordedVersionOf(record_, file)) << time;
    }
    // The same identity with a plausible time is accepted, which proves that the times caused the
    // refusals above and not the way the line was put together.
    writeRaw(identity + changed);
    EXPECT_TRUE(recordedVersionOf(record_, file));
    std::filesystem::remove(record_);
    EXPECT_FALSE(recordedVersionOf(record_, file));
}

// What else may stand at the record's names is neither read (a FIFO would
// hold the start for good) nor written through (a link would be followed).
TEST_F(VersionRecord, OnlyAFileOfItsOwnIsReadOrWritten) {
    const struct stat file = fileWith("export", "bytes");
    ASSERT_EQ(::mkfifo(record_.c_str(), 0600), 0);
    EXPECT_FALSE(recordedVersionOf(record_, file));
    std::filesystem::remove(record_);

    const std::filesystem::path elsewhere = dir_ / "elsewhere";
    std::ofstream(elsewhere) << "kept";
    // The link stands at the ".new" name used while writing. The write must still succeed, leave
    // the link's target as it was and produce a readable record.
    std::filesystem::create_symlink(elsewhere, record_ + ".new");
    ASSERT_TRUE(writeVersionRecord(record_, {{FileIdentity::of(file), kNew, {}}}));
    std::string kept;
    std::getline(std::ifstream(elsewhere), kept);
    EXPECT_EQ(kept, "kept");
    EXPECT_TRUE(recordedVersionOf(record_, file));
}

}  // namespace
}  // namespace tolvrane
