/*
 * Resolves dotted, case-insensitive keys against a file's tree and falls back to defaults.
 * Settings lowers the tree's keys once when it is built, and each lookup lowers only the key asked
 * for. The defaults are a flat map under whole dotted keys and are used only when the file neither
 * has the key nor shadows it.
 */
#include "tolvrane/config/file/lookup.hpp"

#include "tolvrane/base/text.hpp"

namespace tolvrane::configfile {

namespace {

// Keys that differ only in case fall together, and the one visited last wins.
Value lowerMapKeys(Value value) {
    if (auto* map = std::get_if<Map>(&value.data)) {
        Map lowered;
        for (auto& [key, child] : *map) lowered[toLowerAscii(key)] = lowerMapKeys(std::move(child));
        return Value{std::move(lowered)};
    }
    return value;
}

// For a.b.c it tries "a.b.c", "a.b", then "a". The first key present decides: if "a.b" is a map
// without "c", the search ends there and does not go back to "a".
const Value* searchPrefixes(const Value& node, const std::vector<std::string_view>& path,
                            size_t from) {
    const Map* map = node.map();
    if (!map) return nullptr;
    for (size_t end = path.size(); end > from; --end) {
        std::string key;
        for (size_t i = from; i < end; ++i) {
            if (i > from) key.push_back('.');
            key.append(path[i]);
        }
        auto it = map->find(key);
        if (it == map->end()) continue;
        if (end == path.size()) return it->second.isNull() ? nullptr : &it->second;
        if (it->second.map()) return searchPrefixes(it->second, path, end);
        return nullptr;
    }
    return nullptr;
}

// With cache = "x", cache.directory is shadowed. A missing or null segment shadows nothing, so the
// default applies.
bool isShadowed(const Value& root, const std::vector<std::string_view>& path) {
    const Value* node = &root;
    for (size_t i = 0; i + 1 < path.size(); ++i) {
        const Map* map = node->map();
        if (!map) return false;
        auto it = map->find(std::string(path[i]));
        if (it == map->end() || it->second.isNull()) return false;
        if (!it->second.map()) return true;
        node = &it->second;
    }
    return false;
}

}  // namespace

Value normalizeKeys(Value root) { return lowerMapKeys(std::move(root)); }

LookupResult lookupKey(const Value& root, std::string_view dottedKey) {
    // Must outlive the search, since the path's segments are views into it.
    std::string lowered = toLowerAscii(dottedKey);
    auto path = splitOn(lowered, '.');
    if (const Value* found = searchPrefixes(root, path, 0)) return {Presence::Found, found};
    if (isShadowed(root, path)) return {Presence::Shadowed, nullptr};
    return {Presence::Absent, nullptr};
}

void Settings::setDefault(std::string_view key, std::string value) {
    defaults_[toLowerAscii(key)] = Value{std::move(value)};
}

// The pointer leads into this object's own maps, so it must not outlive the Settings.
const Value* Settings::find(std::string_view key) const {
    LookupResult result = lookupKey(file_, key);
    if (result.presence == Presence::Found) return result.value;
    if (result.presence == Presence::Shadowed) return nullptr;
    auto it = defaults_.find(toLowerAscii(key));
    return it == defaults_.end() ? nullptr : &it->second;
}

std::string Settings::getString(std::string_view key) const {
    const Value* value = find(key);
    return value ? scalarText(*value) : std::string{};
}

}  // namespace tolvrane::configfile
