#include "tolvrane/http/front/first_fetch.hpp"

#include <boost/asio/post.hpp>

namespace tolvrane::http {

namespace {

// Resumes a waiting coroutine on its own executor.
template <typename Handler>
void resume(Handler handler, FirstFetches::Result result) {
    auto executor = asio::get_associated_executor(handler);
    asio::post(executor, [handler = std::move(handler), result = std::move(result)]() mutable {
        std::move(handler)(std::move(result));
    });
}

// Runs the fetch on the pool; the coroutine goes on on its own loop. What it
// throws is its failure.
Task<FirstFetches::Result> onPool(asio::thread_pool& pool,
                                  const std::function<FirstFetches::Result()>& fetch) {
    return asio::async_initiate<decltype(kAwaitThrowing), void(FirstFetches::Result)>(
        [&pool, &fetch](auto handler) {
            asio::post(pool, [&fetch, handler = std::move(handler)]() mutable {
                FirstFetches::Result result;
                try {
                    result = fetch();
                } catch (const std::exception& e) {
                    result = std::unexpected(
                        FirstFetchFailure{std::string("first fetch failed: ") + e.what()});
                }
                resume(std::move(handler), std::move(result));
            });
        },
        kAwaitThrowing);
}

}  // namespace

Task<FirstFetches::Result> FirstFetches::run(const std::string& workspace, asio::thread_pool& pool,
                                             std::function<Result()> fetch) {
    std::shared_ptr<Pending> pending;
    bool leader = false;
    {
        std::lock_guard lock(mutex_);
        auto& entry = pending_[workspace];
        if (!entry) {
            entry = std::make_shared<Pending>();
            leader = true;
        }
        pending = entry;
    }
    if (!leader) co_return co_await waitFor(pending);

    // A fetch that throws fails like one that returns its error: its entry must
    // go, or every later request for the workspace would wait on it for good.
    Result result;
    try {
        result = co_await onPool(pool, fetch);
    } catch (const std::exception& e) {
        result = std::unexpected(FirstFetchFailure{std::string("first fetch failed: ") + e.what()});
    }
    {
        std::lock_guard lock(mutex_);
        pending_.erase(workspace);
    }
    complete(*pending, result);
    co_return result;
}

// A plain function, not a coroutine: GCC 12 mishandles temporaries with
// destructors inside co_await expressions.
Task<FirstFetches::Result> FirstFetches::waitFor(const std::shared_ptr<Pending>& pending) {
    return asio::async_initiate<decltype(kAwaitThrowing), void(Result)>(
        [pending](auto handler) {
            std::unique_lock lock(pending->mutex);
            if (pending->result) {
                Result result = *pending->result;
                lock.unlock();
                resume(std::move(handler), std::move(result));
                return;
            }
            pending->waiters.emplace_back([handler = std::move(handler)](Result result) mutable {
                resume(std::move(handler), std::move(result));
            });
        },
        kAwaitThrowing);
}

void FirstFetches::complete(Pending& pending, const Result& result) {
    std::vector<std::move_only_function<void(Result)>> waiters;
    {
        std::lock_guard lock(pending.mutex);
        pending.result = result;
        waiters.swap(pending.waiters);
    }
    for (auto& waiter : waiters) waiter(result);
}

}  // namespace tolvrane::http
