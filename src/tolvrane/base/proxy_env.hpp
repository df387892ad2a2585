#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace tolvrane {

// The proxy settings of the environment (HTTP_PROXY, HTTPS_PROXY, NO_PROXY and
// their lower-case forms), read once.
struct ProxyEnvironment {
    std::string httpProxy;
    std::string httpsProxy;
    std::string noProxy;

    static const ProxyEnvironment& fromProcess();

    // The proxy URL for a request to scheme://host:port, or none. Loopback
    // addresses and localhost never go through a proxy.
    std::optional<std::string> proxyFor(std::string_view scheme, std::string_view host,
                                        std::string_view port) const;
};

}  // namespace tolvrane
