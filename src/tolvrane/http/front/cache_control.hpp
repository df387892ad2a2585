#pragma once

#include <string_view>

namespace tolvrane::http {

// Whether the Cache-Control fields of a request ask only for a stored answer
// (only-if-cached): what the other instances of a group ask, so that an
// instance never starts a download on behalf of another.
bool asksOnlyIfCached(std::string_view cacheControl);

}  // namespace tolvrane::http
