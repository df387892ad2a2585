#pragma once

#include <chrono>
#include <ctime>
#include <optional>
#include <string>
#include <string_view>

#include "tolvrane/http/answer_record.hpp"

namespace tolvrane::http {

// One answered request, as its access log line tells it.
struct AccessEntry {
    std::string_view remote;  // the client's address
    RequestFacts request;
    int status = 0;
    uint64_t bytes = 0;                // body bytes sent
    std::chrono::nanoseconds took{0};  // from the request's first byte to the answer's last
    AnsweredBy answeredBy = AnsweredBy::Local;
    std::optional<std::chrono::nanoseconds> upstream;  // to the upstream answer's head
};

// The user name of a Basic authorization; empty when there is none or its
// credentials are not base64.
std::string basicUser(std::string_view authorization);

// The NCSA combined line (as nginx writes it, client text escaped as \xHH),
// then the seconds taken and what answered, at the local time given.
void appendCombinedLine(std::string& out, const AccessEntry& entry, std::time_t now);
// One JSON object per line with the same facts; absent ones are left out.
void appendJsonLine(std::string& out, const AccessEntry& entry, std::time_t now);

}  // namespace tolvrane::http
