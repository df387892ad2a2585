/*
 * Checks which workspaces the cache lets in. A pure rule weighs a new name against its length, a
 * configured list and a limit on the number known; a stateful object applies that rule to
 * workspaces found on disk, kept, or held while a first fetch runs. Known workspaces pass without
 * regard to list or limit, so the order of calls in each test matters: every accepted name changes
 * what the next call sees. The tests with a directory run the object on a temporary one.
 */
#include "tolvrane/cache/workspace_admission.hpp"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>

namespace tolvrane {
namespace {

TEST(WorkspaceAdmission, NewWorkspacesAreRefusedByNameLengthListAndLimit) {
    using R = WorkspaceRefusal;
    // The members are the list, the highest number of workspaces and the longest name in bytes. An
    // empty list admits any name.
    const WorkspaceLimits any{{}, 3, 10};
    const WorkspaceLimits listed{{"live", "stage"}, 3, 10};
    struct Case {
        const char* name;
        std::string workspace;
        // A reference to one of the two limits above, which outlive the table.
        const WorkspaceLimits& limits;
        // How many workspaces are known already. With a limit of 3, a count of 2 leaves one place
        // and 3 leaves none.
        size_t known;
        std::optional<WorkspaceRefusal> refusal;
    };
    const Case cases[] = {
        {"any name under the limit", "preview", any, 2, std::nullopt},
        {"the limit reached", "preview", any, 3, R::LimitReached},
        {"beyond the limit (lowered by a reload)", "preview", any, 7, R::LimitReached},
        {"the longest name", std::string(10, 'a'), any, 0, std::nullopt},
        {"one byte longer", std::string(11, 'a'), any, 0, R::NameTooLong},
        {"too long beats the list and the limit", std::string(11, 'a'), listed, 3, R::NameTooLong},
        {"listed", "stage", listed, 2, std::nullopt},
        {"listed is compared exactly", "Stage", listed, 0, R::NotListed},
        {"not listed, under the limit", "preview", listed, 0, R::NotListed},
        {"listed, but the limit reached", "stage", listed, 3, R::LimitReached},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(refuseNewWorkspace(c.workspace, c.limits, c.known), c.refusal) << c.name;
    }
    // The reason quotes the limit that was hit together with its configuration key, so the text
    // depends on the limits passed in and not on the refusal alone.
    EXPECT_EQ(refusalReason(R::LimitReached, WorkspaceLimits{{}, 1000, 192}),
              "cache.maxWorkspaces (1000) reached");
    EXPECT_EQ(refusalReason(R::NotListed, any), "not in cache.workspaces");
    EXPECT_EQ(refusalReason(R::NameTooLong, WorkspaceLimits{{}, 1000, 192}),
              "name longer than the cache's file names allow (192 bytes)");
}

class AdmissionTest : public ::testing::Test {
  protected:
    void SetUp() override {
        // mkdtemp writes the chosen name over the X's, so the pattern must be a writable array and
        // not a pointer to a literal.
        char pattern[] = "/tmp/tolvrane-admission-XXXXXX";
        dir_ = ::mkdtemp(pattern);
    }
    void TearDown() override { std::filesystem::remove_all(dir_); }
    // The content is the same for each file, so the name is what sets an export apart from the
    // rest.
    void cached(const std::string& name) { std::ofstream(dir_ / name) << "{}"; }

    std::filesystem::path dir_;
};

TEST_F(AdmissionTest, ExportsFoundAtStartAndLiveCountAndStayServed) {
    cached("contentserver-export-old.json");
    cached("contentserver-export-old.json.download");  // not an export
    cached("unrelated.txt");
    // "live" is counted though no file of it exists; "old" is counted for its export. With the
    // limit at 3, one place is left.
    WorkspaceAdmission admission(dir_.string(), {"stage"}, 3);
    EXPECT_EQ(admission.known(), 2u);  // live and old
    // Known ones pass whatever the list says.
    EXPECT_TRUE(admission.holdForFetch("old"));
    EXPECT_TRUE(admission.keep("live"));
    // One place is still free here, so the refusal comes from the list, which names "stage" alone.
    EXPECT_EQ(admission.holdForFetch("preview").error().refusal, WorkspaceRefusal::NotListed);
    EXPECT_TRUE(admission.keep("stage"));
    EXPECT_EQ(admission.known(), 3u);
    // Emptying the list opens it to any name, which leaves the full limit as the reason for the
    // next refusal.
    admission.setLimits({}, 3);
    EXPECT_EQ(admission.keep("preview").error().refusal, WorkspaceRefusal::LimitReached);
    // A lower limit keeps every known one in.
    admission.setLimits({}, 1);
    for (const char* known : {"live", "old", "stage"}) EXPECT_TRUE(admission.keep(known)) << known;
    EXPECT_EQ(admission.known(), 3u);
    // One place more than the three known: "preview" takes it and "next" finds it gone.
    admission.setLimits({}, 4);
    EXPECT_TRUE(admission.keep("preview"));
    EXPECT_EQ(admission.keep("next").error().reason, "cache.maxWorkspaces (4) reached");
}

TEST_F(AdmissionTest, FirstFetchesHoldTheirPlaceAndOnlyThoseThatFetchedKeepIt) {
    WorkspaceAdmission admission(dir_.string(), {}, 2);  // live and one more
    {
        // The hold is an object that keeps the place while it lives, hence the inner scope:
        // known() is read after both holds have ended.
        auto running = admission.holdForFetch("a");
        ASSERT_TRUE(running);
        // While it runs, a fetch of another new name cannot take the last place...
        EXPECT_EQ(admission.holdForFetch("b").error().refusal, WorkspaceRefusal::LimitReached);
        // ...but a second request of the same name shares it.
        auto same = admission.holdForFetch("a");
        ASSERT_TRUE(same);
        // Reported on the second hold only. That is enough for "a" to keep its place once both are
        // gone.
        same->fetched();
    }
    EXPECT_EQ(admission.known(), 2u);
    EXPECT_FALSE(admission.keep("b"));
    // A fresh object on the same directory knows "live" alone, since the test above wrote no
    // export file for "a".
    WorkspaceAdmission other(dir_.string(), {}, 2);
    { auto failed = other.holdForFetch("a"); }  // the CMS did not have it
    // The hold ended without fetched(), so its place is free again and "b" can have it.
    EXPECT_EQ(other.known(), 1u);
    EXPECT_TRUE(other.holdForFetch("b"));
}

TEST_F(AdmissionTest, TheLongestNameFollowsTheDirectorysFileSystem) {
    WorkspaceAdmission admission(dir_.string(), {}, 10);
    const long nameMax = ::pathconf(dir_.c_str(), _PC_NAME_MAX);
    // pathconf gives -1 on failure or where there is no limit; without this check the subtraction
    // below would go negative and turn into a huge size_t.
    ASSERT_GT(nameMax, 63);
    // 63 is what a cache file's name holds besides the workspace: 26 bytes of prefix and ".json",
    // and 37 of dot, digest and ".zst".
    const size_t longest = static_cast<size_t>(nameMax) - 63;
    EXPECT_TRUE(admission.keep(std::string(longest, 'a')));
    EXPECT_EQ(admission.keep(std::string(longest + 1, 'b')).error().refusal,
              WorkspaceRefusal::NameTooLong);
    EXPECT_EQ(admission.keep(std::string(300, 'c')).error().refusal, WorkspaceRefusal::NameTooLong);
}

}  // namespace
}  // namespace tolvrane
