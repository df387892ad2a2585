/*
 * Builds parts of a forwarded request's head by appending to a string the caller owns: the joined
 * path, the joined query and the header fields. The field writer first collects the names the
 * Connection header lists, then walks the request's fields twice, once to copy them and once to
 * gather the forwarding addresses.
 */
#include "tolvrane/http/upstream/rewrite.hpp"

#include "tolvrane/base/text.hpp"

namespace tolvrane::http {

void appendUrlPath(std::string& out, std::string_view base, std::string_view path) {
    bool baseSlash = base.ends_with('/');
    bool pathSlash = path.starts_with('/');
    out.append(base);
    // Base "/api/" with path "/v1" gives "/api/v1": the path's own slash is skipped.
    if (baseSlash && pathSlash) {
        out.append(path.substr(1));
    } else if (!baseSlash && !pathSlash) {
        out.push_back('/');
        out.append(path);
    } else {
        out.append(path);
    }
}

void appendQuery(std::string& out, std::string_view base, std::string_view request) {
    if (base.empty() && request.empty()) return;
    out.push_back('?');
    out.append(base);
    if (!base.empty() && !request.empty()) out.push_back('&');
    out.append(request);
}

namespace {

bool isForwardedFor(const HeaderFields::Field& field) {
    // The id test comes first, so fields Beast has an id for skip the text comparison.
    return field.id == HeaderFields::FieldId::unknown &&
           equalsIgnoreCase(field.name, "X-Forwarded-For");
}

}  // namespace

HopByHop::HopByHop(const HeaderFields& fields) {
    fields.forEachValue(HeaderFields::FieldId::connection, [&](std::string_view list) {
        forEachListItem(list, [&](std::string_view name) {
            // With six names, four land in the array and two in the set, and drops() looks in
            // both.
            if (fewCount_ < kFew) {
                few_[fewCount_++] = name;
            } else {
                many_.insert(name);
            }
        });
    });
}

void appendForwardedFields(std::string& head, const HeaderFields& request,
                           std::string_view clientIp) {
    using enum HeaderFields::FieldId;
    const HopByHop hopByHop(request);
    for (const auto& field : request) {
        if (field.id == host || field.id == content_length || isForwardedFor(field) ||
            hopByHop.drops(field))
            continue;
        appendField(head, field.name, field.value);
    }
    // The earlier addresses, however many fields carried them, then the client's: one field, last.
    head += "X-Forwarded-For: ";
    for (const auto& field : request) {
        // Values "a, b" and "c" with client "d" become "a, b, c, d". If Connection names this
        // field, just the client's address remains.
        if (!isForwardedFor(field) || hopByHop.drops(field)) continue;
        head.append(field.value);
        head += ", ";
    }
    head.append(clientIp);
    head += "\r\n";
}

}  // namespace tolvrane::http
