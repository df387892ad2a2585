#pragma once

// The Asio and Beast pieces the I/O code shares. Only files under http/ that do
// network I/O include this, so the rest of the tree compiles without them.
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

namespace tolvrane::http {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
using tcp = asio::ip::tcp;
using boost::system::error_code;

// The executor of an event loop, and the I/O objects on it. Concrete types: an
// operation on the request path copies and calls its executor directly, where
// the type-erased any_io_executor would copy through a function table.
using Executor = asio::io_context::executor_type;
using Socket = asio::basic_stream_socket<tcp, Executor>;
using Acceptor = asio::basic_socket_acceptor<tcp, Executor>;
using Resolver = asio::ip::basic_resolver<tcp, Executor>;
using Timer = asio::basic_waitable_timer<std::chrono::steady_clock,
                                         asio::wait_traits<std::chrono::steady_clock>, Executor>;

template <typename T = void>
using Task = asio::awaitable<T, Executor>;

// Completion token of the loops' coroutines; errors are thrown.
inline constexpr asio::use_awaitable_t<Executor> kAwaitThrowing{};
// Completion token that hands errors back as values instead of throwing.
inline constexpr auto kAwait = asio::as_tuple(kAwaitThrowing);

}  // namespace tolvrane::http
