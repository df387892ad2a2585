#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

namespace tolvrane::cluster {

// Finds where each reply in a stream of a Redis server's bytes ends, keeping
// nothing of it but its nesting: a reply too large to keep can be passed over
// whole, and the stream stays in step for the next one.
class ReplyFramer {
  public:
    struct Step {
        size_t consumed = 0;  // bytes of the current reply in what was fed
        bool ended = false;   // whether the current reply ends with them
    };

    // Takes bytes up to the end of the current reply; the rest belongs to the
    // next one. An error for bytes that are no reply.
    std::expected<Step, std::string> feed(std::string_view bytes);

  private:
    std::expected<bool, std::string> lineEnded();
    bool elementEnded();

    std::string line_;           // the type line read so far
    uint64_t bulkLeft_ = 0;      // bytes of a bulk string and its CRLF still to come
    std::vector<int64_t> open_;  // the elements still to come of each open array
};

}  // namespace tolvrane::cluster
