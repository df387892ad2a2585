#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace tolvrane {

// Builds a compact JSON document with the escaping rules of this system's
// documents: no white space, <, > and & escaped, U+2028/U+2029 escaped,
// invalid UTF-8 replaced by \ufffd. The caller writes members in the order
// the document defines.
class JsonWriter {
  public:
    JsonWriter& beginObject();
    JsonWriter& endObject();
    JsonWriter& beginArray();
    JsonWriter& endArray();
    JsonWriter& key(std::string_view name);
    JsonWriter& string(std::string_view value);
    JsonWriter& integer(int64_t value);
    JsonWriter& boolean(bool value);
    // A number with at most three decimals (durations in seconds).
    JsonWriter& decimal(double value);
    JsonWriter& null();

    const std::string& text() const { return out_; }
    std::string take() { return std::move(out_); }

  private:
    void separate();

    std::string out_;
    bool needComma_ = false;
};

// The JSON string literal of the text, with the quotes.
std::string jsonQuote(std::string_view text);

}  // namespace tolvrane
