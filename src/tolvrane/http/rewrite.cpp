#include "tolvrane/http/rewrite.hpp"

#include <vector>

#include "tolvrane/base/text.hpp"

namespace tolvrane::http {

namespace bhttp = boost::beast::http;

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

bool isHopByHop(std::string_view name) {
    static constexpr std::string_view kHopByHop[] = {
        "Connection", "Proxy-Connection", "Keep-Alive", "Proxy-Authenticate",
        "Proxy-Authorization", "Te", "Trailer", "Transfer-Encoding", "Upgrade"};
    for (std::string_view h : kHopByHop) {
        if (equalsIgnoreCase(h, name)) return true;
    }
    return false;
}

void removeHopByHopHeaders(bhttp::fields& fields) {
    std::vector<std::string> named;
    for (auto range = fields.equal_range(bhttp::field::connection); range.first != range.second;
         ++range.first) {
        for (std::string_view token : splitOn(range.first->value(), ',')) {
            token = trimSpaces(token);
            if (!token.empty()) named.emplace_back(token);
        }
    }
    for (const std::string& name : named) fields.erase(name);
    for (auto it = fields.begin(); it != fields.end();) {
        if (isHopByHop(it->name_string())) {
            it = fields.erase(it);
        } else {
            ++it;
        }
    }
}

void appendForwardedFor(bhttp::fields& fields, std::string_view clientIp) {
    std::string value;
    for (auto range = fields.equal_range("X-Forwarded-For"); range.first != range.second;
         ++range.first) {
        value.append(range.first->value());
        value.append(", ");
    }
    value.append(clientIp);
    fields.set("X-Forwarded-For", value);
}

}  // namespace tolvrane::http
