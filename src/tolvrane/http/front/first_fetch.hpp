#pragma once

#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "tolvrane/http/asio.hpp"
#include "tolvrane/http/front/backend.hpp"

namespace tolvrane::http {

// First fetches of a workspace coalesce: while one runs, later requests for the
// same workspace wait for it and share its outcome instead of downloading again.
class FirstFetches {
  public:
    using Result = std::expected<void, FirstFetchFailure>;

    // Runs fetch on the blocking pool unless one is running for the workspace;
    // the calling coroutine waits without holding an I/O thread.
    Task<Result> run(const std::string& workspace, asio::thread_pool& pool,
                     std::function<Result()> fetch);

  private:
    struct Pending {
        std::mutex mutex;
        std::optional<Result> result;
        std::vector<std::move_only_function<void(Result)>> waiters;
    };

    static Task<Result> waitFor(const std::shared_ptr<Pending>& pending);
    static void complete(Pending& pending, const Result& result);

    std::mutex mutex_;
    std::map<std::string, std::shared_ptr<Pending>> pending_;
};

}  // namespace tolvrane::http
