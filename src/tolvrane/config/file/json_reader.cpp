/*
 * Turns JSON text into the same kind of tree as the other readers and accepts only an object at
 * the root. The parser reports events to a TreeBuilder, which keeps the open containers on stack_
 * and the pending key of each in keys_; a closed container is put into its parent. A handler that
 * returns false stops the parse, and the message it stored becomes the result.
 */
#include <nlohmann/json.hpp>

#include "tolvrane/config/file/readers.hpp"

namespace tolvrane::configfile {

namespace {

// Builds the tree straight from parser events, with an explicit stack and a depth
// limit, so deep documents neither recurse nor build an intermediate tree.
class TreeBuilder : public nlohmann::json_sax<nlohmann::json> {
  public:
    bool null() override { return put(Value{Null{}}); }
    bool boolean(bool b) override { return put(Value{b}); }
    bool number_integer(number_integer_t n) override { return put(Value{static_cast<int64_t>(n)}); }
    // The tree holds signed integers, so a larger value becomes a double: 9223372036854775808 is
    // one above INT64_MAX and may lose precision from there on.
    bool number_unsigned(number_unsigned_t n) override {
        if (n > static_cast<number_unsigned_t>(INT64_MAX))
            return put(Value{static_cast<double>(n)});
        return put(Value{static_cast<int64_t>(n)});
    }
    bool number_float(number_float_t d, const string_t&) override { return put(Value{d}); }
    bool string(string_t& s) override { return put(Value{std::move(s)}); }
    bool binary(binary_t&) override { return fail("binary values are not supported"); }
    bool start_object(std::size_t) override { return open(Value{Map{}}); }
    bool key(string_t& k) override {
        keys_.back() = std::move(k);
        return true;
    }
    bool end_object() override { return close(); }
    bool start_array(std::size_t) override { return open(Value{List{}}); }
    bool end_array() override { return close(); }
    bool parse_error(std::size_t, const std::string&,
                     const nlohmann::detail::exception& e) override {
        return fail(e.what());
    }

    // Moves the tree out, so call it once, after the parse.
    std::expected<Value, std::string> result() {
        if (!error_.empty()) return std::unexpected(error_);
        return std::move(root_);
    }

  private:
    bool fail(std::string message) {
        if (error_.empty()) error_ = std::move(message);
        return false;
    }
    // Without an open container the value is the root. In an object it goes under the pending key,
    // where a repeated key replaces the earlier value.
    bool put(Value v) {
        if (stack_.empty()) {
            root_ = std::move(v);
            return true;
        }
        Value& top = stack_.back();
        if (auto* m = std::get_if<Map>(&top.data)) {
            (*m)[keys_.back()] = std::move(v);
        } else {
            std::get<List>(top.data).push_back(std::move(v));
        }
        return true;
    }
    bool open(Value v) {
        if (static_cast<int>(stack_.size()) >= kMaxDepth) {
            return fail("nesting deeper than " + std::to_string(kMaxDepth) + " levels");
        }
        stack_.push_back(std::move(v));
        // Lists get a slot too, though they never use it, so that both stacks pop together.
        keys_.emplace_back();
        return true;
    }
    // Both pops come before put: closing the inner object of {"a": {"b": 1}} must find the outer
    // map and its key "a" on top.
    bool close() {
        Value done = std::move(stack_.back());
        stack_.pop_back();
        keys_.pop_back();
        return put(std::move(done));
    }

    std::vector<Value> stack_;
    std::vector<std::string> keys_;
    Value root_;
    std::string error_;
};

}  // namespace

std::expected<Value, std::string> readJson(std::string_view text) {
    TreeBuilder builder;
    // The flags demand that the text end after the document and refuse comments. The returned bool
    // is not needed, as a failure is kept in the builder.
    nlohmann::json::sax_parse(text.begin(), text.end(), &builder,
                              nlohmann::json::input_format_t::json, true, false);
    auto result = builder.result();
    if (!result) return result;
    if (!result->map()) return std::unexpected("the document is not an object");
    return result;
}

}  // namespace tolvrane::configfile
