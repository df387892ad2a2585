// Feeds arbitrary bytes as the record kept beside an export (a file on disk a
// crash, a full disk or a hand may have left in any state): the first bytes
// give the identity of the export file it is asked about, the rest is the
// record's text. Nothing may crash; a version found must name that file, and
// its time must make an HTTP date.
#include <sys/stat.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string_view>

#include "tolvrane/cache/version_record.hpp"
#include "tolvrane/http/local_reply.hpp"

namespace {

template <typename T>
void take(const uint8_t*& data, size_t& size, T& value) {
    const size_t n = std::min(size, sizeof value);
    std::memcpy(&value, data, n);
    data += n;
    size -= n;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    struct stat file {};
    take(data, size, file.st_dev);
    take(data, size, file.st_ino);
    take(data, size, file.st_size);
    take(data, size, file.st_mtim.tv_sec);
    take(data, size, file.st_mtim.tv_nsec);
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    auto version = tolvrane::versionInRecord(text, file);
    if (version) {
        if (!version->file.is(file) || version->digest.size() != 32) std::abort();
        (void)tolvrane::http::httpDate(version->changed.tv_sec);
    }
    return 0;
}
