#pragma once

#include <string>
#include <string_view>

namespace tolvrane {

// The requested workspace: the first value of the query parameter "workspace",
// decoded and untrimmed; "live" when absent or empty.
std::string getRequestedWorkspace(std::string_view query);

// Names with "/" or a NUL byte could leave the cache directory.
bool isSafeWorkspaceName(std::string_view workspace);

}  // namespace tolvrane
