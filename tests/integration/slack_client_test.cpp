#include <gtest/gtest.h>

#include "fake_server.hpp"
#include "tolvrane/notify/slack/client.hpp"

namespace {

using namespace testsupport;

TEST(SlackClient, SimpleSendsTheTextAloneAndReportsTheStatus) {
    FakeServer slack([](const RecordedRequest& r) {
        return FakeResponse::text(r.target == "/ok" ? 200 : 500, "");
    });
    auto sent = tolvrane::slack::Client(slack.url() + "/ok").Simple("deploy <done>");
    EXPECT_TRUE(sent.has_value());
    ASSERT_EQ(slack.requestCount(), 1u);
    EXPECT_EQ(slack.requests()[0].body, R"({"text":"deploy \u003cdone\u003e"})");
    auto refused = tolvrane::slack::Client(slack.url() + "/down").Simple("x");
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error(), "unexpected status code: 500");
}

}  // namespace
