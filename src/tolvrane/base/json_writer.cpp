/*
 * Writes JSON in one pass by appending to a string. Keys, values and opening brackets first call
 * separate, which adds a comma when needComma_ says that a finished value stands before them.
 * Opening a container or writing a key clears that flag, and finishing a value sets it. Nesting is
 * not tracked, so the caller must pair each begin with its end and write a key before each value
 * of an object.
 */
#include "tolvrane/base/json_writer.hpp"

#include <fmt/format.h>

#include <cmath>

#include "tolvrane/base/text.hpp"

namespace tolvrane {

std::string jsonQuote(std::string_view text) {
    static constexpr char kHex[] = "0123456789abcdef";
    std::string out;
    out.reserve(text.size() + 2);
    out.push_back('"');
    size_t i = 0;
    while (i < text.size()) {
        auto c = static_cast<unsigned char>(text[i]);
        if (c < 0x80) {
            switch (c) {
                case '"':
                    out += "\\\"";
                    break;
                case '\\':
                    out += "\\\\";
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
                case '<':
                case '>':
                case '&':
                    out += "\\u00";
                    out.push_back(kHex[c >> 4]);
                    out.push_back(kHex[c & 0xf]);
                    break;
                default:
                    if (c < 0x20) {
                        out += "\\u00";
                        out.push_back(kHex[c >> 4]);
                        out.push_back(kHex[c & 0xf]);
                    } else {
                        out.push_back(static_cast<char>(c));
                    }
            }
            ++i;
            continue;
        }
        size_t n = utf8SequenceLength(text.substr(i));
        // Only the one bad byte is skipped, so a valid sequence right after it is still kept, and
        // each bad byte gets its own replacement.
        if (n == 0) {
            out += "\\ufffd";
            ++i;
            continue;
        }
        std::string_view sequence = text.substr(i, n);
        // U+2028 and U+2029 in UTF-8: valid in JSON, but line ends in older JavaScript, where they
        // would break a string literal.
        if (sequence == "\xe2\x80\xa8") {
            out += "\\u2028";
        } else if (sequence == "\xe2\x80\xa9") {
            out += "\\u2029";
        } else {
            out.append(sequence);
        }
        i += n;
    }
    out.push_back('"');
    return out;
}

void JsonWriter::separate() {
    if (needComma_) out_.push_back(',');
}

JsonWriter& JsonWriter::beginObject() {
    separate();
    out_.push_back('{');
    needComma_ = false;
    return *this;
}

JsonWriter& JsonWriter::endObject() {
    // Closing calls no separate, so neither an empty object nor the last member leaves a stray
    // comma. The closed object is itself a finished value, hence the flag.
    out_.push_back('}');
    needComma_ = true;
    return *this;
}

JsonWriter& JsonWriter::beginArray() {
    separate();
    out_.push_back('[');
    needComma_ = false;
    return *this;
}

JsonWriter& JsonWriter::endArray() {
    out_.push_back(']');
    needComma_ = true;
    return *this;
}

JsonWriter& JsonWriter::key(std::string_view name) {
    separate();
    out_ += jsonQuote(name);
    out_.push_back(':');
    // The value after the colon must not get a comma; in {"a":1,"b":2} the comma comes from the
    // second call of key.
    needComma_ = false;
    return *this;
}

JsonWriter& JsonWriter::string(std::string_view value) {
    separate();
    out_ += jsonQuote(value);
    needComma_ = true;
    return *this;
}

JsonWriter& JsonWriter::integer(int64_t value) {
    separate();
    out_ += fmt::format("{}", value);
    needComma_ = true;
    return *this;
}

JsonWriter& JsonWriter::boolean(bool value) {
    separate();
    out_ += value ? "true" : "false";
    needComma_ = true;
    return *this;
}

// A finite value gets exactly three decimals, rounded, so 1.5 is written as 1.500.
JsonWriter& JsonWriter::decimal(double value) {
    separate();
    // JSON has no NaN or infinity.
    out_ += std::isfinite(value) ? fmt::format("{:.3f}", value) : "null";
    needComma_ = true;
    return *this;
}

JsonWriter& JsonWriter::null() {
    separate();
    out_ += "null";
    needComma_ = true;
    return *this;
}

}  // namespace tolvrane
