#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace tolvrane::http {

// The path as the server routes it: "" becomes "/", a leading "/" is added,
// "//" collapses, "." and ".." are resolved and a trailing "/" is kept.
std::string cleanPath(std::string_view path);
// Whether cleanPath would give the path back as it is, found without copying it.
bool isCleanPath(std::string_view path);

enum class Route { PassThrough, InvalidateCache, CachedExport, NotFound };

// Exact patterns match the identical path; patterns ending in "/" match every
// path below them. Exact matches win, then the longest subtree pattern.
class RouteTable {
  public:
    void add(std::string pattern, Route route);
    Route match(std::string_view path) const;

  private:
    struct Entry {
        std::string pattern;
        Route route;
    };
    std::vector<Entry> entries_;
};

// The table of the proxy: the export and the invalidation are its own, all else
// goes to the upstream.
const RouteTable& proxyRoutes();

}  // namespace tolvrane::http
