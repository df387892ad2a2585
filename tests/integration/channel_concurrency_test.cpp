/*
 * Runs sixteen notifier threads and one reader against a single Channel whose first URL answers
 * with a 302, and checks the counts and the final URL once all of them are joined.
 */
#include <gtest/gtest.h>

#include <thread>

#include "fake_server.hpp"
#include "tolvrane/config/config.hpp"
#include "tolvrane/notify/notifier.hpp"

namespace {

using namespace testsupport;

// Many notifications on one shared channel while a redirect moves it: every
// one ends at the new URL and the channel holds one whole URL throughout.
TEST(ChannelConcurrency, NotificationsWhileTheUrlMoves) {
    FakeServer target([](const RecordedRequest&) { return FakeResponse::text(200, "ok"); });
    FakeServer old([&](const RecordedRequest&) {
        return FakeResponse::text(302, "", "Location: " + target.url() + "/new\r\n");
    });
    tolvrane::Channel channel(tolvrane::ChannelType(tolvrane::kChannelDefault), old.url() + "/old",
                              true, "k", "POST", "");
    std::atomic<int> succeeded{0};
    std::atomic<bool> torn{false};
    std::vector<std::thread> notifiers;
    for (int i = 0; i < 16; ++i) {
        notifiers.emplace_back([&, i] {
            if (tolvrane::notifyDefault(channel, "w" + std::to_string(i), "updated")) ++succeeded;
        });
    }
    std::thread reader([&] {
        // The reads run beside the notifiers and accept only the old and the new URL in full; a
        // mix of the two sets torn.
        for (int i = 0; i < 2000; ++i) {
            std::string url = channel.url();
            if (url != old.url() + "/old" && url != target.url() + "/new") torn = true;
        }
    });
    for (auto& n : notifiers) n.join();
    reader.join();
    EXPECT_EQ(succeeded.load(), 16);
    EXPECT_FALSE(torn.load());
    EXPECT_EQ(channel.url(), target.url() + "/new");
    // Each notification arrived once, whether it was redirected by the old server or already
    // started from the new URL.
    EXPECT_EQ(target.requestCount(), 16u);
}

}  // namespace
