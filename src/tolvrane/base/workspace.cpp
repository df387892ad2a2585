/*
 * Picks the workspace name out of a raw query text and tests names for unwanted bytes; both
 * functions are stateless.
 */
#include "tolvrane/base/workspace.hpp"

#include "tolvrane/base/text.hpp"

namespace tolvrane {

std::string getRequestedWorkspace(std::string_view query) {
    for (Parts pairs(query, '&'); auto each = pairs.next();) {
        const std::string_view pair = *each;
        // Pairs with a semicolon or a malformed escape are not parameters.
        if (pair.empty() || pair.find(';') != std::string_view::npos) continue;
        // Without "=", substr(0, npos) takes the whole pair as key, so a bare "workspace" gives
        // "live".
        size_t equals = pair.find('=');
        auto key = percentDecode(pair.substr(0, equals), true);
        if (!key || *key != "workspace") continue;
        auto value =
            percentDecode(equals == std::string_view::npos ? "" : pair.substr(equals + 1), true);
        // A malformed value is passed over: "workspace=%zz&workspace=a" gives "a".
        if (!value) continue;
        return value->empty() ? "live" : *value;
    }
    return "live";
}

bool isSafeWorkspaceName(std::string_view workspace) {
    return workspace.find('/') == std::string_view::npos &&
           workspace.find('\0') == std::string_view::npos;
}

}  // namespace tolvrane
