#pragma once

#include <string>
#include <vector>

#include "tolvrane/http/client_connection.hpp"
#include "tolvrane/http/message_parser.hpp"
#include "tolvrane/http/upstream/upstream_request.hpp"

namespace tolvrane::http {

// How the answer goes out to the client: its head, and how its body is framed.
struct AnswerHead {
    std::string head;
    std::vector<std::string> trailers;  // announced by the upstream, sent after the last chunk
    bool bodyless = false;
    bool decompress = false;  // the gzip the proxy asked for is undone
    bool chunkedOut = false;
    bool keepAlive = false;  // of the client's connection
};

// The head of the answer as the client gets it, from the upstream's. early:
// the upstream answered before it had the whole body.
AnswerHead makeAnswerHead(const ResponseParser& response, const RequestLine& line,
                          const UpstreamRequest& request, bool isHead, bool early, bool draining);

}  // namespace tolvrane::http
