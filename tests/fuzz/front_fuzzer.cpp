// Feeds arbitrary bytes as a client would send them through a whole session:
// request parsing, dispatch, path cleaning, the proxy's own endpoints and the
// rewriting of requests for the upstream. Every input must end the session, never the process.
#include <cstddef>
#include <cstdint>

#include "session_harness.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    fuzzing::Exchange exchange;
    exchange.clientSends.assign(reinterpret_cast<const char*>(data), size);
    fuzzing::runExchange(exchange);
    return 0;
}
