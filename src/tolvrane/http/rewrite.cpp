/*
 * Holds the text and header changes that turn a client's request into one for the upstream; the
 * hop-by-hop removal serves answers too.
 */
#include "tolvrane/http/rewrite.hpp"

#include "tolvrane/base/text.hpp"

namespace tolvrane::http {

// Leaves exactly one slash at the joint: "/api/" and "/v1" give "/api/v1", "/api" and "v1" give
// the same, and two empty parts give "/".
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

// The base comes first, and "&" is added only between two non-empty parts.
std::string mergeQuery(std::string_view base, std::string_view request) {
    if (base.empty()) return std::string(request);
    if (request.empty()) return std::string(base);
    std::string out(base);
    out.push_back('&');
    out.append(request);
    return out;
}

namespace {

constexpr std::string_view kHopByHop[] = {"Connection", "Proxy-Connection", "Keep-Alive",
                                          "Proxy-Authenticate", "Proxy-Authorization", "Te",
                                          "Trailer", "Transfer-Encoding", "Upgrade"};

}  // namespace

void removeHopByHopHeaders(HeaderFields& fields) {
    FieldNameSet named;
    // The names are gathered before anything is erased, because Connection itself goes too.
    // "Connection: close, X-Trace" also removes X-Trace.
    for (std::string_view list : fields.values("Connection")) {
        for (std::string_view token : splitOn(list, ',')) {
            token = trimSpaces(token);
            if (!token.empty()) named.insert(token);
        }
    }
    fields.eraseIf([&](const HeaderFields::Field& field) {
        for (std::string_view hop : kHopByHop) {
            if (equalsIgnoreCase(hop, field.name)) return true;
        }
        return named.contains(field.name);
    });
}

// Joins several earlier fields into one, oldest first, with the client last: "a" and "b" become
// "a, b, client". The old values are read before the erase.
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
