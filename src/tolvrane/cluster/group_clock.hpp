#pragma once

#include <string_view>

namespace tolvrane::cluster {

// The start of a Redis script that sets `now` to the group's time: Redis's
// clock in microseconds, as a decimal text. One clock for every instance, so
// the stamps of invalidations and downloads can be compared across the group,
// and one that goes on after Redis restarts, unlike a counter it would forget.
inline constexpr std::string_view kScriptNow =
    "local t = redis.call('TIME') "
    "local now = t[1] .. string.format('%06d', tonumber(t[2])) ";

}  // namespace tolvrane::cluster
