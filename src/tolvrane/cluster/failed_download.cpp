/*
 * Writes a failed download as newline-separated text and reads it back, cutting the reason to the
 * same limit both ways.
 */
#include "tolvrane/cluster/failed_download.hpp"

#include "tolvrane/cluster/group_clock.hpp"

namespace tolvrane::cluster {

namespace {
constexpr size_t kLongestReason = 512;
}  // namespace

std::string encodeFailedDownload(const FailedDownload& failure) {
    // The instance must hold no newline, or its rest would be read as the reason.
    return std::to_string(failure.stamp) + "\n" + failure.instance + "\n" +
           failure.reason.substr(0, kLongestReason);
}

std::expected<FailedDownload, std::string> parseFailedDownload(std::string_view text) {
    const size_t first = text.find('\n');
    // Without a first newline this is npos too, so one check covers both.
    const size_t second = first == std::string_view::npos ? first : text.find('\n', first + 1);
    if (second == std::string_view::npos)
        return std::unexpected(std::string("no stamp, instance and reason"));
    // Only the first two newlines split: after the stamp, "a\nb\nc" gives instance "a" and reason
    // "b\nc"; an empty reason is accepted.
    FailedDownload failure{
        .stamp = parseStamp(text.substr(0, first)),
        .instance = std::string(text.substr(first + 1, second - first - 1)),
        .reason = std::string(text.substr(second + 1).substr(0, kLongestReason))};
    if (failure.stamp == 0) return std::unexpected(std::string("no stamp"));
    return failure;
}

}  // namespace tolvrane::cluster
