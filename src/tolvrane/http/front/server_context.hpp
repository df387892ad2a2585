#pragma once

#include <atomic>
#include <boost/asio/post.hpp>
#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <vector>

#include "tolvrane/http/asio.hpp"
#include "tolvrane/http/client_connection.hpp"
#include "tolvrane/http/front/access_lines.hpp"
#include "tolvrane/http/front/backend.hpp"
#include "tolvrane/http/front/export_versions.hpp"
#include "tolvrane/http/front/export_waiters.hpp"
#include "tolvrane/http/front/first_fetch.hpp"
#include "tolvrane/http/front/open_exports.hpp"
#include "tolvrane/http/message_parser.hpp"
#include "tolvrane/http/upstream/connections.hpp"

namespace tolvrane::http {

// The open client connections, so a stop signal can close the idle ones.
class SessionRegistry {
  public:
    void add(const std::shared_ptr<ClientConnection>& client);
    void remove(const std::shared_ptr<ClientConnection>& client);
    bool empty();
    size_t size();
    // Stops reading new requests: idle connections are closed, busy ones end after their answer.
    void drain();
    bool draining() const { return draining_.load(std::memory_order_relaxed); }
    const std::atomic<bool>& drainingFlag() const { return draining_; }

  private:
    std::mutex mutex_;
    std::set<std::shared_ptr<ClientConnection>> sessions_;
    std::atomic<bool> draining_{false};
};

struct ServerContext;

// What the event loops of the server share.
struct SharedFront {
    SharedFront(Backend& b, FrontSettings s) : backend(b), settings(std::move(s)) {}

    Backend& backend;
    const FrontSettings settings;
    const std::chrono::system_clock::time_point started = std::chrono::system_clock::now();
    // Blocking work of requests (first fetches) runs here, off the I/O threads.
    asio::thread_pool blocking{4};
    FirstFetches firstFetches;
    // Reads of the digests of exports found at start that answers wait for.
    FirstFetches digestReads;
    std::vector<ServerContext*> loops;  // every loop, set before any runs
    OpenExports exports{[this](UniqueFd fd) {
        // It runs where a descriptor is let go, which must not throw: without
        // memory for the post, the handler's unwinding closes it here.
        try {
            asio::post(blocking, [fd = std::move(fd)]() mutable { fd.reset(); });
        } catch (...) {
        }
    }};
};

// One event loop of the server, run by one thread: its listener's
// connections live and end here, with its own upstream pool and waiters.
struct ServerContext {
    ServerContext(SharedFront& shared, asio::io_context& io, size_t maxIdleUpstream)
        : backend(shared.backend),
          settings(shared.settings),
          started(shared.started),
          ioContext(io),
          upstream(io.get_executor(), makeUpstreamTarget(settings.upstreamUrl),
                   settings.upstreamIdleTimeout, maxIdleUpstream),
          blocking(shared.blocking),
          firstFetches(shared.firstFetches),
          digestReads(shared.digestReads),
          exports(shared.exports),
          versions(shared.backend),
          waiters(io.get_executor()),
          accessLines(io.get_executor(), settings.accessLog),
          shared_(shared) {}

    // Every loop of the server, this one among them.
    std::span<ServerContext* const> loops() const { return shared_.loops; }

    // Takes the settings of a reloaded configuration, on this loop: requests
    // that began go on with what they read; a new upstream gets the requests
    // from now on.
    void applySettings(FrontSettings next) {
        next.accessLog = settings.accessLog;
        if (next.upstreamUrl != settings.upstreamUrl)
            upstream.retarget(makeUpstreamTarget(next.upstreamUrl));
        settings = std::move(next);
    }

    Backend& backend;
    FrontSettings settings;  // this loop's: a reload changes them loop by loop
    const std::chrono::system_clock::time_point started;
    asio::io_context& ioContext;
    Upstream upstream;
    asio::thread_pool& blocking;
    FirstFetches& firstFetches;
    FirstFetches& digestReads;
    OpenExports& exports;
    ExportVersions versions;  // this loop's
    ExportWaiters waiters;
    SessionRegistry sessions;
    AccessLines accessLines;  // this loop's

  private:
    SharedFront& shared_;
};

// Goes on with a connection whose wait for a new export has ended, once the
// answer given is out: serves its next requests when the answer says it may,
// and closes it at the end.
using ResumeSession = Task<void> (*)(ServerContext& context,
                                     std::shared_ptr<ClientConnection> client, Task<bool> answer);

}  // namespace tolvrane::http
