/*
 * Exercises a pool of idle upstream connections over real loopback sockets, plus the splitting of
 * an upstream URL into its parts. The pool tests put one end of a connected pair under a key and
 * keep the other end to play the upstream. The pool notices closings, stray bytes and its time-out
 * through the io_context, so the tests have to run the loop before they can expect a connection to
 * leave; put and take are called directly, in between.
 */
#include <gtest/gtest.h>

#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>
#include <thread>

#include "tolvrane/http/upstream/connections.hpp"

namespace tolvrane::http {
namespace {

using namespace std::chrono_literals;

// Just the name the connections are filed under; the sockets themselves go to whatever port the
// acceptor was given.
const std::string kKey = "http://127.0.0.1:80";

// A pooled connection and the upstream's end of it, over loopback.
struct Pair {
    std::unique_ptr<UpstreamConnection> connection;
    Socket upstream;
};

Pair connectedPair(asio::io_context& io) {
    Acceptor acceptor(io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    auto connection = std::make_unique<UpstreamConnection>(io.get_executor());
    // This blocking connect finishes before accept is called because the kernel completes the
    // handshake for a listening socket, so one thread can play both ends.
    connection->socket().connect(acceptor.local_endpoint());
    Socket upstream(io);
    acceptor.accept(upstream);
    return {std::move(connection), std::move(upstream)};
}

// Runs the loop until the pool holds the given number of idle connections, for at most two seconds.
bool runUntilIdle(asio::io_context& io, UpstreamPool& pool, size_t count) {
    for (int i = 0; i < 200 && pool.idleCount(kKey) != count; ++i) {
        // run_for leaves the context stopped when it runs out of work, and a stopped context
        // returns at once from the next run, so it is restarted in each of the up to 200 rounds of
        // 10 ms.
        io.restart();
        io.run_for(10ms);
    }
    return pool.idleCount(kKey) == count;
}

// Closed with unread bytes, a socket resets rather than ends its stream.
bool closedByPool(Socket& upstream) {
    char byte;
    error_code ec;
    upstream.read_some(asio::buffer(&byte, 1), ec);
    return ec == asio::error::eof || ec == asio::error::connection_reset;
}

TEST(UpstreamPool, ConnectionsEndingWhileIdleLeaveAtOnce) {
    asio::io_context io;
    UpstreamPool pool(io.get_executor(), 60s);
    Pair closed = connectedPair(io);
    Pair reset = connectedPair(io);
    Pair talking = connectedPair(io);
    Pair quiet = connectedPair(io);
    for (Pair* pair : {&closed, &reset, &talking, &quiet})
        pool.put(kKey, std::move(pair->connection));
    ASSERT_EQ(pool.idleCount(kKey), 4u);

    closed.upstream.close();
    // Lingering for zero seconds makes close send a reset instead of an orderly end, the second
    // way an upstream can go away.
    reset.upstream.set_option(asio::socket_base::linger(true, 0));
    reset.upstream.close();
    asio::write(talking.upstream,
                asio::buffer(std::string_view("HTTP/1.1 200 OK\r\n\r\nnot your answer")));
    EXPECT_TRUE(runUntilIdle(io, pool, 1));
    EXPECT_TRUE(closedByPool(talking.upstream));

    // The one left is the quiet one, still usable.
    auto taken = pool.take(kKey);
    ASSERT_NE(taken, nullptr);
    asio::write(taken->socket(), asio::buffer(std::string_view("GET")));
    char got[3];
    asio::read(quiet.upstream, asio::buffer(got));
    EXPECT_EQ(std::string_view(got, 3), "GET");
}

TEST(UpstreamPool, IdleConnectionsCloseAfterTheTimeOutWithoutTraffic) {
    asio::io_context io;
    UpstreamPool pool(io.get_executor(), 50ms);
    Pair first = connectedPair(io);
    Pair second = connectedPair(io);
    pool.put(kKey, std::move(first.connection));
    pool.put(kKey, std::move(second.connection));
    EXPECT_TRUE(runUntilIdle(io, pool, 0));
    EXPECT_TRUE(closedByPool(first.upstream));
    EXPECT_TRUE(closedByPool(second.upstream));

    // The timer is armed again by the next connection put.
    Pair later = connectedPair(io);
    pool.put(kKey, std::move(later.connection));
    EXPECT_TRUE(runUntilIdle(io, pool, 0));
    EXPECT_TRUE(closedByPool(later.upstream));
}

// The watch only looks: bytes that arrive as a connection is taken stay for
// the request that took it to read.
TEST(UpstreamPool, ATakenConnectionKeepsWhatArrived) {
    asio::io_context io;
    UpstreamPool pool(io.get_executor(), 60s);
    Pair pair = connectedPair(io);
    asio::write(pair.upstream, asio::buffer(std::string_view("early")));
    // Gives loopback time to deliver, so the bytes are already there when the connection is put.
    std::this_thread::sleep_for(20ms);
    pool.put(kKey, std::move(pair.connection));
    auto taken = pool.take(kKey);
    ASSERT_NE(taken, nullptr);
    // The loop has not run between put and take, so whatever the watch left pending is handled
    // here, after the connection changed hands; it must not consume the five bytes.
    io.run_for(50ms);
    char got[5];
    asio::read(taken->socket(), asio::buffer(got));
    EXPECT_EQ(std::string_view(got, 5), "early");
    EXPECT_EQ(pool.take(kKey), nullptr);
    EXPECT_EQ(pool.take("http://other:80"), nullptr);
}

TEST(UpstreamPool, ClosedConnectionsAreNotPut) {
    asio::io_context io;
    UpstreamPool pool(io.get_executor(), 60s);
    Pair pair = connectedPair(io);
    pair.connection->close();
    pool.put(kKey, std::move(pair.connection));
    EXPECT_EQ(pool.take(kKey), nullptr);
}

TEST(UpstreamTarget, PartsOfTheUrl) {
    UpstreamTarget t = makeUpstreamTarget("https://cms.example:8443/base/?lang=de");
    EXPECT_EQ(t.scheme, "https");
    EXPECT_EQ(t.host, "cms.example");
    EXPECT_EQ(t.port, "8443");
    EXPECT_EQ(t.hostHeader, "cms.example:8443");
    EXPECT_EQ(t.basePath, "/base/");
    EXPECT_EQ(t.baseQuery, "lang=de");
    UpstreamTarget v6 = makeUpstreamTarget("http://[::1]");
    EXPECT_EQ(v6.host, "::1");
    EXPECT_EQ(v6.port, "80");
    // The brackets belong to the URL and header form of an IPv6 address; host holds the bare
    // address, and port 80 follows from the scheme.
    EXPECT_EQ(v6.hostHeader, "[::1]");
}

}  // namespace
}  // namespace tolvrane::http
