/*
 * Helpers for text that is logged, compared or put into URLs: quoting, ASCII case, splitting,
 * UTF-8, percent coding and cutting URLs down to their hosts. They work on bytes and keep no state
 * between calls. quoteText relies on utf8SequenceLength to tell characters from stray bytes,
 * queryEscape is percentEncode with fixed choices, and shownUrl hands absolute URLs to urlsByHost.
 */
#include "tolvrane/base/text.hpp"

#include <fmt/format.h>

#include <cctype>

namespace tolvrane {

std::string quoteText(std::string_view text) {
    std::string out = "\"";
    size_t i = 0;
    while (i < text.size()) {
        auto c = static_cast<unsigned char>(text[i]);
        // Well-formed UTF-8 is copied as it stands. A byte that starts no valid sequence is
        // escaped alone and the scan resumes at the next one, so a single bad byte does not spoil
        // the characters after it.
        if (c >= 0x80) {
            size_t n = utf8SequenceLength(text.substr(i));
            if (n == 0) {
                out += fmt::format("\\x{:02x}", c);
                ++i;
            } else {
                out.append(text.substr(i, n));
                i += n;
            }
            continue;
        }
        switch (c) {
            case '\a':
                out += "\\a";
                break;
            case '\b':
                out += "\\b";
                break;
            case '\f':
                out += "\\f";
                break;
            case '\n':
                out += "\\n";
                break;
            case '\r':
                out += "\\r";
                break;
            case '\t':
                out += "\\t";
                break;
            case '\v':
                out += "\\v";
                break;
            case '"':
                out += "\\\"";
                break;
            case '\\':
                out += "\\\\";
                break;
            default:
                // Control characters without a short escape go out in hex: the escape character
                // 0x1b becomes \x1b.
                if (c < 0x20 || c == 0x7f) {
                    out += fmt::format("\\x{:02x}", c);
                } else {
                    out.push_back(static_cast<char>(c));
                }
        }
        ++i;
    }
    out += '"';
    return out;
}

// Changes A to Z only, whatever the locale; bytes of UTF-8 sequences pass unchanged.
std::string toLowerAscii(std::string_view text) {
    std::string out(text);
    for (char& c : out) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    return out;
}

// Folds the same letters as toLowerAscii, but byte by byte, without making copies.
bool equalsIgnoreCase(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i) {
        char x = a[i], y = b[i];
        if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
        if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
        if (x != y) return false;
    }
    return true;
}

std::string_view trimSpaces(std::string_view text) {
    while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
    while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
    return text;
}

std::vector<std::string_view> splitOn(std::string_view text, char separator) {
    std::vector<std::string_view> parts;
    for (Parts each(text, separator); auto part = each.next();) parts.push_back(*part);
    return parts;
}

// The lead byte tells the length and each later byte carries six bits: 0xe9 gives c3 a9, and
// 0x20ac gives e2 82 ac. The value is not checked, so the caller must keep it to 0x10ffff at most
// and outside the surrogates.
void appendUtf8(std::string& out, uint32_t cp) {
    if (cp < 0x80) {
        out.push_back(static_cast<char>(cp));
    } else if (cp < 0x800) {
        out.push_back(static_cast<char>(0xc0 | (cp >> 6)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3f)));
    } else if (cp < 0x10000) {
        out.push_back(static_cast<char>(0xe0 | (cp >> 12)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3f)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3f)));
    } else {
        out.push_back(static_cast<char>(0xf0 | (cp >> 18)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3f)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3f)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3f)));
    }
}

int hexDigitValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// Gives nothing at all when any escape is malformed, rather than a partly decoded text. The result
// is raw bytes and may hold a NUL or invalid UTF-8.
std::optional<std::string> percentDecode(std::string_view text, bool plusIsSpace) {
    std::string out;
    out.reserve(text.size());
    for (size_t i = 0; i < text.size(); ++i) {
        char c = text[i];
        if (c == '+' && plusIsSpace) {
            out.push_back(' ');
        } else if (c == '%') {
            // Both digits must be there: "%41" has size 3 and passes at i = 0, while "%4" fails.
            if (i + 2 >= text.size()) return std::nullopt;
            int hi = hexDigitValue(text[i + 1]), lo = hexDigitValue(text[i + 2]);
            if (hi < 0 || lo < 0) return std::nullopt;
            out.push_back(static_cast<char>(hi * 16 + lo));
            i += 2;
        } else {
            out.push_back(c);
        }
    }
    return out;
}

// Returns 0 for an empty text, a stray or invalid byte and a sequence cut off by the end of the
// text. Only the first sequence is looked at.
size_t utf8SequenceLength(std::string_view text) {
    if (text.empty()) return 0;
    auto b0 = static_cast<unsigned char>(text[0]);
    if (b0 < 0x80) return 1;
    size_t n;
    // The second byte's range narrows after some lead bytes. After e0 and f0 the raised lower
    // bound refuses overlong forms; after f4 the upper one stops at 0x10ffff. Lead bytes c0 and c1
    // could only begin overlong forms, so they are refused outright.
    unsigned char lo = 0x80, hi = 0xbf;
    if (b0 >= 0xc2 && b0 <= 0xdf) {
        n = 2;
    } else if (b0 >= 0xe0 && b0 <= 0xef) {
        n = 3;
        if (b0 == 0xe0) lo = 0xa0;
        if (b0 == 0xed) hi = 0x9f;  // no surrogates
    } else if (b0 >= 0xf0 && b0 <= 0xf4) {
        n = 4;
        if (b0 == 0xf0) lo = 0x90;
        if (b0 == 0xf4) hi = 0x8f;
    } else {
        return 0;
    }
    if (text.size() < n) return 0;
    auto b1 = static_cast<unsigned char>(text[1]);
    if (b1 < lo || b1 > hi) return 0;
    for (size_t i = 2; i < n; ++i) {
        auto b = static_cast<unsigned char>(text[i]);
        if (b < 0x80 || b > 0xbf) return 0;
    }
    return n;
}

// Letters, digits, "-", "_", "." and "~" stay, as do the bytes in alsoKept, which is tested before
// the rule for spaces. Everything else is encoded byte by byte, so a two-byte character becomes
// two escapes.
std::string percentEncode(std::string_view text, std::string_view alsoKept, bool spaceAsPlus) {
    static constexpr char kHex[] = "0123456789ABCDEF";
    std::string out;
    for (char ch : text) {
        auto c = static_cast<unsigned char>(ch);
        if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
            c == '-' || c == '_' || c == '.' || c == '~' ||
            alsoKept.find(ch) != std::string_view::npos) {
            out.push_back(ch);
        } else if (c == ' ' && spaceAsPlus) {
            out.push_back('+');
        } else {
            out.push_back('%');
            out.push_back(kHex[c >> 4]);
            out.push_back(kHex[c & 0xf]);
        }
    }
    return out;
}

// A literal plus becomes %2B, which keeps it apart from a space: "a b+c" gives "a+b%2Bc", and
// percentDecode with plusIsSpace restores it.
std::string queryEscape(std::string_view text) { return percentEncode(text, "", true); }

// The search resumes after the inserted text, so replacing "a" by "aa" ends. An empty pattern
// would be found at every position, hence the early return. Neither view may point into the text
// being changed.
void replaceAll(std::string& text, std::string_view what, std::string_view with) {
    if (what.empty()) return;
    for (size_t at = 0; (at = text.find(what, at)) != std::string::npos; at += with.size())
        text.replace(at, what.size(), with);
}

std::string urlsByHost(std::string_view text) {
    auto isSchemeChar = [](char c) {
        // The cast matters: isalnum is undefined for negative values, which a plain char may have.
        return std::isalnum(static_cast<unsigned char>(c)) || c == '+' || c == '-' || c == '.';
    };
    // A URL ends at white space or at a quote, as log and error texts write it.
    auto endsUrl = [](char c) {
        return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '"' || c == '\'' ||
               c == '<' || c == '>';
    };
    std::string out;
    size_t pos = 0;
    while (pos < text.size()) {
        size_t separator = text.find("://", pos);
        if (separator == std::string_view::npos) break;
        // Walks back from "://" over the scheme, but not past pos, since what lies before it is
        // already in the output.
        size_t scheme = separator;
        while (scheme > pos && isSchemeChar(text[scheme - 1])) --scheme;
        size_t authority = separator + 3;
        size_t end = authority;
        while (end < text.size() && !endsUrl(text[end])) ++end;
        if (scheme == separator) {  // no scheme before "://": not a URL
            out.append(text.substr(pos, authority - pos));
            pos = authority;
            continue;
        }
        std::string_view rest = text.substr(authority, end - authority);
        std::string_view host = rest.substr(0, rest.find_first_of("/?#"));
        // The last "@" ends the user info, so one inside a password does not pass for the start of
        // the host.
        if (size_t at = host.rfind('@'); at != std::string_view::npos) host.remove_prefix(at + 1);
        out.append(text.substr(pos, authority - pos));
        out.append(host);
        // Going on from the URL's end is what drops its path and query; the quote or space that
        // ended it is copied with the next piece.
        pos = end;
    }
    out.append(text.substr(pos));
    return out;
}

// Text without "://" is replaced by a fixed phrase, because urlsByHost would pass it through
// unchanged.
std::string shownUrl(std::string_view url) {
    if (url.find("://") == std::string_view::npos) return "(not an absolute URL)";
    return urlsByHost(url);
}

}  // namespace tolvrane
