#include "tolvrane/http/upstream/rewrite.hpp"

#include "tolvrane/base/text.hpp"

namespace tolvrane::http {

std::string joinUrlPath(std::string_view base, std::string_view path) {
    bool baseSlash = base.ends_with('/');
    bool pathSlash = path.starts_with('/');
    std::string out(base);
    if (baseSlash && pathSlash) {
        out.append(path.substr(1));
    } else if (!baseSlash && !pathSlash) {
        out.push_back('/');
        out.append(path);
    } else {
        out.append(path);
    }
    return out;
}

std::string mergeQuery(std::string_view base, std::string_view request) {
    if (base.empty()) return std::string(request);
    if (request.empty()) return std::string(base);
    std::string out(base);
    out.push_back('&');
    out.append(request);
    return out;
}

namespace {

// Every field carries Beast's id of its name, so the fixed list is a switch.
bool isHopByHop(HeaderFields::FieldId id) {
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

}  // namespace

void removeHopByHopHeaders(HeaderFields& fields) {
    FieldNameSet named;
    for (std::string_view list : fields.values("Connection")) {
        for (std::string_view token : splitOn(list, ',')) {
            token = trimSpaces(token);
            if (!token.empty()) named.insert(token);
        }
    }
    fields.eraseIf([&](const HeaderFields::Field& field) {
        return isHopByHop(field.id) || (!named.empty() && named.contains(field.name));
    });
}

void appendForwardedFor(HeaderFields& fields, std::string_view clientIp) {
    std::string value;
    for (std::string_view earlier : fields.values("X-Forwarded-For")) {
        value.append(earlier);
        value.append(", ");
    }
    value.append(clientIp);
    fields.erase("X-Forwarded-For");
    fields.add("X-Forwarded-For", value);
}

}  // namespace tolvrane::http
