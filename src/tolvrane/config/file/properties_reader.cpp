/*
 * Reads key and value lines into a flat map in which every value is text. logicalLines first joins
 * continued lines, then readProperties splits each at its separator and unescape decodes both
 * halves. A dotted key such as cache.directory stays one literal key, which the lookup finds as
 * its longest prefix. When a key is repeated, the last line wins.
 */
#include <fmt/format.h>

#include "tolvrane/base/text.hpp"
#include "tolvrane/config/file/readers.hpp"

namespace tolvrane::configfile {

namespace {

// Joins continued lines (a line ending in an odd number of backslashes goes on
// with the next line, whose leading white space is dropped).
std::vector<std::string> logicalLines(std::string_view text) {
    std::vector<std::string> lines;
    std::string current;
    bool continuing = false;
    size_t pos = 0;
    // The <= lets an empty text, or one that ends in a newline, yield a last empty line, which
    // readProperties skips.
    while (pos <= text.size()) {
        size_t end = text.find_first_of("\r\n", pos);
        if (end == std::string_view::npos) end = text.size();
        std::string_view line = text.substr(pos, end - pos);
        if (continuing) {
            while (!line.empty() && (line[0] == ' ' || line[0] == '\t' || line[0] == '\f')) {
                line.remove_prefix(1);
            }
        }
        // Backslashes escape each other in pairs: a value ending in two is complete, while one or
        // three leave a last one that joins the next line. With "a = 1,\" and then "   2" the
        // result is "a = 1,2".
        size_t backslashes = 0;
        while (backslashes < line.size() && line[line.size() - 1 - backslashes] == '\\') {
            ++backslashes;
        }
        // A comment never continues, even if it ends in a backslash, or it would swallow the
        // setting below it. Behind a continued line, a leading '#' is part of the value.
        bool isComment = !continuing && [&] {
            std::string_view t = line;
            while (!t.empty() && (t[0] == ' ' || t[0] == '\t' || t[0] == '\f')) t.remove_prefix(1);
            return !t.empty() && (t[0] == '#' || t[0] == '!');
        }();
        if (!isComment && backslashes % 2 == 1) {
            current.append(line.substr(0, line.size() - 1));
            continuing = true;
        } else {
            current.append(line);
            lines.push_back(std::move(current));
            current.clear();
            continuing = false;
        }
        if (end == text.size()) break;
        pos = end + 1;
        // "\r\n" is one line end; a lone '\r' ends a line as well.
        if (text[end] == '\r' && pos < text.size() && text[pos] == '\n') ++pos;
    }
    // Keeps a last line whose continuation never came because the text ended.
    if (!current.empty()) lines.push_back(std::move(current));
    return lines;
}

std::expected<std::string, std::string> unescape(std::string_view text, size_t lineNumber) {
    std::string out;
    for (size_t i = 0; i < text.size(); ++i) {
        // A backslash with nothing behind it is kept as it is.
        if (text[i] != '\\' || i + 1 == text.size()) {
            out.push_back(text[i]);
            continue;
        }
        char c = text[++i];
        switch (c) {
            case 't':
                out.push_back('\t');
                break;
            case 'n':
                out.push_back('\n');
                break;
            case 'r':
                out.push_back('\r');
                break;
            case 'f':
                out.push_back('\f');
                break;
            case 'u': {
                if (i + 4 >= text.size()) {
                    return std::unexpected(
                        fmt::format("invalid unicode escape on line {}", lineNumber));
                }
                uint32_t cp = 0;
                for (size_t k = 1; k <= 4; ++k) {
                    int digit = hexDigitValue(text[i + k]);
                    if (digit < 0) {
                        return std::unexpected(
                            fmt::format("invalid unicode escape on line {}", lineNumber));
                    }
                    cp = (cp << 4) | static_cast<uint32_t>(digit);
                }
                appendUtf8(out, cp);
                i += 4;
                break;
            }
            // Any other character stands for itself without its backslash, which is how "\:", "\="
            // and "\\" are written.
            default:
                out.push_back(c);
        }
    }
    return out;
}

}  // namespace

std::expected<Value, std::string> readProperties(std::string_view text) {
    Map map;
    size_t lineNumber = 0;
    for (const std::string& raw : logicalLines(text)) {
        ++lineNumber;
        std::string_view line = raw;
        while (!line.empty() && (line[0] == ' ' || line[0] == '\t' || line[0] == '\f')) {
            line.remove_prefix(1);
        }
        if (line.empty() || line[0] == '#' || line[0] == '!') continue;
        // The key ends at the first unescaped '=', ':' or white space.
        size_t keyEnd = 0;
        // Splitting comes before unescaping, so that an escaped separator still counts as part of
        // the key: a\:b = c gives the key "a:b" and the value "c".
        while (keyEnd < line.size()) {
            char c = line[keyEnd];
            if (c == '\\') {
                keyEnd += 2;
                continue;
            }
            if (c == '=' || c == ':' || c == ' ' || c == '\t' || c == '\f') break;
            ++keyEnd;
        }
        // A backslash at the very end makes the step of two overshoot the line.
        keyEnd = std::min(keyEnd, line.size());
        std::string_view keyText = line.substr(0, keyEnd);
        std::string_view rest = line.substr(keyEnd);
        while (!rest.empty() && (rest[0] == ' ' || rest[0] == '\t' || rest[0] == '\f'))
            rest.remove_prefix(1);
        // Only one separator is dropped, so "a == b" gives the value "= b". White space alone
        // separates too: "a b" gives "b", and a bare "a" gives an empty text.
        if (!rest.empty() && (rest[0] == '=' || rest[0] == ':')) rest.remove_prefix(1);
        while (!rest.empty() && (rest[0] == ' ' || rest[0] == '\t' || rest[0] == '\f'))
            rest.remove_prefix(1);
        auto key = unescape(keyText, lineNumber);
        if (!key) return std::unexpected(key.error());
        auto value = unescape(rest, lineNumber);
        if (!value) return std::unexpected(value.error());
        map[*key] = Value{std::move(*value)};
    }
    return Value{std::move(map)};
}

}  // namespace tolvrane::configfile
