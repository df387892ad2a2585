/*
 * Scans a comma-separated preference list for the first "wait" that has a value and turns its
 * digits into seconds; if that value is malformed the search ends with no result, even when a
 * valid "wait" follows.
 */
#include "tolvrane/http/front/wait_preference.hpp"

#include <algorithm>

#include "tolvrane/base/text.hpp"

namespace tolvrane::http {

std::optional<std::chrono::seconds> preferredWait(std::string_view prefer) {
    for (Parts preferences(prefer, ','); auto each = preferences.next();) {
        // Parameters after ";" belong to the preference; wait takes none.
        const std::string_view preference = trimSpaces(each->substr(0, each->find(';')));
        const size_t equals = preference.find('=');
        if (equals == std::string_view::npos) continue;
        if (!equalsIgnoreCase(trimSpaces(preference.substr(0, equals)), "wait")) continue;
        std::string_view value = trimSpaces(preference.substr(equals + 1));
        // The size check keeps a lone quote from counting as both ends; it stays in the value and
        // fails the digit test below.
        if (value.size() >= 2 && value.front() == '"' && value.back() == '"')
            value = value.substr(1, value.size() - 2);
        // Nine digits at most: longer than any cap, and no overflow.
        if (value.empty() || value.size() > 9 ||
            !std::ranges::all_of(value, [](char c) { return c >= '0' && c <= '9'; }))
            return std::nullopt;
        long long seconds = 0;
        // For "30" the total goes 0, 3, 30.
        for (char c : value) seconds = seconds * 10 + (c - '0');
        return std::chrono::seconds(seconds);
    }
    return std::nullopt;
}

}  // namespace tolvrane::http
