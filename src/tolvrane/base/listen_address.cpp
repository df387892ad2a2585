/*
 * Splits a listen address at its last colon and turns the port into a number, read from digits or
 * looked up in the system's service database. The host is only copied, neither checked nor
 * resolved, and a failure comes back as the text of a listen error.
 */
#include "tolvrane/base/listen_address.hpp"

#include <arpa/inet.h>
#include <netdb.h>

namespace tolvrane {

namespace {

// A port written in digits (a sign allowed) is that number, and only 0 to 65535
// are ports: a larger one must not wrap around to some other port. Anything else
// names a TCP service.
std::expected<unsigned short, std::string> portNumber(const std::string& port) {
    const bool negative = port.starts_with('-');
    std::string_view digits = port;
    if (negative || port.starts_with('+')) digits.remove_prefix(1);
    const bool numeric =
        !digits.empty() && digits.find_first_not_of("0123456789") == std::string_view::npos;
    if (numeric) {
        unsigned long value = 0;
        for (char digit : digits) {
            value = value * 10 + static_cast<unsigned long>(digit - '0');
            // Stopping at the first value out of range keeps a long row of digits from
            // overflowing; 65536 ends the loop here and is refused below.
            if (value > 65535) break;
        }
        // "-0" still counts as port 0, while "-80" is refused.
        if (value > 65535 || (negative && value != 0)) {
            return std::unexpected("listen tcp: address " + port + ": invalid port");
        }
        return static_cast<unsigned short>(value);
    }
    servent entry{};
    servent* found = nullptr;
    // The strings that entry points to are stored here, so buffer must last as long as found is
    // used.
    char buffer[1024];
    ::getservbyname_r(port.c_str(), "tcp", &entry, buffer, sizeof buffer, &found);
    if (!found) {
        return std::unexpected("listen tcp: lookup tcp/" + port + ": unknown port");
    }
    // The service entry holds its port in network byte order.
    return ntohs(static_cast<uint16_t>(found->s_port));
}

}  // namespace

std::expected<ListenAddress, std::string> parseListenAddress(std::string_view address) {
    if (address.empty()) return ListenAddress{"", 80};
    // The last colon, because an IPv6 host has colons of its own: "[::1]:8080" splits into "[::1]"
    // and "8080", and the brackets come off below.
    size_t colon = address.rfind(':');
    if (colon == std::string_view::npos) {
        return std::unexpected("listen tcp " + std::string(address) + ": address " +
                               std::string(address) + ": missing port in address");
    }
    std::string_view host = address.substr(0, colon);
    if (host.size() >= 2 && host.front() == '[' && host.back() == ']')
        host = host.substr(1, host.size() - 2);
    const std::string_view port = address.substr(colon + 1);
    // An empty port, as in "localhost:", becomes 0, for which the system picks a free port when
    // binding.
    auto number = portNumber(port.empty() ? std::string("0") : std::string(port));
    if (!number) return std::unexpected(number.error());
    return ListenAddress{std::string(host), *number};
}

}  // namespace tolvrane
