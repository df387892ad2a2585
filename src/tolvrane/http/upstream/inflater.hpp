#pragma once

#include <zlib.h>

#include <expected>
#include <string>
#include <string_view>

namespace tolvrane::http {

// Decompresses a gzip stream piece by piece: give it input, then take output
// pieces until an empty one says the input is used up.
class Inflater {
  public:
    Inflater();
    ~Inflater();
    Inflater(const Inflater&) = delete;
    Inflater& operator=(const Inflater&) = delete;

    void setInput(std::string_view input);
    std::expected<std::string_view, std::string> next();
    // True once the whole gzip stream has been read.
    bool finished() const { return finished_; }

  private:
    z_stream stream_{};
    bool finished_ = false;
    char out_[32 * 1024];
};

}  // namespace tolvrane::http
