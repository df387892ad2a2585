#pragma once

#include <algorithm>
#include <array>
#include <string>
#include <string_view>

#include "tolvrane/base/text.hpp"
#include "tolvrane/http/header_fields.hpp"

namespace tolvrane::http {

// Appends the upstream's path and the request's path with exactly one "/"
// between them; both stay in their encoded form.
void appendUrlPath(std::string& out, std::string_view base, std::string_view path);

// Appends "?" and the upstream query, "&", the request query; or whichever is
// not empty; or nothing.
void appendQuery(std::string& out, std::string_view base, std::string_view request);

// Appends one header line, "name: value" and CRLF.
inline void appendField(std::string& head, std::string_view name, std::string_view value) {
    const size_t size = head.size();
    const size_t added = name.size() + value.size() + 4;
    // One growth check and two copies for the line, instead of four appends.
    head.resize_and_overwrite(size + added, [&](char* out, size_t) {
        char* p = std::copy(name.begin(), name.end(), out + size);
        *p++ = ':';
        *p++ = ' ';
        p = std::copy(value.begin(), value.end(), p);
        *p++ = '\r';
        *p = '\n';
        return size + added;
    });
}

// Calls f with each item of a comma-separated list field, trimmed, empty ones left out.
template <typename F>
void forEachListItem(std::string_view list, F&& f) {
    while (!list.empty()) {
        size_t comma = list.find(',');
        std::string_view item = list.substr(0, comma);
        list = comma == std::string_view::npos ? std::string_view() : list.substr(comma + 1);
        while (!item.empty() && (item.front() == ' ' || item.front() == '\t'))
            item.remove_prefix(1);
        while (!item.empty() && (item.back() == ' ' || item.back() == '\t')) item.remove_suffix(1);
        if (!item.empty()) f(item);
    }
}

// The fields of a message that a proxy does not pass on: the hop-by-hop ones
// and those its Connection header names. Taken once from the header, then
// asked per field as the header is written out.
class HopByHop {
  public:
    explicit HopByHop(const HeaderFields& fields);
    bool drops(const HeaderFields::Field& field) const {
        if (isHopByHop(field.id)) return true;
        for (size_t i = 0; i < fewCount_; ++i) {
            if (equalsIgnoreCase(few_[i], field.name)) return true;
        }
        return !many_.empty() && many_.contains(field.name);
    }

  private:
    // Every field carries Beast's id of its name, so the fixed list is a switch.
    static bool isHopByHop(HeaderFields::FieldId id) {
        using enum HeaderFields::FieldId;
        switch (id) {
            case connection:
            case proxy_connection:
            case keep_alive:
            case proxy_authenticate:
            case proxy_authorization:
            case te:
            case trailer:
            case transfer_encoding:
            case upgrade:
                return true;
            default:
                return false;
        }
    }

    // The usual one or two names are compared in turn; a long list goes into
    // a set, so that many names against many fields stays linear.
    static constexpr size_t kFew = 4;
    std::array<std::string_view, kFew> few_{};
    size_t fewCount_ = 0;
    FieldNameSet many_;
};

// Writes the client's header fields as the upstream gets them: without the
// hop-by-hop ones, Host and Content-Length (the caller writes those), and
// with the client's address appended to X-Forwarded-For, joined by ", ".
void appendForwardedFields(std::string& head, const HeaderFields& request,
                           std::string_view clientIp);

}  // namespace tolvrane::http
