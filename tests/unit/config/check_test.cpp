/*
 * Checks the dry run of a configuration file and the preparation of the cache directory. Each case
 * writes a config.json into a temporary directory, has it checked and compares the problems found,
 * text and order included. The check must foresee what a start would meet without leaving anything
 * behind, so the tests also look at the directories afterwards. The directory's preparation is
 * then called directly, in the mode that creates a missing directory and in the one that leaves it
 * missing.
 */
#include "tolvrane/config/check.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

namespace tolvrane {
namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAreArray;
using ::testing::IsEmpty;

// Each test gets a directory with an empty "cache" and "logs" in it; both must be there before a
// check, as the default configuration points at the first and some cases at the second.
class ConfigCheck : public ::testing::Test {
  protected:
    void SetUp() override {
        // mkdtemp replaces the X's in this buffer, so it has to be writable.
        char pattern[] = "/tmp/tolvrane-check-XXXXXX";
        dir_ = ::mkdtemp(pattern);
        fs::create_directories(dir_ / "cache");
        fs::create_directories(dir_ / "logs");
    }
    void TearDown() override { fs::remove_all(dir_); }

    // The problems of a config.json of the members given after the cache directory's.
    std::vector<std::string> check(const std::string& members, const std::string& apiKey = "k") {
        // The members come last in the object, after a comma, so they must not be empty or end in
        // one. The stream is a temporary and closes with the statement, before the file is read
        // back.
        std::ofstream(dir_ / "config.json")
            << R"({"cache":{"directory":")" + (dir_ / "cache").string() + R"("},)" + members + "}";
        return checkConfigFile((dir_ / "config.json").string(), apiKey);
    }
    std::string at(const std::string& name) const { return (dir_ / name).string(); }

    fs::path dir_;
};

TEST_F(ConfigCheck, NamesEveryProblemAsTheStartDoes) {
    struct Case {
        const char* name;
        std::string members;
        std::vector<std::string> problems;
        // A key is given unless a case says otherwise; without it each case would report the
        // missing variable as well.
        std::string apiKey = "k";
    };
    // Cases that set the flat key "cache.directory" rely on it winning over the nested one that
    // check() writes first. The case that names config.json as the directory uses the file check()
    // has just written, so it does exist but is no directory.
    const std::vector<Case> cases = {
        {"a good file",
         R"("proxy":{"address":"127.0.0.1:8080"},"channels":{"hook":[{"url":"http://h/x"}]},)"
         R"("callbacks":{"notifyOnUpdate":[{"channel":"hook"}]})",
         {}},
        {"what a start only logs",
         R"("proxy":{"adress":"x"},"channels":{"a":[{"method":"PUT"}],"b":[{"url":"http://[::1"}]},)"
         R"("callbacks":{"notifyOnUpdate":[{"channel":"c"},{"workspace":"w"}]})",
         {"unknown key proxy.adress (did you mean proxy.address?)",
          "unable to read host config for channel a",
          "unable to parse host config for channel b parse \"http://[::1\": mismatch",
          "channel not defined c", "unable to read channel name from callback config"}},
        {"no API key", R"("channels":{})", {"missing env variable API_KEY"}, ""},
        {"every duration that is none, not the first only",
         R"("proxy":{"shutdownTimeout":"soon","readHeaderTimeout":"0s"},)"
         R"("cache.autoUpdateDuration":"5x","channels":{})",
         {"invalid shutdown timeout value: time: invalid duration \"soon\"",
          "invalid read header timeout value: the duration must be greater than zero",
          "invalid auto-update duration value: time: unknown unit \"x\" in duration \"5x\""}},
        {"listen addresses",
         R"("proxy":{"address":"127.0.0.1:99999"},)"
         R"("metrics":{"address":"127.0.0.1:no-such-service"},"channels":{})",
         {"listen tcp: address 99999: invalid port",
          "listen tcp: lookup tcp/no-such-service: unknown port"}},
        {"a cache directory whose parent does not exist",
         R"("cache.directory":")" + at("none/cache") + R"(","channels":{})",
         {"failed to read config: cache.directory " + at("none/cache") +
          ": does not exist, nor does its parent " + at("none")}},
        {"a cache directory that is a file",
         R"("cache.directory":")" + at("config.json") + R"(","channels":{})",
         {"failed to read config: cache.directory " + at("config.json") + ": not a directory"}},
        {"a cache directory a start would make",
         R"("cache.directory":")" + at("new") + R"(","channels":{})",
         {}},
        {"an empty cache directory",
         R"("cache.directory":"","channels":{})",
         {"failed to read config: cache.directory: must not be empty"}},
        {"an access log in a directory that does not exist",
         R"("log":{"access":")" + at("none/access.log") + R"("},"channels":{})",
         {"failed to read config: log.access: open " + at("none/access.log") +
          ": no such file or directory"}},
        {"an access log that is a directory",
         R"("log":{"access":")" + at("logs") + R"("},"channels":{})",
         {"failed to read config: log.access: open " + at("logs") + ": is a directory"}},
        {"an access log a start would create",
         R"("log":{"access":")" + at("logs/access.log") + R"("},"channels":{})",
         {}},
        {"an access log on standard error", R"("log":{"access":"stderr"},"channels":{})", {}},
        {"a file the start refuses, with its unknown keys",
         R"("chanels":{})",
         {"unknown key chanels (did you mean channels?)",
          "failed to read config: no channel config found"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Compares number, order and full text, so a problem reported twice or in another place
        // fails as well.
        EXPECT_THAT(check(c.members, c.apiKey), ElementsAreArray(c.problems));
    }
    // The trailing comma leaves the object unparsable. Nothing else can be checked then, hence a
    // single problem, and its prefix alone is compared because the rest is the parser's wording.
    const std::vector<std::string> unparsed = check(R"("channels":{},)");
    ASSERT_EQ(unparsed.size(), 1u);
    EXPECT_THAT(unparsed[0],
                ::testing::StartsWith("failed to read config: While parsing config: "));
    // Looked at, nothing made: no cache directory, no log file, no probe left behind.
    EXPECT_FALSE(fs::exists(dir_ / "new"));
    EXPECT_FALSE(fs::exists(dir_ / "logs" / "access.log"));
    // The case with logs/access.log passed because the file could be created, yet no trace of that
    // trial may remain.
    EXPECT_TRUE(fs::is_empty(dir_ / "logs"));
    EXPECT_TRUE(fs::is_empty(dir_ / "cache"));
}

TEST_F(ConfigCheck, AnExistingAccessLogIsOpenedAndKeptAsItWas) {
    std::ofstream(dir_ / "logs" / "access.log") << "a line\n";
    EXPECT_THAT(check(R"("log":{"access":")" + at("logs/access.log") + R"("},"channels":{})"),
                IsEmpty());
    std::ifstream in(dir_ / "logs" / "access.log");
    std::string content((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // The check opens the log without truncating it or adding a line.
    EXPECT_EQ(content, "a line\n");
}

TEST_F(ConfigCheck, AStartMakesAMissingCacheDirectoryWhoseParentExists) {
    auto made = prepareCacheDirectory(at("new"), MissingDirectory::Create);
    ASSERT_TRUE(made) << made.error();
    // The value tells whether the call made the directory: true here, false for the second call
    // below, which finds it there.
    EXPECT_TRUE(*made);
    struct stat info {};
    ASSERT_EQ(::stat(at("new").c_str(), &info), 0);
    // The umask can only be read by setting another, so it is set to 0 and put back at once.
    const mode_t mask = ::umask(0);
    ::umask(mask);
    // The directory is asked for with 0750 and the umask takes bits away: 022 leaves 0750, 077
    // leaves 0700.
    EXPECT_EQ(info.st_mode & 0777, 0750 & ~mask);
    EXPECT_TRUE(fs::is_empty(dir_ / "new"));

    auto again = prepareCacheDirectory(at("new"), MissingDirectory::Create);
    ASSERT_TRUE(again) << again.error();
    EXPECT_FALSE(*again);
    // One level is made at most. With the parent missing as well the call fails, and the last
    // check shows that it did not make the parent on the way.
    auto deeper = prepareCacheDirectory(at("none/cache"), MissingDirectory::Create);
    ASSERT_FALSE(deeper);
    EXPECT_EQ(deeper.error(), "cache.directory " + at("none/cache") +
                                  ": does not exist, nor does its parent " + at("none"));
    EXPECT_FALSE(fs::exists(dir_ / "none"));
}

// Root creates files wherever the permissions say no: a file system that
// refuses them stands in for the directory it cannot write.
TEST_F(ConfigCheck, ACacheDirectoryNoFileCanBeMadeInIsAProblem) {
    std::string directory = at("cache");
    if (::geteuid() == 0) {
        directory = "/sys/kernel";
        if (!fs::is_directory(directory)) GTEST_SKIP() << "no directory root cannot write";
    } else {
        // Reading and entering stay allowed, so the directory is found as usual and creating a
        // file in it is what fails. Clean-up still works: removing an empty directory needs write
        // permission on its parent, not on itself.
        fs::permissions(dir_ / "cache", fs::perms::owner_read | fs::perms::owner_exec);
    }
    // An existing directory is tried for writing in both modes; the mode matters for a missing
    // one.
    for (MissingDirectory missing : {MissingDirectory::Create, MissingDirectory::Leave}) {
        auto ready = prepareCacheDirectory(directory, missing);
        ASSERT_FALSE(ready);
        EXPECT_THAT(ready.error(), ::testing::StartsWith("cache.directory " + directory +
                                                         ": cannot create files in it: "));
    }
    // In the mode that leaves a missing directory alone, the parent's refusal must still be
    // reported, so a check gives the same warning before a start runs into it.
    auto below = prepareCacheDirectory(directory + "/tolvrane", MissingDirectory::Leave);
    ASSERT_FALSE(below);
    EXPECT_THAT(below.error(), ::testing::StartsWith("cache.directory " + directory +
                                                     "/tolvrane: does not exist and cannot be "
                                                     "created: "));
}

}  // namespace
}  // namespace tolvrane
