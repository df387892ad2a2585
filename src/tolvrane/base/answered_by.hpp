#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace tolvrane {

// What answered a request, as the access log names it and the metrics count it.
enum class AnsweredBy : uint8_t {
    Pass,              // the upstream, passed through
    Export,            // the export from the cache
    ExportFirstFetch,  // the export, fetched from the CMS for this request
    Export304,         // the export's 304
    Wait,              // the export, after waiting for a new version
    Events,            // an event stream of new versions
    Invalidation,      // the cache invalidation
    Redirect,          // the redirect to a clean path
    Local,             // the proxy's own answer (404, a request it cannot read)
};
inline constexpr size_t kAnsweredByKinds = static_cast<size_t>(AnsweredBy::Local) + 1;

// The word of the access log and of the metrics' label.
std::string_view answeredByName(AnsweredBy answeredBy);

}  // namespace tolvrane
