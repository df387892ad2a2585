#pragma once

#include <charconv>
#include <cstdint>
#include <string_view>

namespace tolvrane::cluster {

// The start of a Redis script that sets `now` to the group's time: Redis's
// clock in microseconds, as a decimal text, and never less than the last time
// handed out (kept in tolvrane:clock, so a clock that steps back, or a replica
// with a slower one taking over, cannot make new stamps look older). One
// clock for every instance, so the stamps of invalidations and downloads can
// be compared across the group, and one that goes on after Redis restarts,
// unlike a counter it would forget. The values stay below 2^53, exact in Lua.
inline constexpr std::string_view kScriptNow =
    "local t = redis.call('TIME') "
    "local now = t[1] .. string.format('%06d', tonumber(t[2])) "
    "local last = redis.call('GET', 'tolvrane:clock') "
    "if last and tonumber(last) >= tonumber(now) then "
    "now = string.format('%.0f', tonumber(last) + 1) end "
    "redis.call('SET', 'tolvrane:clock', now) ";

// The stamp a script of kScriptNow returned; zero when the text is none.
inline uint64_t parseStamp(std::string_view text) {
    uint64_t stamp = 0;
    std::from_chars(text.data(), text.data() + text.size(), stamp);
    return stamp;
}

}  // namespace tolvrane::cluster
