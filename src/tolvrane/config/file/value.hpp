#pragma once

#include <concepts>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

namespace tolvrane::configfile {

struct Value;
using List = std::vector<Value>;
using Map = std::map<std::string, Value>;

struct Null {
    bool operator==(const Null&) const = default;
};

// The neutral tree every configuration format is read into.
struct Value {
    using Data = std::variant<Null, bool, int64_t, double, std::string, List, Map>;
    Data data;

    Value() = default;
    // Every alternative converts, as into the variant itself.
    template <typename T>
    requires(!std::same_as<std::remove_cvref_t<T>, Value> && std::constructible_from<Data, T&&>)
        Value(T&& alternative)  // NOLINT(bugprone-forwarding-reference-overload): never a Value
        : data(std::forward<T>(alternative)) {}
    // Out of line: inlined into the readers, the variant's destructor makes
    // GCC 12 report members read uninitialized that are never read.
    Value(const Value&);
    Value(Value&&) noexcept;
    Value& operator=(const Value&);
    Value& operator=(Value&&) noexcept;
    ~Value();

    bool isNull() const { return std::holds_alternative<Null>(data); }
    const Map* map() const { return std::get_if<Map>(&data); }
    const List* list() const { return std::get_if<List>(&data); }
    const std::string* string() const { return std::get_if<std::string>(&data); }
    const bool* boolean() const { return std::get_if<bool>(&data); }
    bool isScalar() const { return !map() && !list() && !isNull(); }
    bool operator==(const Value&) const = default;
};

// The scalar as text: texts as they are, numbers in plain decimal, booleans
// "true"/"false"; maps, lists and null as the empty text.
std::string scalarText(const Value& value);

// Nesting deeper than this is refused by every reader, so hostile files
// cannot exhaust the stack.
inline constexpr int kMaxDepth = 256;

}  // namespace tolvrane::configfile
