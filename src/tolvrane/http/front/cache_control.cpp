/*
 * Scans a comma-separated list in place, shrinking the view element by element until one matches.
 */
#include "tolvrane/http/front/cache_control.hpp"

#include "tolvrane/base/text.hpp"

namespace tolvrane::http {

bool asksOnlyIfCached(std::string_view cacheControl) {
    // On every export request: no allocation.
    while (!cacheControl.empty()) {
        const size_t comma = cacheControl.find(',');
        if (equalsIgnoreCase(trimSpaces(cacheControl.substr(0, comma)), "only-if-cached"))
            return true;
        // npos + 1 would wrap to 0 and the loop would never end.
        if (comma == std::string_view::npos) break;
        cacheControl.remove_prefix(comma + 1);
    }
    return false;
}

}  // namespace tolvrane::http
