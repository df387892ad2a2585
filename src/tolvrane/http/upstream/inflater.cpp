/*
 * Runs zlib's inflate over borrowed input into one fixed buffer, keeping the stream state between
 * inputs so a gzip stream may be split anywhere.
 */
#include "tolvrane/http/upstream/inflater.hpp"

namespace tolvrane::http {

// Adding 16 makes zlib accept the gzip wrapper only.
Inflater::Inflater() { inflateInit2(&stream_, 16 + MAX_WBITS); }

Inflater::~Inflater() { inflateEnd(&stream_); }

// The bytes are not copied: they must stay valid while next() still reads them.
void Inflater::setInput(std::string_view input) {
    stream_.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(input.data()));
    stream_.avail_in = static_cast<uInt>(input.size());
}

std::expected<std::string_view, std::string> Inflater::next() {
    while (!finished_ && stream_.avail_in > 0) {
        stream_.next_out = reinterpret_cast<Bytef*>(out_);
        stream_.avail_out = sizeof out_;
        int rc = ::inflate(&stream_, Z_NO_FLUSH);
        size_t produced = sizeof out_ - stream_.avail_out;
        if (rc == Z_STREAM_END) {
            finished_ = true;
        } else if (rc != Z_OK && !(rc == Z_BUF_ERROR && produced > 0)) {
            return std::unexpected(std::string("gzip: invalid header or data"));
        }
        // The view points into out_, so the next call may overwrite it.
        if (produced > 0) return std::string_view(out_, produced);
    }
    return std::string_view{};
}

}  // namespace tolvrane::http
