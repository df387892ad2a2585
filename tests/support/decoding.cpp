/*
 * Inflates a gzip string piece by piece through a fixed buffer until zlib reports the end of the
 * stream or an error.
 */
#include "decoding.hpp"

#include <zlib.h>

namespace testsupport {

std::string gunzip(const std::string& data) {
    z_stream stream{};
    // 15 is the largest window size, and adding 16 makes zlib expect a gzip wrapper.
    inflateInit2(&stream, 15 + 16);
    stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
    stream.avail_in = static_cast<uInt>(data.size());
    std::string out;
    char buffer[16384];
    int result = Z_OK;
    while (result == Z_OK) {
        stream.next_out = reinterpret_cast<Bytef*>(buffer);
        stream.avail_out = sizeof buffer;
        // Input that is cut short ends in Z_BUF_ERROR once no progress is possible, which leaves
        // the loop.
        result = inflate(&stream, Z_NO_FLUSH);
        out.append(buffer, sizeof buffer - stream.avail_out);
    }
    inflateEnd(&stream);
    return result == Z_STREAM_END ? out : "<not gzip>";
}

}  // namespace testsupport
