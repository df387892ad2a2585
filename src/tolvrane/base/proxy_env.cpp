/*
 * Decides from the environment whether a request goes through a proxy, and through which. The
 * variables are read into one object shared by the whole process; a lookup picks the proxy by
 * scheme, then lets loopback hosts and the entries of NO_PROXY veto it. Entries are matched as
 * text or as address blocks, and no host name is resolved for it.
 */
#include "tolvrane/base/proxy_env.hpp"

#include <arpa/inet.h>

#include <cstdlib>
#include <cstring>

#include "tolvrane/base/environment.hpp"
#include "tolvrane/base/text.hpp"

namespace tolvrane {

namespace {

// An empty value counts as unset: an empty upper-case variable gives way to the lower-case one.
std::string envAny(const char* upper, const char* lower) {
    for (const char* name : {upper, lower}) {
        std::string value = environmentVariable(name);
        if (!value.empty()) return value;
    }
    return {};
}

bool isLoopback(std::string_view host) {
    if (equalsIgnoreCase(host, "localhost")) return true;
    std::string h(host);
    // inet_pton takes only the bare address, so "[::1]" loses its brackets first.
    if (h.size() > 2 && h.front() == '[' && h.back() == ']') h = h.substr(1, h.size() - 2);
    in_addr v4{};
    if (inet_pton(AF_INET, h.c_str(), &v4) == 1) return (ntohl(v4.s_addr) >> 24) == 127;
    in6_addr v6{};
    if (inet_pton(AF_INET6, h.c_str(), &v6) == 1) return IN6_IS_ADDR_LOOPBACK(&v6);
    return false;
}

// Matches CIDR blocks of IPv4 and IPv6 entries of NO_PROXY.
bool inCidr(std::string_view host, std::string_view cidr) {
    size_t slash = cidr.find('/');
    if (slash == std::string_view::npos) return false;
    std::string network(cidr.substr(0, slash));
    int bits = std::atoi(std::string(cidr.substr(slash + 1)).c_str());
    std::string h(host);
    unsigned char a[16]{}, b[16]{};
    int length = 0;
    // Host and network must be of the same family; a host given by name is in no block.
    if (inet_pton(AF_INET, h.c_str(), a) == 1 && inet_pton(AF_INET, network.c_str(), b) == 1) {
        length = 4;
    } else if (inet_pton(AF_INET6, h.c_str(), a) == 1 &&
               inet_pton(AF_INET6, network.c_str(), b) == 1) {
        length = 16;
    } else {
        return false;
    }
    if (bits < 0 || bits > length * 8) return false;
    // For /20 the masks are 0xff, 0xff and 0xf0, then no bits are left and the loop ends. With /0
    // nothing is compared and every address of the family matches.
    for (int i = 0; i < length && bits > 0; ++i, bits -= 8) {
        int maskBits = bits >= 8 ? 8 : bits;
        auto mask = static_cast<unsigned char>(0xff << (8 - maskBits));
        if ((a[i] & mask) != (b[i] & mask)) return false;
    }
    return true;
}

bool excluded(std::string_view noProxy, std::string_view host, std::string_view port) {
    std::string lowerHost = toLowerAscii(host);
    for (std::string_view raw : splitOn(noProxy, ',')) {
        std::string entry = toLowerAscii(trimSpaces(raw));
        if (entry.empty()) continue;
        if (entry == "*") return true;
        if (entry.find('/') != std::string::npos) {
            if (inCidr(lowerHost, entry)) return true;
            continue;
        }
        // An entry may carry a port, which must then match too.
        std::string entryHost = entry;
        size_t colon = entry.rfind(':');
        // Only a lone colon sets off a port. An entry with more of them, such as "fe80::1", is an
        // IPv6 address and stays whole.
        if (colon != std::string::npos && entry.find(':') == colon) {
            if (std::string_view(entry).substr(colon + 1) != port) continue;
            entryHost = entry.substr(0, colon);
        }
        // Both ".example.com" and "example.com" match example.com and a.example.com. The dot put
        // before the plain form keeps notexample.com out.
        if (entryHost.starts_with('.')) {
            if (lowerHost.ends_with(entryHost) || lowerHost == entryHost.substr(1)) return true;
        } else if (lowerHost == entryHost || lowerHost.ends_with("." + entryHost)) {
            return true;
        }
    }
    return false;
}

}  // namespace

const ProxyEnvironment& ProxyEnvironment::fromProcess() {
    // Filled by the first call, even when threads race for it; later changes to the environment
    // are not seen.
    static const ProxyEnvironment environment{envAny("HTTP_PROXY", "http_proxy"),
                                              envAny("HTTPS_PROXY", "https_proxy"),
                                              envAny("NO_PROXY", "no_proxy")};
    return environment;
}

std::optional<std::string> ProxyEnvironment::proxyFor(std::string_view scheme,
                                                      std::string_view host,
                                                      std::string_view port) const {
    // Any scheme other than https takes the HTTP proxy.
    const std::string& proxy = equalsIgnoreCase(scheme, "https") ? httpsProxy : httpProxy;
    if (proxy.empty() || isLoopback(host) || excluded(noProxy, host, port)) return std::nullopt;
    if (proxy.find("://") == std::string::npos) return "http://" + proxy;
    return proxy;
}

}  // namespace tolvrane
