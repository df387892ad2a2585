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

#include "tolvrane/http/asio.hpp"
#include "tolvrane/http/client_connection.hpp"
#include "tolvrane/http/front/backend.hpp"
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

// What every connection of the server shares.
struct ServerContext {
    ServerContext(Backend& b, FrontSettings s, asio::io_context& io, unsigned ioThreads)
        : backend(b),
          settings(std::move(s)),
          ioContext(io),
          threads(ioThreads),
          upstream(io.get_executor(), makeUpstreamTarget(settings.upstreamUrl),
                   settings.upstreamIdleTimeout, ioThreads > 1),
          waiters(io.get_executor()) {}

    Backend& backend;
    const FrontSettings settings;
    const std::chrono::system_clock::time_point started = std::chrono::system_clock::now();
    asio::io_context& ioContext;
    const unsigned threads;  // running ioContext
    Upstream upstream;
    // Blocking work of requests (first fetches) runs here, off the I/O threads.
    asio::thread_pool blocking{4};
    FirstFetches firstFetches;
    OpenExports exports{[this](UniqueFd fd) {
        // It runs where a descriptor is let go, which must not throw: without
        // memory for the post, the handler's unwinding closes it here.
        try {
            asio::post(blocking, [fd = std::move(fd)]() mutable { fd.reset(); });
        } catch (...) {
        }
    }};
    ExportWaiters waiters;
    SessionRegistry sessions;
};

// Goes on with a connection whose wait for a new export has ended, once the
// answer given is out: serves its next requests when the answer says it may,
// and closes it at the end.
using ResumeSession = Task<void> (*)(ServerContext& context,
                                     std::shared_ptr<ClientConnection> client, Task<bool> answer);

}  // namespace tolvrane::http
