#pragma once

#include <expected>
#include <string>
#include <string_view>

namespace tolvrane {

// An address to listen on: a host (empty: every interface) and a port.
struct ListenAddress {
    std::string host;  // without brackets
    unsigned short port = 80;
};

// "host:port", ":port", "[v6]:port" or empty (port 80 on every interface);
// a port is digits of 0 to 65535 or the name of a TCP service. The error is
// the text of the listen failure it causes.
std::expected<ListenAddress, std::string> parseListenAddress(std::string_view address);

}  // namespace tolvrane
