/*
 * Keeps Value's special members out of the header, and turns a scalar into text by visiting the
 * variant.
 */
#include "tolvrane/config/file/value.hpp"

#include <fmt/format.h>

#include <charconv>

namespace tolvrane::configfile {

Value::Value(const Value&) = default;
Value::Value(Value&&) noexcept = default;
Value& Value::operator=(const Value&) = default;
Value& Value::operator=(Value&&) noexcept = default;
Value::~Value() = default;

std::string scalarText(const Value& value) {
    struct Visitor {
        std::string operator()(const Null&) const { return {}; }
        std::string operator()(bool b) const { return b ? "true" : "false"; }
        std::string operator()(int64_t i) const { return fmt::format("{}", i); }
        std::string operator()(double d) const {
            char buffer[400];
            // Fixed notation without a precision writes the shortest digits that read back as the
            // same double, with no exponent: 1e21 gives 1000000000000000000000 and 2.0 gives 2.
            // Finite doubles need fewer than 340 characters this way, so the buffer cannot run
            // out.
            auto result =
                std::to_chars(buffer, buffer + sizeof buffer, d, std::chars_format::fixed);
            return std::string(buffer, result.ptr);
        }
        std::string operator()(const std::string& s) const { return s; }
        std::string operator()(const List&) const { return {}; }
        std::string operator()(const Map&) const { return {}; }
    };
    return std::visit(Visitor{}, value.data);
}

}  // namespace tolvrane::configfile
