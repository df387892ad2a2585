#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "tolvrane/http/client_connection.hpp"
#include "tolvrane/http/message_parser.hpp"
#include "tolvrane/http/upstream/connections.hpp"

namespace tolvrane::http {

// A client's request as it goes to the upstream: its head, and how its body follows.
struct UpstreamRequest {
    std::string head;
    std::vector<std::string> trailers;  // announced by the client, sent after a chunked body
    bool hasBody = false;
    bool chunked = false;
    bool addedGzip = false;
    bool expectContinue = false;
};

// Whether the request has a body to relay: chunked, or with a length above zero.
bool carriesBody(const RequestParser& parser);

// The request's head for the upstream: its target under the upstream's base,
// the forwarding fields, and a gzip asked for where the client named no coding.
UpstreamRequest buildUpstreamRequest(const UpstreamTarget& upstream, const RequestParser& parser,
                                     const RequestLine& line, std::string_view clientIp,
                                     bool absoluteForm);

}  // namespace tolvrane::http
