// Feeds arbitrary bytes to one configuration format, from the reader to the
// finished Config: every input must end in a value or an error, never a crash.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "tolvrane/config/config.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::string_view text(reinterpret_cast<const char*>(data), size);
    auto config = tolvrane::configFromText(TOLVRANE_FUZZ_EXTENSION, text);
    (void)config;
    return 0;
}
