#include "tolvrane/base/workspace.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace tolvrane {
namespace {

TEST(Workspace, Selection) {
    for (auto [query, workspace] : std::vector<std::pair<std::string, std::string>>{
             {"", "live"},
             {"workspace=", "live"},
             {"workspace=stage", "stage"},
             {"workspace=a&workspace=b", "a"},
             {"workspace=&workspace=b", "live"},
             {"x=1&workspace=with+space%26amp", "with space&amp"},
             {"workspace=%20padded%20", " padded "},
             {"workspace=%zz&workspace=b", "b"},
         }) {
        EXPECT_EQ(getRequestedWorkspace(query), workspace) << query;
    }
    EXPECT_TRUE(isSafeWorkspaceName("stage.v2"));
    EXPECT_FALSE(isSafeWorkspaceName("../etc"));
    EXPECT_FALSE(isSafeWorkspaceName(std::string("a\0b", 3)));
}

}  // namespace
}  // namespace tolvrane
