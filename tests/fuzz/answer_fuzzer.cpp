// Feeds arbitrary bytes as the upstream's answer to one of a few requests:
// answer parsing, gzip decoding and relaying to the client, also while a
// request body is still on its way. Every input must end the exchange, never the process.
#include <cstddef>
#include <cstdint>
#include <string>

#include "session_harness.hpp"

namespace {

// The first input byte picks the request the client makes.
const std::string kRequests[] = {
    // The proxy asks for gzip and decodes it.
    "GET /page HTTP/1.1\r\nHost: h\r\nConnection: close\r\n\r\n",
    "GET /page HTTP/1.1\r\nHost: h\r\nAccept-Encoding: identity\r\nConnection: close\r\n\r\n",
    "HEAD /page HTTP/1.1\r\nHost: h\r\nConnection: close\r\n\r\n",
    "GET /page HTTP/1.0\r\n\r\n",
    "POST /form HTTP/1.1\r\nHost: h\r\nContent-Length: 5\r\nConnection: close\r\n\r\nhello",
    "PUT /up HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked\r\nTrailer: X-T\r\nConnection: "
    "close\r\n\r\n"
    "3\r\nabc\r\n0\r\nX-T: 1\r\n\r\n",
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0) return 0;
    fuzzing::Exchange exchange;
    exchange.clientSends = kRequests[data[0] % std::size(kRequests)];
    exchange.upstreamAnswer.assign(reinterpret_cast<const char*>(data + 1), size - 1);
    exchange.upstreamClosesAfterAnswer = true;
    fuzzing::runExchange(exchange);
    return 0;
}
