#include "tolvrane/config/file/unknown_keys.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>

#include "tolvrane/base/text.hpp"

namespace tolvrane::configfile {

namespace {

// The keys the configuration reads through its sections, as the README writes them.
constexpr std::array<std::string_view, 15> kSettings = {"proxy.address",
                                                        "proxy.shutdownTimeout",
                                                        "proxy.readHeaderTimeout",
                                                        "metrics.address",
                                                        "kest.host",
                                                        "cache.directory",
                                                        "cache.compress",
                                                        "cache.workspaces",
                                                        "cache.maxWorkspaces",
                                                        "cache.autoUpdateDuration",
                                                        "cluster.redis",
                                                        "cluster.advertise",
                                                        "log.access",
                                                        "log.accessFormat",
                                                        "log.requests"};
// The sections whose keys are looked up by their dotted names, so that a
// literal "proxy.address" or any split of it reads as the nested one.
constexpr std::array<std::string_view, 6> kSections = {"proxy", "metrics", "kest",
                                                       "cache", "cluster", "log"};
// Read by their name as one key of the top level only.
constexpr std::string_view kChannels = "channels";
constexpr std::string_view kCallbacks = "callbacks";
constexpr std::string_view kNotifyOnUpdate = "notifyOnUpdate";
// List entries keep their keys as written: these, in lower case.
constexpr std::array<std::string_view, 6> kChannelEntryKeys = {"url", "type",   "verify-tls",
                                                               "key", "method", "channel"};
constexpr std::array<std::string_view, 2> kHookEntryKeys = {"workspace", "channel"};

bool isOneOf(std::string_view lowered, auto names) {
    return std::ranges::any_of(
        names, [&](std::string_view name) { return equalsIgnoreCase(name, lowered); });
}

// Letters swapped next to each other count as one edit (optimal string alignment).
size_t editDistance(std::string_view a, std::string_view b) {
    const size_t width = b.size() + 1;
    std::vector<size_t> d((a.size() + 1) * width);
    auto at = [&](size_t i, size_t j) -> size_t& { return d[i * width + j]; };
    for (size_t i = 0; i <= a.size(); ++i) at(i, 0) = i;
    for (size_t j = 0; j <= b.size(); ++j) at(0, j) = j;
    for (size_t i = 1; i <= a.size(); ++i) {
        for (size_t j = 1; j <= b.size(); ++j) {
            const size_t cost = a[i - 1] == b[j - 1] ? 0 : 1;
            at(i, j) = std::min({at(i - 1, j) + 1, at(i, j - 1) + 1, at(i - 1, j - 1) + cost});
            if (i > 1 && j > 1 && a[i - 1] == b[j - 2] && a[i - 2] == b[j - 1])
                at(i, j) = std::min(at(i, j), at(i - 2, j - 2) + 1);
        }
    }
    return at(a.size(), b.size());
}

// The known names below a section ("" for the top level), relative to it.
std::vector<std::string_view> namesBelow(std::string_view section) {
    std::vector<std::string_view> names;
    auto add = [&](std::string_view name) {
        if (section.empty()) {
            names.push_back(name);
        } else if (name.size() > section.size() + 1 && name[section.size()] == '.' &&
                   equalsIgnoreCase(name.substr(0, section.size()), section)) {
            names.push_back(name.substr(section.size() + 1));
        }
    };
    if (section.empty()) {
        for (std::string_view name : kSections) names.push_back(name);
        names.push_back(kChannels);
        names.push_back(kCallbacks);
    }
    for (std::string_view name : kSettings) add(name);
    add("callbacks.notifyOnUpdate");
    return names;
}

// The unknown key found at the dotted path, with a suggestion from the
// deepest section the path lies in.
UnknownKey unknownAt(const std::string& written) {
    const std::string lowered = toLowerAscii(written);
    std::string_view section;
    for (std::string_view name : kSections) {
        if (lowered.size() > name.size() && lowered[name.size()] == '.' &&
            lowered.starts_with(name) && name.size() > section.size())
            section = name;
    }
    if (lowered.starts_with("callbacks.")) section = kCallbacks;
    const std::string_view rest = section.empty()
                                      ? std::string_view(written)
                                      : std::string_view(written).substr(section.size() + 1);
    std::string near = nearestKey(rest, namesBelow(section));
    if (!near.empty() && !section.empty()) near = std::string(section) + "." + near;
    // A literal "callbacks.notifyOnUpdate" at the top is not read (only the key
    // inside callbacks is): its own name is no suggestion.
    if (equalsIgnoreCase(near, written)) near.clear();
    return {written, std::move(near)};
}

// Entries of a list whose keys are read exactly as written.
void checkEntries(const Value& value, const std::string& written,
                  std::span<const std::string_view> known, std::vector<UnknownKey>& out) {
    const List* entries = value.list();
    if (!entries) return;
    for (size_t i = 0; i < entries->size(); ++i) {
        const Map* entry = (*entries)[i].map();
        if (!entry) continue;
        for (const auto& [key, ignored] : *entry) {
            if (std::ranges::find(known, key) != known.end()) continue;
            out.push_back({fmt::format("{}[{}].{}", written, i, key), nearestKey(key, known)});
        }
    }
}

void checkCallbacks(const Map& callbacks, const std::string& written,
                    std::vector<UnknownKey>& out) {
    for (const auto& [key, value] : callbacks) {
        const std::string path = fmt::format("{}.{}", written, key);
        if (equalsIgnoreCase(key, kNotifyOnUpdate)) {
            checkEntries(value, path, kHookEntryKeys, out);
        } else {
            out.push_back(unknownAt(path));
        }
    }
}

void checkChannels(const Map& channels, const std::string& written, std::vector<UnknownKey>& out) {
    for (const auto& [name, entries] : channels)
        checkEntries(entries, fmt::format("{}.{}", written, name), kChannelEntryKeys, out);
}

// The keys of a map reached from the top through maps only, which match in any case.
void checkMap(const Map& map, const std::string& prefix, std::vector<UnknownKey>& out) {
    for (const auto& [key, value] : map) {
        const std::string written = prefix.empty() ? key : fmt::format("{}.{}", prefix, key);
        const std::string lowered = toLowerAscii(written);
        if (isOneOf(lowered, kSettings)) continue;
        if (isOneOf(lowered, kSections)) {
            // A section that is no map shadows its keys; nothing in it is read, nor unknown.
            if (const Map* section = value.map()) checkMap(*section, written, out);
            continue;
        }
        if (lowered == kChannels) {
            if (const Map* channels = value.map()) checkChannels(*channels, written, out);
            continue;
        }
        if (lowered == kCallbacks) {
            if (const Map* callbacks = value.map()) checkCallbacks(*callbacks, written, out);
            continue;
        }
        out.push_back(unknownAt(written));
    }
}

}  // namespace

std::vector<UnknownKey> unknownKeys(const Value& root) {
    std::vector<UnknownKey> out;
    if (const Map* map = root.map()) checkMap(*map, "", out);
    return out;
}

std::string unknownKeyLine(const UnknownKey& unknown) {
    std::string line = "unknown key " + unknown.key;
    if (!unknown.suggestion.empty()) line += " (did you mean " + unknown.suggestion + "?)";
    return line;
}

std::string nearestKey(std::string_view key, std::span<const std::string_view> candidates) {
    const std::string lowered = toLowerAscii(key);
    const size_t most = std::max<size_t>(1, lowered.size() / 4);
    std::string_view best;
    size_t bestDistance = most + 1;
    for (std::string_view candidate : candidates) {
        // The lengths alone rule it out: a key of any length costs no more
        // than the names it is measured against.
        const size_t longer = std::max(lowered.size(), candidate.size());
        if (longer - std::min(lowered.size(), candidate.size()) > most) continue;
        const size_t distance = editDistance(lowered, toLowerAscii(candidate));
        if (distance < bestDistance) {
            best = candidate;
            bestDistance = distance;
        }
    }
    return std::string(best);
}

}  // namespace tolvrane::configfile
