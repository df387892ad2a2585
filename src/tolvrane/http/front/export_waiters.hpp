#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "tolvrane/http/asio.hpp"
#include "tolvrane/http/client_connection.hpp"
#include "tolvrane/ops/metrics.hpp"
#include "tolvrane/ops/status.hpp"

namespace tolvrane::http {

// The requests that wait for a new version of a workspace's export. A
// refreshing thread wakes them; each is woken on its own executor, through
// the one timer it waits on. Nothing here runs when nobody waits.
class ExportWaiters {
    using Counts = std::array<long, 2>;  // waiting requests, streams
    using Present = std::unordered_map<std::string, Counts>;

  public:
    // Counts a waiting request or an open stream of a workspace, in the
    // metrics and the status, for as long as it lives.
    class Counted {
      public:
        Counted(ExportWaiters& waiters, const std::string& workspace, metrics::WaiterKind kind);
        ~Counted();
        Counted(const Counted&) = delete;
        Counted& operator=(const Counted&) = delete;

      private:
        ExportWaiters& waiters_;
        Present::value_type* entry_;  // stays put while counted
        const metrics::WaiterKind kind_;
    };

    // Wakes are handed to the loop that serves the waiters, one post per wake.
    explicit ExportWaiters(asio::any_io_executor loop) : loop_(std::move(loop)) {}

    // Waits until the workspace's export changes, the time passes, the client
    // goes away (its read stays outstanding meanwhile) or waiting stops; true
    // when it changed. Once the wait is registered, changedAlready tells
    // whether the version moved before the wait could hear of it: then there
    // is no wait.
    Task<bool> wait(ClientConnection& client, const std::string& workspace,
                    std::chrono::milliseconds longest, const std::function<bool()>& changedAlready);

    // Wakes the waiters of the workspace; from any thread.
    void wake(const std::string& workspace);
    // Ends every wait without a change, and every later one at once: the server stops.
    void stop();
    bool stopped() const;
    // Adds the waiting requests and streams of each workspace to the status.
    void describe(status::Snapshot& snapshot) const;

  private:
    // One wait: its deadline, and why it ended.
    struct Wait {
        explicit Wait(asio::any_io_executor executor) : timer(std::move(executor)) {}
        asio::steady_timer timer;  // expires, or is cancelled to wake the wait
        bool changed = false;
        // Its place in the workspace's list, so it leaves in one step (under mutex_).
        static constexpr size_t kUnlisted = SIZE_MAX;
        size_t index = kUnlisted;
    };

    bool add(const std::string& workspace, const std::shared_ptr<Wait>& wait);
    void remove(const std::string& workspace, const std::shared_ptr<Wait>& wait);
    using Waits = std::vector<std::shared_ptr<Wait>>;
    // Ends the waits on the loop, a batch per turn, so the first of many is
    // answered before the last is woken.
    void endInBatches(std::shared_ptr<Waits> waits, size_t from, bool changed);

    asio::any_io_executor loop_;
    mutable std::mutex mutex_;
    std::unordered_map<std::string, Waits> waiting_;
    Present present_;
    bool stopped_ = false;
};

}  // namespace tolvrane::http
