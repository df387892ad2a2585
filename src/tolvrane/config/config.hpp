#pragma once

#include <boost/url/url.hpp>
#include <chrono>
#include <expected>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "tolvrane/base/listen_address.hpp"
#include "tolvrane/base/redis_address.hpp"

namespace tolvrane {

using ChannelType = std::string;

inline constexpr std::string_view kChannelVelto = "velto";
inline constexpr std::string_view kChannelSlack = "slack";
inline constexpr std::string_view kChannelDefault = "default";

// A notification channel. One record per name is shared by every workspace; its
// URL may move after a followed webhook redirect, so it is read and replaced
// under a lock.
class Channel {
  public:
    Channel(ChannelType type, std::string url, bool verifyTls, std::string apiKey,
            std::string method, std::string slackChannel)
        : type_(std::move(type)),
          verifyTls_(verifyTls),
          apiKey_(std::move(apiKey)),
          method_(std::move(method)),
          slackChannel_(std::move(slackChannel)),
          url_(std::move(url)) {}

    const ChannelType& GetChannelType() const { return type_; }
    bool verifyTls() const { return verifyTls_; }
    const std::string& apiKey() const { return apiKey_; }
    const std::string& method() const { return method_; }
    const std::string& slackChannel() const { return slackChannel_; }

    std::string url() const {
        std::lock_guard lock(urlMutex_);
        return url_;
    }
    void setUrl(std::string url) {
        std::lock_guard lock(urlMutex_);
        url_ = std::move(url);
    }

  private:
    const ChannelType type_;
    const bool verifyTls_;
    const std::string apiKey_;
    const std::string method_;
    const std::string slackChannel_;
    mutable std::mutex urlMutex_;
    std::string url_;
};

struct Hook {
    std::string workspace;
    std::string channel;
    bool operator==(const Hook&) const = default;
};

// A duration of the configuration, or why its text is none.
using DurationSetting = std::expected<std::chrono::nanoseconds, std::string>;

struct Config {
    // The listen addresses and durations are parsed here once; a text that is
    // none holds why, for the line that ends the start.
    struct {
        std::string address;
        std::expected<ListenAddress, std::string> listen = ListenAddress{};
        DurationSetting shutdownTimeout = std::chrono::seconds(30);
        DurationSetting readHeaderTimeout = std::chrono::nanoseconds(0);  // zero: none
    } proxy;
    struct {
        std::string address;  // empty: no metrics listener
        std::expected<ListenAddress, std::string> listen = ListenAddress{};
    } metrics;
    struct {
        boost::urls::url url;
    } kest;
    struct {
        std::string autoUpdateDuration;  // as written, for the line of the auto update
        DurationSetting autoUpdatePeriod = std::chrono::nanoseconds(0);  // zero: none
        std::string directory;
        bool compress = true;  // keep gzip and zstd variants of every export
        // The workspaces a first fetch or an invalidation may bring into the
        // cache: those listed (empty: any), and no more than maxWorkspaces.
        std::vector<std::string> workspaces;
        size_t maxWorkspaces = 1000;
    } cache;
    struct {
        // Set: this instance is one of a group sharing invalidations and notifications.
        std::optional<RedisAddress> redis;
        // Set (with redis): the base URL at which the others reach this instance's
        // proxy listener, "http://host:port" without a trailing slash; this
        // instance then holds the exports it fetched for the group.
        std::string advertise;
    } cluster;
    struct {
        std::string access;       // empty: no access log; "stderr", "stdout" or a file
        bool accessJson = false;  // log.accessFormat json; else combined
        bool requests = true;     // the error log's lines of every export answer and invalidation
    } log;
    std::map<std::string, std::shared_ptr<Channel>> channels;
    struct {
        std::vector<Hook> notifyOnUpdateHooks;
    } callbacks;
    // What reading the file found and went on without: unknown keys, channel
    // and hook entries that cannot be used. The start and each reload log them.
    std::vector<std::string> warnings;
};

// Where the configuration file is looked for: the directories in order, and in
// each the base name with every known extension.
struct ConfigSearch {
    std::vector<std::string> directories;
    std::string baseName = "config";
};

// The search of the product: /etc/tolvrane, then the working directory.
ConfigSearch ConfigSetDefaults();

inline constexpr std::string_view kDefaultKestHost = "http://kest";

// Finds and reads the configuration file and turns it into the Config. Channel
// and hook entries that cannot be used are skipped; they and the unknown keys
// are logged.
std::expected<Config, std::string> GetConfig(const ConfigSearch& search = ConfigSetDefaults());

// The path of the configuration file the search finds first.
std::expected<std::string, std::string> findConfigFile(const ConfigSearch& search);
// Reads the configuration file at the path, as GetConfig does once it is found,
// but logs nothing: what it went on without is in the Config's warnings.
std::expected<Config, std::string> readConfigFile(const std::string& path);

// The lines naming the keys of the file at the path that nothing reads, as its
// Config's warnings begin; for a file that is refused for another reason (a
// misspelt key is often why), since it then has no Config. Empty when the
// file cannot be read or parsed.
std::vector<std::string> unknownKeysIn(const std::string& path);

// Turns the text of a configuration file with the given extension into the Config.
std::expected<Config, std::string> configFromText(std::string_view extension,
                                                  std::string_view text);

}  // namespace tolvrane
