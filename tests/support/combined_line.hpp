#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace testsupport {

// The fields of one access log line in the combined format, \xHH escapes
// undone; a field the line shows as a dash is "-".
struct CombinedLine {
    std::string remote;
    std::string user;
    std::string time;  // 17/Dec/2026:22:21:01 +0000
    std::string request;
    uint64_t status = 0;
    uint64_t bytes = 0;
    std::string referer;
    std::string userAgent;
    uint64_t milliseconds = 0;
    std::string answeredBy;
};

// Reads a line (without its newline) strictly: remote, "-", user, [time],
// "request", status, bytes, "referer", "user agent", seconds with three
// decimals, what answered. None when any of it breaks that grammar or a byte
// that must be escaped stands bare.
std::optional<CombinedLine> parseCombinedLine(std::string_view line);

}  // namespace testsupport
