/*
 * Finds or inserts a workspace by binary search over the names, and cuts texts from outside to
 * kShownLength.
 */
#include "tolvrane/ops/status.hpp"

#include <algorithm>

namespace tolvrane::status {

// The reference holds only until the next workspace is added: an insert may move the vector's
// elements.
Workspace& workspace(Snapshot& snapshot, const std::string& name) {
    auto& all = snapshot.workspaces;
    auto it = std::lower_bound(all.begin(), all.end(), name,
                               [](const Workspace& w, const std::string& n) { return w.name < n; });
    if (it == all.end() || it->name != name) {
        it = all.insert(it, Workspace{});
        it->name = name;
    }
    return *it;
}

std::string shown(std::string_view text) { return std::string(text.substr(0, kShownLength)); }

}  // namespace tolvrane::status
