#pragma once

#include <string>

namespace tolvrane {

// The C library's message for an errno value, in lower case as log readers know it
// ("no such file or directory").
std::string errnoText(int error);

}  // namespace tolvrane
