#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

namespace tolvrane::cluster {

// A download from the CMS for the group that failed: it covers what a
// download of its own would, so the others report it rather than ask again.
struct FailedDownload {
    uint64_t stamp = 0;  // the group's time when its transfer began
    std::string instance;
    std::string reason;
    bool operator==(const FailedDownload&) const = default;
};

// As Redis keeps it: "STAMP\nINSTANCE\nREASON", the reason cut to 512 bytes.
std::string encodeFailedDownload(const FailedDownload& failure);

// The failure of a text an instance wrote or Redis kept, or why it is none.
std::expected<FailedDownload, std::string> parseFailedDownload(std::string_view text);

}  // namespace tolvrane::cluster
