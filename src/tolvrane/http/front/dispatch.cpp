/*
 * Normalises request paths and maps paths to routes. cleanPath builds the normal form and
 * isCleanPath tests for it without building it, so a change to the rules of one must be made in
 * the other. RouteTable compares a path as given, without cleaning it, and proxyRoutes shares one
 * table built on first use.
 */
#include "tolvrane/http/front/dispatch.hpp"

#include <algorithm>

namespace tolvrane::http {

std::string cleanPath(std::string_view path) {
    if (path.empty()) return "/";
    std::string out;
    out.reserve(path.size() + 1);
    // Segments are pushed onto out; ".." pops back to the previous '/'.
    size_t i = 0;
    const size_t n = path.size();
    // Between segments out ends in '/': "/a/../b" grows to "/a/", falls back to "/", then becomes
    // "/b/" before the last '/' is cut.
    out.push_back('/');
    if (path[0] == '/') i = 1;
    while (i < n) {
        if (path[i] == '/') {
            ++i;
        } else if (path[i] == '.' && (i + 1 == n || path[i + 1] == '/')) {
            i += 1;
        } else if (path[i] == '.' && path[i + 1] == '.' && (i + 2 == n || path[i + 2] == '/')) {
            i += 2;
            // At the root there is nothing to pop, so "/../a" gives "/a".
            if (out.size() > 1) {
                out.pop_back();  // the '/' after the segment
                while (!out.empty() && out.back() != '/') out.pop_back();
            }
        } else {
            while (i < n && path[i] != '/') out.push_back(path[i++]);
            out.push_back('/');
        }
    }
    if (out.size() > 1) out.pop_back();
    // Only a literal final '/' counts: "/a/b/.." gives "/a", not "/a/".
    if (path.back() == '/' && out != "/") out.push_back('/');
    return out;
}

bool isCleanPath(std::string_view path) {
    if (path.empty() || path[0] != '/') return false;
    for (size_t start = 1; start <= path.size();) {
        size_t end = std::min(path.find('/', start), path.size());
        std::string_view segment = path.substr(start, end - start);
        // An empty segment is a "//", but for the last one after a trailing "/".
        if (segment == "." || segment == ".." || (segment.empty() && end != path.size()))
            return false;
        start = end + 1;
    }
    return true;
}

void RouteTable::add(std::string pattern, Route route) {
    entries_.push_back({std::move(pattern), route});
}

Route RouteTable::match(std::string_view path) const {
    // Of equal patterns the first added wins, here and, through the strict >, below.
    for (const Entry& e : entries_) {
        if (e.pattern == path) return e.route;
    }
    const Entry* best = nullptr;
    for (const Entry& e : entries_) {
        if (e.pattern.ends_with('/') && path.starts_with(e.pattern) &&
            (!best || e.pattern.size() > best->pattern.size())) {
            best = &e;
        }
    }
    return best ? best->route : Route::NotFound;
}

const RouteTable& proxyRoutes() {
    static const RouteTable table = [] {
        RouteTable t;
        t.add("/contentserver/export/", Route::PassThrough);
        t.add("/contentserverproxy/cache", Route::InvalidateCache);
        t.add("/contentserver/export", Route::CachedExport);
        // Takes each path starting with '/' that nothing longer matched; NotFound is left for
        // others, such as an empty path.
        t.add("/", Route::PassThrough);
        return t;
    }();
    return table;
}

}  // namespace tolvrane::http
