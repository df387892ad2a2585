/*
 * Turns HCL text into one tree of maps, lists and scalars in a single forward pass. readHcl makes
 * a parser for one text; parseFile reads the root body, parseBody reads the entries and calls
 * parseValue for what they hold, and parseValue calls parseBody for braces and itself for list
 * elements. They share pos_, which each leaves just behind what it consumed. The first failure
 * ends the read and is handed up unchanged.
 */
#include <fmt/format.h>

#include <charconv>

#include "tolvrane/base/text.hpp"
#include "tolvrane/config/file/readers.hpp"

namespace tolvrane::configfile {

namespace {

// A recursive-descent reader for HCL: attributes (key = value), blocks
// (key ["label" ...] { ... }), objects, lists, texts, heredocs, numbers,
// booleans and the three comment styles. Blocks and objects become maps; a key
// given twice with map values merges the maps, otherwise the last value wins.
class HclParser {
  public:
    explicit HclParser(std::string_view text) : text_(text) {}

    // The root body has no braces, so the end of the text closes it and a '}' is an error. A text
    // of only white space and comments gives an empty map.
    std::expected<Value, std::string> parseFile() {
        Map root;
        if (auto ok = parseBody(root, false, 0); !ok) return std::unexpected(ok.error());
        return Value{std::move(root)};
    }

  private:
    using Status = std::expected<void, std::string>;

    // Counts from the start of the text up to pos_, so that no other method has to track lines.
    // Both numbers start at 1 and the column counts bytes: with pos_ at the 'b' of "a = 1\n  b"
    // the message begins with "At 2:3". Put pos_ on the place to report before calling.
    std::unexpected<std::string> fail(std::string_view what) const {
        size_t line = 1, column = 1;
        for (size_t i = 0; i < pos_ && i < text_.size(); ++i) {
            if (text_[i] == '\n') {
                ++line;
                column = 1;
            } else {
                ++column;
            }
        }
        return std::unexpected(fmt::format("At {}:{}: {}", line, column, what));
    }

    // pos_ can stand one past the end, since parseHeredoc steps over a newline that the last line
    // may lack; hence >= and not ==. peek then gives '\0', which no caller tests for, so callers
    // may compare without checking the end first.
    bool atEnd() const { return pos_ >= text_.size(); }
    char peek() const { return atEnd() ? '\0' : text_[pos_]; }

    // Skips white space and comments; newlines too unless stopAtNewline.
    Status skip(bool stopAtNewline = false) {
        while (!atEnd()) {
            char c = text_[pos_];
            if (c == '\n' && stopAtNewline) return {};
            if (c == ' ' || c == '\t' || c == '\r' || c == '\n') {
                ++pos_;
            } else if (c == '#' ||
                       (c == '/' && pos_ + 1 < text_.size() && text_[pos_ + 1] == '/')) {
                while (!atEnd() && text_[pos_] != '\n') ++pos_;
            } else if (c == '/' && pos_ + 1 < text_.size() && text_[pos_ + 1] == '*') {
                size_t end = text_.find("*/", pos_ + 2);
                if (end == std::string_view::npos) return fail("unterminated comment");
                pos_ = end + 2;
            } else {
                return {};
            }
        }
        return {};
    }

    // Dots and hyphens belong to a word, so cache.directory is one key and -1.5 reaches
    // parseNumberOrWord whole. The cast matters where char is signed: the bytes of multi-byte
    // UTF-8 characters would be negative and fail the comparison.
    static bool isIdentChar(char c) {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
               c == '_' || c == '-' || c == '.' || static_cast<unsigned char>(c) >= 0x80;
    }

    std::expected<std::string, std::string> parseKey() {
        if (peek() == '"') return parseQuoted();
        size_t start = pos_;
        while (!atEnd() && isIdentChar(text_[pos_])) ++pos_;
        if (pos_ == start) return fail(fmt::format("unexpected character '{}'", peek()));
        return std::string(text_.substr(start, pos_ - start));
    }

    std::expected<std::string, std::string> parseQuoted() {
        ++pos_;  // opening quote
        std::string out;
        while (true) {
            if (atEnd() || text_[pos_] == '\n') return fail("unterminated string");
            char c = text_[pos_++];
            if (c == '"') return out;
            if (c != '\\') {
                out.push_back(c);
                continue;
            }
            if (atEnd()) return fail("unterminated string");
            char e = text_[pos_++];
            switch (e) {
                case 'n':
                    out.push_back('\n');
                    break;
                case 't':
                    out.push_back('\t');
                    break;
                case 'r':
                    out.push_back('\r');
                    break;
                case '"':
                    out.push_back('"');
                    break;
                case '\\':
                    out.push_back('\\');
                    break;
                case 'u': {
                    if (pos_ + 4 > text_.size()) return fail("invalid escape");
                    uint32_t cp = 0;
                    auto r = std::from_chars(text_.data() + pos_, text_.data() + pos_ + 4, cp, 16);
                    if (r.ptr != text_.data() + pos_ + 4) return fail("invalid escape");
                    pos_ += 4;
                    appendUtf8(out, cp);
                    break;
                }
                default:
                    return fail(fmt::format("invalid escape '\\{}'", e));
            }
        }
    }

    // Takes whole lines until one equals the marker and puts a newline after each: the lines
    // <<EOT, a, b, EOT give "a\nb\n". Escapes are not decoded here.
    std::expected<std::string, std::string> parseHeredoc() {
        pos_ += 2;  // "<<"
        bool indented = peek() == '-';
        if (indented) ++pos_;
        size_t start = pos_;
        while (!atEnd() && isIdentChar(text_[pos_])) ++pos_;
        std::string_view marker = text_.substr(start, pos_ - start);
        if (marker.empty() || peek() != '\n') return fail("invalid heredoc");
        ++pos_;
        std::string out;
        while (!atEnd()) {
            size_t end = text_.find('\n', pos_);
            if (end == std::string_view::npos) end = text_.size();
            std::string_view line = text_.substr(pos_, end - pos_);
            std::string_view trimmed = line;
            if (indented) {
                while (!trimmed.empty() && (trimmed[0] == ' ' || trimmed[0] == '\t'))
                    trimmed.remove_prefix(1);
            }
            if (trimmed == marker) {
                pos_ = end;
                return out;
            }
            out.append(line);
            out.push_back('\n');
            pos_ = end + 1;
        }
        return fail("unterminated heredoc");
    }

    // Takes the whole run of word characters and demands that the number use it up, so 12ab is an
    // error and not 12 with a rest. '+' is let in for exponents such as 1e+5.
    std::expected<Value, std::string> parseNumberOrWord() {
        size_t start = pos_;
        while (!atEnd() && (isIdentChar(text_[pos_]) || text_[pos_] == '+')) ++pos_;
        std::string_view word = text_.substr(start, pos_ - start);
        if (word == "true") return Value{true};
        if (word == "false") return Value{false};
        if (word.empty()) {
            pos_ = start;
            return fail(fmt::format("unexpected character '{}'", peek()));
        }
        const char* end = word.data() + word.size();
        int64_t integer = 0;
        // Integers are tried first to keep them exact. 9223372036854775807 stays an int64_t;
        // 9223372036854775808 is out of range and becomes a double, as do 1.5 and 1e3.
        auto asInt = std::from_chars(word.data(), end, integer);
        if (asInt.ec == std::errc{} && asInt.ptr == end) return Value{integer};
        double number = 0;
        auto asDouble = std::from_chars(word.data(), end, number);
        if (asDouble.ec == std::errc{} && asDouble.ptr == end) return Value{number};
        // Goes back to the start of the word, so that the error points there and not behind it.
        pos_ = start;
        return fail(fmt::format("unknown token '{}'", word));
    }

    // The first character decides the kind of value. Depth counts calls, not braces: a root
    // attribute's value is read at 1, the body of its object at 2 and a value in that at 3. The
    // limit bounds the recursion and so the stack a file can use.
    std::expected<Value, std::string> parseValue(int depth) {
        if (depth > kMaxDepth) {
            return fail(fmt::format("nesting deeper than {} levels", kMaxDepth));
        }
        char c = peek();
        if (c == '"') {
            auto s = parseQuoted();
            if (!s) return std::unexpected(s.error());
            return Value{std::move(*s)};
        }
        if (c == '<' && pos_ + 1 < text_.size() && text_[pos_ + 1] == '<') {
            auto s = parseHeredoc();
            if (!s) return std::unexpected(s.error());
            return Value{std::move(*s)};
        }
        if (c == '{') {
            ++pos_;
            Map map;
            if (auto ok = parseBody(map, true, depth + 1); !ok) return std::unexpected(ok.error());
            return Value{std::move(map)};
        }
        if (c == '[') {
            ++pos_;
            List list;
            while (true) {
                if (auto ok = skip(); !ok) return std::unexpected(ok.error());
                if (atEnd()) return fail("unterminated list");
                if (peek() == ']') {
                    ++pos_;
                    return Value{std::move(list)};
                }
                auto element = parseValue(depth + 1);
                if (!element) return element;
                list.push_back(std::move(*element));
                if (auto ok = skip(); !ok) return std::unexpected(ok.error());
                // After a comma the loop looks for ']' first, so [1, 2,] is accepted, while [1 2]
                // fails here and [,] fails in parseNumberOrWord.
                if (peek() == ',') {
                    ++pos_;
                } else if (peek() != ']') {
                    return fail("expected ',' or ']' in list");
                }
            }
        }
        return parseNumberOrWord();
    }

    // Merges level by level and in place, so the blocks channel "a" { ... } and channel "b" { ...
    // } both end up under channel. Lists are not joined; the later one replaces the earlier.
    static void assign(Map& map, std::string key, Value value) {
        auto it = map.find(key);
        if (it != map.end() && it->second.map() && value.map()) {
            auto& target = std::get<Map>(it->second.data);
            for (auto& [k, v] : std::get<Map>(value.data)) assign(target, k, std::move(v));
            return;
        }
        map[std::move(key)] = std::move(value);
    }

    Status parseBody(Map& map, bool braced, int depth) {
        if (depth > kMaxDepth) return fail(fmt::format("nesting deeper than {} levels", kMaxDepth));
        while (true) {
            if (auto ok = skip(); !ok) return ok;
            if (atEnd()) {
                if (braced) return fail("unterminated object");
                return {};
            }
            if (peek() == '}') {
                if (!braced) return fail("unexpected '}'");
                ++pos_;
                return {};
            }
            auto key = parseKey();
            if (!key) return std::unexpected(key.error());
            // A newline ends the search for labels, '=' or '{', and later for the value, so these
            // have to follow on the same line.
            if (auto ok = skip(true); !ok) return ok;
            std::vector<std::string> labels;
            while (peek() == '"') {
                auto label = parseQuoted();
                if (!label) return std::unexpected(label.error());
                labels.push_back(std::move(*label));
                if (auto ok = skip(true); !ok) return ok;
            }
            Value value;
            if (labels.empty() && (peek() == '=' || peek() == ':')) {
                ++pos_;
                if (auto ok = skip(true); !ok) return ok;
                auto parsed = parseValue(depth + 1);
                if (!parsed) return std::unexpected(parsed.error());
                value = std::move(*parsed);
            } else if (peek() == '{') {
                // Labels count towards the depth though reading them does not recurse: each
                // becomes a map around the body, and assign recurses through such maps when it
                // merges.
                auto parsed = parseValue(depth + 1 + static_cast<int>(labels.size()));
                if (!parsed) return std::unexpected(parsed.error());
                value = std::move(*parsed);
                // Wraps from the last label to the first: a "b" "c" { x = 1 } becomes {c: {x: 1}},
                // then {b: {c: {x: 1}}}, which assign puts under a.
                for (auto label = labels.rbegin(); label != labels.rend(); ++label) {
                    Map wrapper;
                    wrapper[*label] = std::move(value);
                    value = Value{std::move(wrapper)};
                }
            } else {
                return fail(fmt::format("expected '=' or '{{' after key \"{}\"", *key));
            }
            assign(map, std::move(*key), std::move(value));
            if (auto ok = skip(true); !ok) return ok;
            // The comma is optional but has to stand on the entry's line; on the next one parseKey
            // would refuse it.
            if (peek() == ',') ++pos_;
        }
    }

    std::string_view text_;
    size_t pos_ = 0;
};

}  // namespace

std::expected<Value, std::string> readHcl(std::string_view text) {
    return HclParser(text).parseFile();
}

}  // namespace tolvrane::configfile
