/*
 * Copies the C library's message and lowers its first letter when that is an ASCII capital.
 */
#include "tolvrane/base/errno_text.hpp"

#include <cstring>

#include "tolvrane/base/text.hpp"

namespace tolvrane {

std::string errnoText(int error) {
    char buffer[256];
    // GNU strerror_r may return a static string and leave buffer unused, so only the returned
    // pointer is read.
    const char* message = strerror_r(error, buffer, sizeof buffer);
    std::string text(message);
    if (!text.empty() && text[0] >= 'A' && text[0] <= 'Z') {
        text[0] = static_cast<char>(text[0] - 'A' + 'a');
    }
    return text;
}

}  // namespace tolvrane
