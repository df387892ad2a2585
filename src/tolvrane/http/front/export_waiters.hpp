#pragma once

#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "tolvrane/http/asio.hpp"

namespace tolvrane::http {

// The requests that wait for a new version of a workspace's export. A
// refreshing thread wakes them; each is woken on its own executor, through
// the one timer it waits on. Nothing here runs when nobody waits.
class ExportWaiters {
  public:
    // Wakes are handed to the loop that serves the waiters, one post per wake.
    explicit ExportWaiters(asio::any_io_executor loop) : loop_(std::move(loop)) {}

    // One wait: its deadline, and why it ended.
    class Wait {
      public:
        explicit Wait(asio::any_io_executor executor) : timer_(std::move(executor)) {}
        // Cancelled, the wait ends as if its time had passed (its client went away).
        asio::steady_timer& timer() { return timer_; }

      private:
        friend class ExportWaiters;
        asio::steady_timer timer_;
        bool changed_ = false;
    };

    // Waits until the workspace's export changes, the time passes, the wait
    // is ended, or waiting stops; true when it changed. Once the wait is
    // registered it is handed to watch, so that the caller can end it (when its
    // client goes away) and say whether the version changed already, before
    // the wait could hear of it: then there is no wait.
    template <typename Watch>
    Task<bool> wait(const std::string& workspace, std::chrono::milliseconds longest,
                    Watch&& watch) {
        auto wait = std::make_shared<Wait>(co_await asio::this_coro::executor);
        wait->timer_.expires_after(longest);
        if (!add(workspace, wait)) co_return false;
        if (watch(*wait)) {
            remove(workspace, wait);
            co_return true;
        }
        co_await wait->timer_.async_wait(kAwait);  // expired, or cancelled to wake it
        remove(workspace, wait);
        co_return wait->changed_;
    }

    // Wakes the waiters of the workspace; from any thread.
    void wake(const std::string& workspace);
    // Ends every wait without a change, and every later one at once: the server stops.
    void stop();
    bool stopped() const;
    size_t count() const;

  private:
    bool add(const std::string& workspace, const std::shared_ptr<Wait>& wait);
    void remove(const std::string& workspace, const std::shared_ptr<Wait>& wait);
    using Waits = std::vector<std::shared_ptr<Wait>>;
    // Ends the waits on the loop, a batch per turn, so the first of many is
    // answered before the last is woken.
    void endInBatches(std::shared_ptr<Waits> waits, size_t from, bool changed);

    asio::any_io_executor loop_;
    mutable std::mutex mutex_;
    std::unordered_map<std::string, std::vector<std::shared_ptr<Wait>>> waiting_;
    size_t count_ = 0;
    bool stopped_ = false;
};

}  // namespace tolvrane::http
