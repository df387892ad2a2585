/*
 * Turns a redis URL into host, port, credentials and database number, and back into a form for
 * logs. Parsing checks scheme, host, port and path in turn and stops at the first fault; parts
 * that are absent keep the defaults of RedisAddress.
 */
#include "tolvrane/base/redis_address.hpp"

#include <boost/url/parse.hpp>
#include <boost/url/url_view.hpp>
#include <charconv>

#include "tolvrane/base/text.hpp"

namespace tolvrane {

namespace {

// Accepts 0 to max, and only if the digits fill the whole text: "63x", an empty text and a number
// too large for long all fail. The error carries the name of the field, not the text.
std::expected<long, std::string> parseNumber(std::string_view digits, long max,
                                             std::string_view what) {
    long value = 0;
    auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
    if (digits.empty() || ec != std::errc() || end != digits.data() + digits.size() || value < 0 ||
        value > max) {
        return std::unexpected("invalid " + std::string(what));
    }
    return value;
}

}  // namespace

std::string RedisAddress::display() const {
    std::string out = "redis://";
    // A password without a user shows as ":xxxxx@", a user without a password as "user@".
    if (!user.empty() || !password.empty()) out += user + (password.empty() ? "" : ":xxxxx") + "@";
    out += host.find(':') != std::string::npos ? "[" + host + "]" : host;
    return out + ":" + std::to_string(port) + "/" + std::to_string(db);
}

std::expected<RedisAddress, std::string> parseRedisUrl(std::string_view text) {
    auto parsed = boost::urls::parse_uri(text);
    if (!parsed) return std::unexpected("not a URL: " + parsed.error().message());
    const boost::urls::url_view& url = *parsed;
    if (toLowerAscii(url.scheme()) != "redis") return std::unexpected("the scheme must be redis");
    if (url.has_query() || url.has_fragment())
        return std::unexpected("a redis URL has no query or fragment");
    RedisAddress address;
    switch (url.host_type()) {
        case boost::urls::host_type::ipv6:
            address.host = url.host_ipv6_address().to_string();
            break;
        case boost::urls::host_type::ipv4:
        case boost::urls::host_type::name:
            address.host = url.host_address();
            break;
        // A URL without an authority, such as "redis:x", ends here.
        default:
            return std::unexpected("invalid host");
    }
    if (address.host.empty()) return std::unexpected("the host is missing");
    if (url.has_port()) {
        auto port = parseNumber(url.port(), 65535, "port");
        // Port 0 passes parseNumber's range but cannot be connected to.
        if (!port || *port == 0) return std::unexpected("invalid port");
        address.port = static_cast<uint16_t>(*port);
    }
    if (url.has_userinfo()) {
        address.user = url.user();
        address.password = url.password();
    }
    std::string_view path = url.encoded_path();
    // Both "" and "/" leave database 0; "/2" gives 2. The path is still percent-encoded, so a "%"
    // in it fails as a number.
    if (!path.empty() && path != "/") {
        auto db = parseNumber(path.substr(1), 1 << 20, "database number");
        if (!db) return std::unexpected(db.error());
        address.db = static_cast<int>(*db);
    }
    return address;
}

}  // namespace tolvrane
