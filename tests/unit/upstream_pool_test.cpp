/*
 * Checks which idle connections the pool hands back for an origin key, and how an upstream URL is
 * split into its parts. Sockets are opened but not connected, so no peer is needed.
 */
#include <gtest/gtest.h>

#include "tolvrane/http/upstream/connections.hpp"

namespace tolvrane::http {
namespace {

// A connection closed while it carried an answer (a client watch that fired
// late) must never be handed to the next request.
TEST(UpstreamPool, ClosedConnectionsAreNotReused) {
    asio::io_context io;
    UpstreamPool pool;
    auto open = std::make_unique<UpstreamConnection>(io.get_executor());
    open->socket().open(tcp::v4());
    // Ownership moves into the pool, so this pointer serves only to compare addresses.
    UpstreamConnection* kept = open.get();
    pool.put("http://h:80", std::move(open));
    auto closed = std::make_unique<UpstreamConnection>(io.get_executor());
    closed->socket().open(tcp::v4());
    closed->close();
    pool.put("http://h:80", std::move(closed));
    EXPECT_EQ(pool.take("http://h:80").get(), kept);
    // The first take removed the open connection, so null here shows the closed one is not handed
    // out.
    EXPECT_EQ(pool.take("http://h:80"), nullptr);
    EXPECT_EQ(pool.take("http://other:80"), nullptr);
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
    // Brackets are dropped from the host but kept in the header, which also omits the defaulted
    // port.
    EXPECT_EQ(v6.host, "::1");
    EXPECT_EQ(v6.port, "80");
    EXPECT_EQ(v6.hostHeader, "[::1]");
}

}  // namespace
}  // namespace tolvrane::http
