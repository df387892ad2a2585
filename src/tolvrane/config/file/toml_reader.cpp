/*
 * Parses TOML with toml++ and copies the result into the neutral value tree. readToml hands the
 * root table to fromTable, which calls fromNode for each entry, and the two recurse into one
 * another down to the scalars. A parse error comes back as a message with its position, not as an
 * exception.
 */
#include <toml++/toml.h>

#include <sstream>

#include "tolvrane/config/file/readers.hpp"

namespace tolvrane::configfile {

namespace {

Value fromNode(const toml::node& node);

Value fromTable(const toml::table& table) {
    Map map;
    // Keys keep their case, but the sorted map drops the file's order.
    for (const auto& [key, node] : table) map[std::string(key.str())] = fromNode(node);
    return Value{std::move(map)};
}

Value fromNode(const toml::node& node) {
    // Each as_ call gives null unless the node has that type, so the first match decides.
    if (const auto* table = node.as_table()) return fromTable(*table);
    if (const auto* array = node.as_array()) {
        List list;
        for (const auto& element : *array) list.push_back(fromNode(element));
        return Value{std::move(list)};
    }
    if (const auto* s = node.as_string()) return Value{s->get()};
    if (const auto* i = node.as_integer()) return Value{static_cast<int64_t>(i->get())};
    if (const auto* d = node.as_floating_point()) return Value{d->get()};
    if (const auto* b = node.as_boolean()) return Value{b->get()};
    // Dates and times read as their TOML text.
    std::ostringstream text;
    if (const auto* date = node.as_date()) text << *date;
    if (const auto* time = node.as_time()) text << *time;
    if (const auto* dateTime = node.as_date_time()) text << *dateTime;
    return Value{text.str()};
}

}  // namespace

std::expected<Value, std::string> readToml(std::string_view text) {
    try {
        toml::table table = toml::parse(text);
        return fromTable(table);
    } catch (const toml::parse_error& e) {
        std::ostringstream message;
        message << e.description() << " (at line " << e.source().begin.line << ", column "
                << e.source().begin.column << ")";
        return std::unexpected(message.str());
    }
}

}  // namespace tolvrane::configfile
