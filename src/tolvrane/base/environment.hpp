#pragma once

#include <cstdlib>
#include <string>

namespace tolvrane {

// The value of an environment variable; "" when it is unset or empty, which
// every setting read from the environment treats alike. The process never
// changes its environment, so reading it from any thread is safe.
inline std::string environmentVariable(const char* name) {
    const char* value = std::getenv(name);  // NOLINT(concurrency-mt-unsafe): see above
    return value ? std::string(value) : std::string();
}

}  // namespace tolvrane
