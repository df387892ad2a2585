/*
 * Runs first fetches to their end on a private event loop and returns each outcome as a plain
 * value. The test sends two through the same FirstFetches for the same workspace, so anything left
 * behind by the failed one would show in the second.
 */
#include "tolvrane/http/front/first_fetch.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <stdexcept>

namespace tolvrane::http {
namespace {

// Runs a first fetch of the workspace on the loop and returns its outcome.
FirstFetches::Result runOne(FirstFetches& fetches, asio::thread_pool& pool,
                            std::function<FirstFetches::Result()> fetch) {
    asio::io_context loop;
    std::optional<FirstFetches::Result> outcome;
    asio::co_spawn(
        loop,
        [&]() -> Task<void> { outcome = co_await fetches.run("live", pool, std::move(fetch)); },
        asio::detached);
    // Returns as soon as the loop has no work left; the five seconds only keep a fetch that never
    // finishes from hanging the test. The outcome is then still unset and is reported as a
    // failure.
    loop.run_for(std::chrono::seconds(5));
    if (!outcome) return std::unexpected(FirstFetchFailure{"no outcome within 5 s"});
    return *outcome;
}

TEST(FirstFetches, AFetchThatThrowsFailsAndTheNextOneRunsAgain) {
    asio::thread_pool pool(1);
    FirstFetches fetches;
    auto thrown = runOne(fetches, pool, []() -> FirstFetches::Result {
        throw std::runtime_error("no thread for the download");
    });
    ASSERT_FALSE(thrown.has_value());
    EXPECT_EQ(thrown.error().text, "first fetch failed: no thread for the download");
    EXPECT_FALSE(thrown.error().refused);
    // Shows that the second fetch really ran, and was not answered with the first one's outcome.
    std::atomic<int> runs{0};
    auto next = runOne(fetches, pool, [&]() -> FirstFetches::Result {
        ++runs;
        return {};
    });
    EXPECT_TRUE(next.has_value()) << next.error().text;
    EXPECT_EQ(runs.load(), 1);
    pool.join();
}

}  // namespace
}  // namespace tolvrane::http
