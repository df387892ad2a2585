#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tolvrane {

// The text in double quotes with special characters escaped (the "%q" form of log lines).
std::string quoteText(std::string_view text);

std::string toLowerAscii(std::string_view text);
bool equalsIgnoreCase(std::string_view a, std::string_view b);
std::string_view trimSpaces(std::string_view text);
std::vector<std::string_view> splitOn(std::string_view text, char separator);

// The pieces of a text between separators, as splitOn gives them, one at a
// time and without a container:
//     for (Parts parts(text, ','); auto part = parts.next();) ...
class Parts {
  public:
    Parts(std::string_view text, char separator) : rest_(text), separator_(separator) {}
    std::optional<std::string_view> next() {
        if (done_) return std::nullopt;
        const size_t end = rest_.find(separator_);
        const std::string_view part = rest_.substr(0, end);
        if (end == std::string_view::npos) {
            done_ = true;
        } else {
            rest_.remove_prefix(end + 1);
        }
        return part;
    }

  private:
    std::string_view rest_;
    char separator_;
    bool done_ = false;
};

// Appends the UTF-8 encoding of a code point.
void appendUtf8(std::string& out, uint32_t codePoint);

// The value of a hexadecimal digit, -1 for any other character.
int hexDigitValue(char c);

// Decodes %XX escapes (and '+' as a space in query texts); none when an escape is malformed.
std::optional<std::string> percentDecode(std::string_view text, bool plusIsSpace);

// Length of the valid UTF-8 sequence at the start of the text, 0 when it is invalid.
size_t utf8SequenceLength(std::string_view text);

// Percent-encodes every byte but the unreserved characters and those also kept;
// a space becomes "+" when asked (query texts).
std::string percentEncode(std::string_view text, std::string_view alsoKept, bool spaceAsPlus);

// Percent-encodes a query value: unreserved characters stay, space becomes "+".
std::string queryEscape(std::string_view text);

// Replaces every occurrence of what in the text, left to right, not within a replacement.
void replaceAll(std::string& text, std::string_view what, std::string_view with);

// The text with every URL in it cut to its scheme and host ("https://hooks.example:8443"):
// no user information, path, query or fragment, which may hold secrets.
std::string urlsByHost(std::string_view text);
// One URL as a log line or a page may show it: by its scheme and host, and
// nothing of one that has none (a relative one, which may be all secret).
std::string shownUrl(std::string_view url);

}  // namespace tolvrane
