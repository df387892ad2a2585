/*
 * Works out which trailer names may be announced and writes the chunk that ends a chunked body.
 * The filtered name list links the two: a received trailer goes out only if its name is in the
 * list handed in.
 */
#include "tolvrane/http/upstream/trailers.hpp"

#include <algorithm>

#include "tolvrane/base/text.hpp"
#include "tolvrane/http/upstream/rewrite.hpp"

namespace tolvrane::http {

std::vector<std::string> announcedTrailers(const HeaderFields& fields) {
    static constexpr std::string_view kNeverTrailers[] = {
        "Content-Length", "Transfer-Encoding", "Trailer", "Host",
        "Connection",     "Keep-Alive",        "Te",      "Upgrade"};
    std::vector<std::string> names;
    fields.forEachValue(HeaderFields::FieldId::trailer, [&](std::string_view list) {
        forEachListItem(list, [&](std::string_view name) {
            bool framing = std::ranges::any_of(
                kNeverTrailers, [&](std::string_view n) { return equalsIgnoreCase(n, name); });
            // Copied into a string of its own, so the result does not depend on the header's
            // storage.
            if (!framing) names.emplace_back(name);
        });
    });
    return names;
}

std::string joinNames(const std::vector<std::string>& names) {
    std::string list;
    for (const std::string& name : names) list += (list.empty() ? "" : ", ") + name;
    return list;
}

std::string lastChunk(const HeaderFields& trailers, const std::vector<std::string>& announced) {
    FieldNameSet names;
    for (const std::string& name : announced) names.insert(name);
    std::string last = "0\r\n";
    // Walks the received fields, not the names: an announced trailer that never came is left out.
    // With none to send, the result is "0\r\n\r\n".
    for (const auto& field : trailers) {
        if (names.contains(field.name)) appendField(last, field.name, field.value);
    }
    last += "\r\n";
    return last;
}

}  // namespace tolvrane::http
