#include "tolvrane/http/front/cache_control.hpp"

#include "tolvrane/base/text.hpp"

namespace tolvrane::http {

bool asksOnlyIfCached(std::string_view cacheControl) {
    for (std::string_view directive : splitOn(cacheControl, ',')) {
        if (equalsIgnoreCase(trimSpaces(directive), "only-if-cached")) return true;
    }
    return false;
}

}  // namespace tolvrane::http
