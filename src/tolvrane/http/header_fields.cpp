/*
 * Finds header fields by name without regard to case: a name is first mapped to the library's
 * field id, so known names compare as ids and only unknown ones compare as text.
 */
#include "tolvrane/http/header_fields.hpp"

#include <algorithm>

#include "tolvrane/base/text.hpp"

namespace tolvrane::http {

void HeaderFields::add(std::string_view name, std::string_view value) {
    add(boost::beast::http::string_to_field(name), name, value);
}

// Known names compare by their id; others by their text.
bool HeaderFields::matches(const Entry& entry, FieldId id, std::string_view name) const {
    if (id != FieldId::unknown) return entry.id == id;
    return entry.id == FieldId::unknown && equalsIgnoreCase(at(entry).name, name);
}

size_t HeaderFields::count(std::string_view name) const {
    FieldId id = boost::beast::http::string_to_field(name);
    return static_cast<size_t>(std::count_if(entries_.begin(), entries_.end(),
                                             [&](const Entry& e) { return matches(e, id, name); }));
}

std::string_view HeaderFields::operator[](std::string_view name) const {
    FieldId id = boost::beast::http::string_to_field(name);
    for (size_t i = 0; i < entries_.size(); ++i) {
        if (matches(entries_[i], id, name)) return at(i).value;
    }
    // An absent field and one with an empty value look the same here; count tells them apart.
    return {};
}

// FNV-1a over the lower-case bytes, so names that differ in case alone meet.
size_t FieldNameSet::Hash::operator()(std::string_view name) const {
    size_t hash = 14695981039346656037ull;
    for (char ch : name) {
        // Must fold case as Equal does, so "Host" and "host" share a hash; the cast keeps bytes
        // above 127 from sign-extending into the upper bits.
        hash ^= static_cast<unsigned char>(ch >= 'A' && ch <= 'Z' ? ch - 'A' + 'a' : ch);
        hash *= 1099511628211ull;
    }
    return hash;
}

bool FieldNameSet::Equal::operator()(std::string_view a, std::string_view b) const {
    return equalsIgnoreCase(a, b);
}

}  // namespace tolvrane::http
