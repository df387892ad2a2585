#pragma once

#include <string>
#include <vector>

#include "tolvrane/http/header_fields.hpp"

namespace tolvrane::http {

// The names a message's Trailer header announces, but those that frame a
// message or belong to one connection: they are never passed on as trailers.
std::vector<std::string> announcedTrailers(const HeaderFields& fields);
// The names as a Trailer header lists them.
std::string joinNames(const std::vector<std::string>& names);
// The last chunk of a chunked body, with the trailers of the announced names.
std::string lastChunk(const HeaderFields& trailers, const std::vector<std::string>& announced);

}  // namespace tolvrane::http
