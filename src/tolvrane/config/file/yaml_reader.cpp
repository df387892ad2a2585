/*
 * Loads YAML with yaml-cpp and copies its nodes into the neutral value tree. readYaml settles what
 * the root may be, fromNode walks maps and sequences while counting the depth, and fromScalar
 * picks the type of each scalar. An error at any level ends the whole read and is passed up
 * unchanged.
 */
#include <yaml-cpp/yaml.h>

#include <charconv>

#include "tolvrane/config/file/readers.hpp"

namespace tolvrane::configfile {

namespace {

// Plain scalars take the type YAML 1.1 gives them; quoted ones stay texts.
Value fromScalar(const YAML::Node& node) {
    const std::string& text = node.Scalar();
    // yaml-cpp tags quoted scalars "!", so this test comes first: a quoted "" or "12" stays a text
    // instead of becoming null or an integer.
    if (node.Tag() == "!") return Value{text};
    if (text.empty() || text == "~" || text == "null" || text == "Null" || text == "NULL") {
        return Value{Null{}};
    }
    if (text == "true" || text == "True" || text == "TRUE") return Value{true};
    if (text == "false" || text == "False" || text == "FALSE") return Value{false};
    int64_t integer = 0;
    const char* end = text.data() + text.size();
    // from_chars refuses a leading plus, so it is skipped: "+5" reads as 5.
    const char* begin = text.data() + (text[0] == '+' ? 1 : 0);
    auto parsedInt = std::from_chars(begin, end, integer);
    // An integer beyond int64_t, such as 9223372036854775808, fails here and is read as a double
    // below.
    if (parsedInt.ec == std::errc{} && parsedInt.ptr == end) return Value{integer};
    double number = 0;
    auto parsedDouble = std::from_chars(begin, end, number);
    // from_chars also accepts "inf" and "nan"; asking for a digit and numeric characters only
    // keeps those as texts.
    bool looksNumeric = text.find_first_of("0123456789") != std::string::npos &&
                        text.find_first_not_of("+-0123456789.eE") == std::string::npos;
    if (looksNumeric && parsedDouble.ec == std::errc{} && parsedDouble.ptr == end) {
        return Value{number};
    }
    return Value{text};
}

std::expected<Value, std::string> fromNode(const YAML::Node& node, int depth) {
    // The root is depth 0, so a node at depth 256 is still read and one at 257 is refused.
    if (depth > kMaxDepth) {
        return std::unexpected("nesting deeper than " + std::to_string(kMaxDepth) + " levels");
    }
    switch (node.Type()) {
        case YAML::NodeType::Map: {
            Map map;
            for (const auto& entry : node) {
                // Keys are texts: a scalar key reads as written, other keys as empty.
                std::string key = entry.first.IsScalar() ? entry.first.Scalar() : std::string{};
                auto value = fromNode(entry.second, depth + 1);
                if (!value) return value;
                // When keys repeat, the last entry wins; this includes non-scalar keys, which
                // share the empty key.
                map[key] = std::move(*value);
            }
            return Value{std::move(map)};
        }
        case YAML::NodeType::Sequence: {
            List list;
            for (const auto& element : node) {
                auto value = fromNode(element, depth + 1);
                if (!value) return value;
                list.push_back(std::move(*value));
            }
            return Value{std::move(list)};
        }
        case YAML::NodeType::Scalar:
            return fromScalar(node);
        default:
            return Value{Null{}};
    }
}

}  // namespace

std::expected<Value, std::string> readYaml(std::string_view text) {
    try {
        YAML::Node root = YAML::Load(std::string(text));
        // An empty document loads as null and reads as an empty map, while a list or a lone text
        // is refused.
        if (root.IsNull()) return Value{Map{}};
        if (!root.IsMap()) return std::unexpected("the document is not a map");
        return fromNode(root, 0);
    } catch (const YAML::Exception& e) {
        return std::unexpected(std::string(e.what()));
    }
}

}  // namespace tolvrane::configfile
