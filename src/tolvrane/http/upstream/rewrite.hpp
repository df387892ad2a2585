#pragma once

#include <string>
#include <string_view>

#include "tolvrane/http/header_fields.hpp"

namespace tolvrane::http {

// Joins the upstream's path and the request's path with exactly one "/"
// between them; both stay in their encoded form.
std::string joinUrlPath(std::string_view base, std::string_view path);

// The upstream query, "&", the request query; or whichever is not empty.
std::string mergeQuery(std::string_view base, std::string_view request);

// Removes the headers named in Connection and the hop-by-hop headers.
void removeHopByHopHeaders(HeaderFields& fields);

// Appends the client's address to X-Forwarded-For, joined by ", ".
void appendForwardedFor(HeaderFields& fields, std::string_view clientIp);

}  // namespace tolvrane::http
