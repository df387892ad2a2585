#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "tolvrane/http/asio.hpp"
#include "tolvrane/http/client_connection.hpp"
#include "tolvrane/ops/metrics.hpp"
#include "tolvrane/ops/status.hpp"

namespace tolvrane::http {

// The connections that wait for a new version of a workspace's export. A
// waiting connection is parked: the coroutines of its request have ended, and
// it holds only its socket, the watch of its read, one timer and what its
// answer needs. A refreshing thread wakes the waits; each ends on its
// connection's executor, by the wake or through its timer. Nothing here runs
// when nobody waits.
class ExportWaiters {
    using Counts = std::array<long, 2>;  // waiting requests, streams
    using Present = std::unordered_map<std::string, Counts>;

  public:
    // Counts a waiting request or an open stream of a workspace, in the
    // metrics and the status, for as long as it lives.
    class Counted {
      public:
        Counted(ExportWaiters& waiters, const std::string& workspace, metrics::WaiterKind kind);
        Counted(Counted&& other) noexcept
            : waiters_(other.waiters_),
              entry_(std::exchange(other.entry_, nullptr)),
              kind_(other.kind_) {}
        ~Counted();
        // Counts it no longer, before it goes.
        void release();
        Counted(const Counted&) = delete;
        Counted& operator=(const Counted&) = delete;
        Counted& operator=(Counted&&) = delete;

      private:
        ExportWaiters& waiters_;
        Present::value_type* entry_;  // stays put while counted; null once moved from
        const metrics::WaiterKind kind_;
    };

    // Called once a parked connection's wait has ended, on its executor:
    // whether the export changed. It answers and goes on with the connection.
    using Resume = std::move_only_function<void(std::shared_ptr<ClientConnection>, bool changed)>;
    enum class Parking { Parked, ChangedAlready, Stopped };

    // Wakes are handed to the loop that serves the waiters, one post per wake.
    explicit ExportWaiters(Executor loop) : loop_(std::move(loop)) {}

    // Parks the connection until the workspace's export changes, the time
    // passes, the client goes away (its read stays outstanding meanwhile) or
    // waiting stops; then resume is called. Once the wait is registered,
    // changedAlready tells whether the version moved before the wait could
    // hear of it: then, or when waiting has stopped, nothing is parked, resume
    // is dropped, and the caller answers at once.
    Parking park(const std::shared_ptr<ClientConnection>& client, const std::string& workspace,
                 std::chrono::milliseconds longest, const std::function<bool()>& changedAlready,
                 Resume resume);

    // Wakes the waiters of the workspace; from any thread.
    void wake(const std::string& workspace);
    // Ends every wait without a change, and every later one at once: the server stops.
    void stop();
    bool stopped() const;
    // Adds the waiting requests and streams of each workspace to the status.
    void describe(status::Snapshot& snapshot) const;

  private:
    // One parked connection: its deadline, and why its wait ended.
    struct Wait {
        Wait(std::shared_ptr<ClientConnection> c, const std::string& w, Resume r)
            : client(std::move(c)),
              workspace(w),
              timer(client->socket.get_executor()),
              resume(std::move(r)) {}
        std::shared_ptr<ClientConnection> client;
        std::string workspace;
        Timer timer;  // expires, or is cancelled to end the wait
        Resume resume;
        bool changed = false;
        bool over = false;  // ended: by its timer's handler, or by a wake at once
        // Its place in the workspace's list, so it leaves in one step (under mutex_).
        static constexpr size_t kUnlisted = SIZE_MAX;
        size_t index = kUnlisted;
    };

    bool add(const std::shared_ptr<Wait>& wait);
    void remove(Wait& wait);
    // The wait's timer has fired or been cancelled: the connection goes on.
    void ended(const std::shared_ptr<Wait>& wait);
    using Waits = std::vector<std::shared_ptr<Wait>>;
    // Ends the waits on the loop, a batch per turn, so the first of many is
    // answered before the last is woken.
    void endInBatches(std::shared_ptr<Waits> waits, size_t from, bool changed);

    Executor loop_;
    mutable std::mutex mutex_;
    std::unordered_map<std::string, Waits> waiting_;
    Present present_;
    bool stopped_ = false;
};

}  // namespace tolvrane::http
