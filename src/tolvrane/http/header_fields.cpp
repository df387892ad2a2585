#include "tolvrane/http/header_fields.hpp"

#include <algorithm>

#include "tolvrane/base/text.hpp"

namespace tolvrane::http {

void HeaderFields::add(FieldId id, std::string_view name, std::string_view value) {
    Entry entry{id, static_cast<uint32_t>(bytes_.size()), static_cast<uint32_t>(name.size()),
                static_cast<uint32_t>(bytes_.size() + name.size()),
                static_cast<uint32_t>(value.size())};
    bytes_.append(name);
    bytes_.append(value);
    entries_.push_back(entry);
}

void HeaderFields::add(std::string_view name, std::string_view value) {
    add(boost::beast::http::string_to_field(name), name, value);
}

HeaderFields::Field HeaderFields::at(const Entry& e) const {
    std::string_view all(bytes_);
    return {e.id, all.substr(e.nameOffset, e.nameLength), all.substr(e.valueOffset, e.valueLength)};
}

// Known names compare by their id; others by their text.
bool HeaderFields::matches(const Entry& entry, FieldId id, std::string_view name) const {
    if (id != FieldId::unknown) return entry.id == id;
    return entry.id == FieldId::unknown &&
           equalsIgnoreCase(std::string_view(bytes_).substr(entry.nameOffset, entry.nameLength),
                            name);
}

size_t HeaderFields::count(FieldId id) const {
    return static_cast<size_t>(std::count_if(entries_.begin(), entries_.end(),
                                             [&](const Entry& e) { return e.id == id; }));
}

size_t HeaderFields::count(std::string_view name) const {
    FieldId id = boost::beast::http::string_to_field(name);
    return static_cast<size_t>(std::count_if(entries_.begin(), entries_.end(),
                                             [&](const Entry& e) { return matches(e, id, name); }));
}

std::string_view HeaderFields::operator[](FieldId id) const {
    for (size_t i = 0; i < entries_.size(); ++i) {
        if (entries_[i].id == id) return at(i).value;
    }
    return {};
}

std::string_view HeaderFields::operator[](std::string_view name) const {
    FieldId id = boost::beast::http::string_to_field(name);
    for (size_t i = 0; i < entries_.size(); ++i) {
        if (matches(entries_[i], id, name)) return at(i).value;
    }
    return {};
}

std::vector<std::string_view> HeaderFields::values(std::string_view name) const {
    FieldId id = boost::beast::http::string_to_field(name);
    std::vector<std::string_view> out;
    for (size_t i = 0; i < entries_.size(); ++i) {
        if (matches(entries_[i], id, name)) out.push_back(at(i).value);
    }
    return out;
}

void HeaderFields::erase(FieldId id) {
    std::erase_if(entries_, [&](const Entry& e) { return e.id == id; });
}

void HeaderFields::erase(std::string_view name) {
    FieldId id = boost::beast::http::string_to_field(name);
    std::erase_if(entries_, [&](const Entry& e) { return matches(e, id, name); });
}

// FNV-1a over the lower-case bytes, so names that differ in case alone meet.
size_t FieldNameSet::Hash::operator()(std::string_view name) const {
    size_t hash = 14695981039346656037ull;
    for (char ch : name) {
        hash ^= static_cast<unsigned char>(ch >= 'A' && ch <= 'Z' ? ch - 'A' + 'a' : ch);
        hash *= 1099511628211ull;
    }
    return hash;
}

bool FieldNameSet::Equal::operator()(std::string_view a, std::string_view b) const {
    return equalsIgnoreCase(a, b);
}

}  // namespace tolvrane::http
