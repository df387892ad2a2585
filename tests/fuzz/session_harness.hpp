#pragma once

// One proxy front in memory for the fuzzers: a session runs over a socket pair
// as a client connection, its upstream connection is a second pair, and both
// peers are coroutines on the same loop. Nothing leaves the process.
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

namespace fuzzing {

struct Exchange {
    std::string clientSends;  // then the client half-closes once it is all read
    // What the upstream sends after each request head it reads; empty: a short 200.
    std::string upstreamAnswer;
    bool upstreamClosesAfterAnswer = false;
};

// Runs one exchange to its end: the session, the client and the upstream.
void runExchange(const Exchange& exchange);

}  // namespace fuzzing
