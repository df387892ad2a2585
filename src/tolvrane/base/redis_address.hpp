#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

namespace tolvrane {

// Where the group's Redis server is, from redis://[user:password@]host[:port][/db].
struct RedisAddress {
    std::string host;
    uint16_t port = 6379;
    std::string user;      // empty: the default user
    std::string password;  // empty: no AUTH
    int db = 0;

    // The URL for log lines, with the password masked.
    std::string display() const;
};

// The address of a redis URL; the error names the fault, never the URL itself,
// which may hold a password.
std::expected<RedisAddress, std::string> parseRedisUrl(std::string_view text);

}  // namespace tolvrane
