/*
 * Turns a configuration file into a Config. GetConfig finds the file, readConfigFile loads it, and
 * configFromText parses the text, installs defaults and fills the settings, with channels before
 * the hooks that refer to them. Problems go three ways: a wrong shape ends the reading with an
 * error, a skipped entry or unknown key becomes a line in config.warnings, and bad listen
 * addresses and durations stay inside their settings for the caller to test. GetConfig logs the
 * warnings of a successful read; direct callers of readConfigFile get them in the Config.
 */
#include "tolvrane/config/config.hpp"

#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <boost/url/parse.hpp>
#include <charconv>
#include <fstream>
#include <optional>
#include <sstream>

#include "tolvrane/base/duration.hpp"
#include "tolvrane/base/environment.hpp"
#include "tolvrane/base/errno_text.hpp"
#include "tolvrane/base/log.hpp"
#include "tolvrane/base/text.hpp"
#include "tolvrane/base/unique_fd.hpp"
#include "tolvrane/base/workspace.hpp"
#include "tolvrane/config/file/lookup.hpp"
#include "tolvrane/config/file/readers.hpp"
#include "tolvrane/config/file/unknown_keys.hpp"

namespace tolvrane {

namespace cf = configfile;

namespace {

// What an empty duration text means: the feature off (then a duration must be
// greater than zero), or nothing (then any duration but a negative one does).
enum class Empty { Off, Refused };

// With Off, "" gives zero while a written "0s" is an error, so a zero result stands for the empty
// text alone. With Refused, "0s" is accepted and "-1s" is not; an empty text goes to parseDuration
// like any other.
DurationSetting durationSetting(const std::string& text, Empty empty) {
    if (empty == Empty::Off && text.empty()) return std::chrono::nanoseconds(0);
    auto parsed = parseDuration(text);
    if (!parsed) return std::unexpected(parsed.error());
    if (empty == Empty::Off && parsed->count() <= 0) {
        return std::unexpected(std::string("the duration must be greater than zero"));
    }
    if (parsed->count() < 0)
        return std::unexpected(std::string("the duration must not be negative"));
    return *parsed;
}

// The order is the precedence within one directory: a json file hides a yaml file of the same base
// name.
constexpr const char* kExtensions[] = {"json",       "toml",  "yaml", "yml",
                                       "properties", "props", "prop", "hcl"};

std::string temporaryDirectory() {
    std::string tmp = environmentVariable("TMPDIR");
    return tmp.empty() ? std::string("/tmp") : tmp;
}

// The last character is kept, so "/" stays the root while "/srv/app//" becomes "/srv/app".
std::string cleanDirectory(std::string path) {
    while (path.size() > 1 && path.back() == '/') path.pop_back();
    return path;
}

std::expected<std::string, std::string> readWholeFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return std::unexpected("open " + path + ": " + errnoText(errno));
    // An empty file gives an empty text: inserting no characters sets the fail bit of content,
    // which is not tested, not that of in.
    std::ostringstream content;
    content << in.rdbuf();
    if (in.bad() || (in.fail() && !in.eof())) {
        return std::unexpected("read " + path + ": " + errnoText(errno ? errno : EIO));
    }
    return content.str();
}

// readConfig: the file's tree with the defaults installed; the keys nothing
// reads go to the warnings.
std::expected<cf::Settings, std::string> readConfig(std::string_view extension,
                                                    std::string_view text,
                                                    std::vector<std::string>& warnings) {
    auto format = cf::formatForExtension(extension);
    if (!format) return std::unexpected(format.error());
    auto tree = cf::readDocument(*format, text);
    if (!tree) return std::unexpected("While parsing config: " + tree.error());
    // This has to come before the tree is moved into the settings, and before the defaults, so
    // that the keys checked are those of the file.
    for (const cf::UnknownKey& unknown : cf::unknownKeys(*tree))
        warnings.push_back(cf::unknownKeyLine(unknown));
    cf::Settings settings(std::move(*tree));
    settings.setDefault("proxy.address", "0.0.0.0:80");
    // The shutdown time-out is read with Empty::Refused, so a file that leaves it out depends on
    // this default.
    settings.setDefault("proxy.shutdownTimeout", "30s");
    settings.setDefault("kest.host", std::string(kDefaultKestHost));
    settings.setDefault("cache.autoUpdateDuration", "");
    settings.setDefault("cache.directory", temporaryDirectory());
    return settings;
}

std::expected<boost::urls::url, std::string> parseUrl(std::string_view text) {
    // A URI reference may be relative, so a text without a scheme passes too; this checks the
    // syntax, not that a host is there.
    auto parsed = boost::urls::parse_uri_reference(text);
    if (!parsed)
        return std::unexpected("parse " + quoteText(text) + ": " + parsed.error().message());
    // The parsed view points into the caller's text; the url made from it owns its characters and
    // can outlive that text.
    return boost::urls::url(*parsed);
}

// The base URL of cluster.advertise: plain HTTP to a host, nothing after its port.
std::expected<std::string, std::string> advertisedBase(std::string_view text) {
    // An absolute URI must have a scheme, so "host:8080" is not read as a host and a port: "host"
    // would be the scheme, which the next test refuses.
    auto parsed = boost::urls::parse_absolute_uri(text);
    if (!parsed)
        return std::unexpected("parse " + quoteText(text) + ": " + parsed.error().message());
    if (parsed->scheme() != "http") return std::unexpected("the scheme must be http");
    if (parsed->host().empty()) return std::unexpected("no host");
    if (parsed->has_userinfo() || parsed->has_query() || parsed->has_fragment() ||
        (!parsed->path().empty() && parsed->path() != "/"))
        return std::unexpected("only a scheme, a host and a port: http://host:port");
    std::string base = "http://" + std::string(parsed->encoded_host_and_port());
    return base;
}

// A member of a list entry: absent (or null) gives the fallback, a text is
// taken, anything else is a configuration of the wrong shape.
std::expected<std::optional<std::string>, std::string> entryText(const cf::Map& entry,
                                                                 const std::string& key,
                                                                 const std::string& where) {
    auto it = entry.find(key);
    // An empty text is a value and not an absence: with method: "" the caller's value_or("POST")
    // gives "", not "POST".
    if (it == entry.end() || it->second.isNull()) return std::nullopt;
    if (const std::string* s = it->second.string()) return *s;
    return std::unexpected(where + ": " + key + " must be a text");
}

// A boolean setting, or the text "true" or "false" (properties files hold
// texts only); none for anything else.
std::optional<bool> flagOf(const cf::Value& value) {
    if (const bool* flag = value.boolean()) return *flag;
    // The comparison is exact: "True", "yes" and the number 1 give none, which the callers turn
    // into an error.
    if (const std::string* text = value.string(); text && (*text == "true" || *text == "false"))
        return *text == "true";
    return std::nullopt;
}

// cache.workspaces: a list of names, or one text of names separated by
// commas (all a properties file can hold); absent or empty: any workspace.
std::expected<std::vector<std::string>, std::string> listedWorkspaces(const cf::Value* value) {
    std::vector<std::string> names;
    // No names at all is a valid result, distinct from an error.
    if (!value || value->isNull()) return names;
    if (const std::string* text = value->string()) {
        for (std::string_view rest = *text; !rest.empty();) {
            // For "live, draft,": the first comma is at 4, giving "live"; the rest " draft," gives
            // "draft" after trimming, and nothing is left. Without a comma the whole rest is the
            // name.
            const size_t comma = std::min(rest.find(','), rest.size());
            std::string name(trimSpaces(rest.substr(0, comma)));
            // For the last name comma equals the size of the rest, and removing one more than that
            // would be undefined; the minimum keeps it within the text.
            rest.remove_prefix(std::min(comma + 1, rest.size()));
            // Empty pieces from doubled or trailing commas are dropped here, whereas an empty text
            // in a list is kept and refused below.
            if (!name.empty()) names.push_back(std::move(name));
        }
    } else if (const cf::List* list = value->list()) {
        for (const cf::Value& entry : *list) {
            const std::string* name = entry.string();
            if (!name) return std::unexpected(std::string("must be a list of texts"));
            names.push_back(*name);
        }
    } else {
        return std::unexpected(std::string("must be a list of texts"));
    }
    // Both forms pass through the same test, and one bad name refuses the whole setting rather
    // than being skipped, since a list that shrank to nothing would mean any workspace.
    for (const std::string& name : names) {
        if (name.empty() || !isSafeWorkspaceName(name))
            return std::unexpected(quoteText(name) + " is not a workspace name");
    }
    return names;
}

// cache.maxWorkspaces: a whole number of at least 1.
std::expected<size_t, std::string> mostWorkspaces(const cf::Value* value, size_t fallback) {
    if (!value || value->isNull()) return fallback;
    // A list, a map or a boolean becomes the empty text, which the test below refuses without
    // quoting a value.
    const std::string text = value->isScalar() && !value->boolean() ? cf::scalarText(*value) : "";
    uint64_t most = 0;
    const char* end = text.data() + text.size();
    auto [stop, failed] = std::from_chars(text.data(), end, most);
    // The whole text must be digits: "12x" stops before the end, "-1" does not parse as unsigned,
    // "0" is below 1, and a number past 64 bits reports out of range.
    if (text.empty() || failed != std::errc() || stop != end || most < 1)
        return std::unexpected("must be a whole number of at least 1" +
                               (text.empty() ? std::string() : ", not " + text));
    return static_cast<size_t>(most);
}

// Fills config.channels, one channel per name. An entry that is not a map, has no url or has one
// that does not parse is skipped with a warning; a member of the wrong type ends the reading. On
// an error the config may already hold some channels, so the caller must drop it.
std::expected<void, std::string> readChannels(const cf::Map& channels, Config& config) {
    for (const auto& [name, entries] : channels) {
        const std::string where = "channels." + name;
        const cf::List* list = entries.list();
        if (!list) return std::unexpected(where + " must be a list of channel entries");
        for (const cf::Value& value : *list) {
            const cf::Map* entry = value.map();
            if (!entry) {
                config.warnings.emplace_back("unable to parse channel");
                continue;
            }
            auto url = entryText(*entry, "url", where);
            if (!url) return std::unexpected(url.error());
            // Absent or null, not empty: an empty text goes on to parseUrl.
            if (!*url) {
                config.warnings.push_back("unable to read host config for channel " + name);
                continue;
            }
            auto parsedUrl = parseUrl(**url);
            if (!parsedUrl) {
                // The URL may hold a key in its path or query: the line names its host only.
                std::string error = parsedUrl.error();
                // This works because parseUrl quotes the URL with the same quoteText, so the
                // quoted form is found as it stands. If the quoting in one place changes, the
                // other must follow, or the full URL reaches the log.
                replaceAll(error, quoteText(**url), quoteText(shownUrl(**url)));
                config.warnings.push_back(
                    fmt::format("unable to parse host config for channel {} {}", name, error));
                continue;
            }
            // Certificates are checked unless the entry turns that off; an absent or null member
            // leaves it on.
            bool verifyTls = true;
            if (auto it = entry->find("verify-tls"); it != entry->end() && !it->second.isNull()) {
                const bool* b = it->second.boolean();
                if (!b) return std::unexpected(where + ": verify-tls must be a boolean");
                verifyTls = *b;
            }
            // These members are read before the type is known, so one of the wrong type is an
            // error even where the channel's type does not use it.
            auto key = entryText(*entry, "key", where);
            if (!key) return std::unexpected(key.error());
            auto method = entryText(*entry, "method", where);
            if (!method) return std::unexpected(method.error());
            auto slackChannel = entryText(*entry, "channel", where);
            if (!slackChannel) return std::unexpected(slackChannel.error());
            std::string type;
            // A type that is absent or not a text leaves this empty, which selects the default
            // channel, as does an unknown name.
            if (auto it = entry->find("type"); it != entry->end() && it->second.string()) {
                type = *it->second.string();
            }
            std::shared_ptr<Channel> channel;
            std::string urlText = std::string(parsedUrl->buffer());
            // Each type takes its own members: this one a key, with POST fixed whatever the
            // entry's method says; Slack the channel, but neither key nor method; the default a
            // key and a method, POST when absent.
            if (type == kChannelVelto) {
                channel = std::make_shared<Channel>(ChannelType(kChannelVelto), urlText, verifyTls,
                                                    key->value_or(""), "POST", "");
            } else if (type == kChannelSlack) {
                channel = std::make_shared<Channel>(ChannelType(kChannelSlack), urlText, false, "",
                                                    "", slackChannel->value_or(""));
            } else {
                channel =
                    std::make_shared<Channel>(ChannelType(kChannelDefault), urlText, verifyTls,
                                              key->value_or(""), method->value_or("POST"), "");
            }
            // A later usable entry under the same name replaces the earlier one. A name whose
            // entries were all skipped is not put in the map, so hooks that refer to it are
            // skipped too.
            config.channels[name] = std::move(channel);
        }
    }
    return {};
}

// Adds the update hooks in file order. It must run after readChannels, since each hook is checked
// against the channels found there. Having no callbacks is fine, and a hook without a known
// channel costs a warning, not the start.
std::expected<void, std::string> readHooks(const cf::Value* callbacks, Config& config) {
    if (!callbacks) return {};
    const cf::Map* map = callbacks->map();
    if (!map) return std::unexpected("callbacks must be a map");
    auto it = map->find("notifyonupdate");
    if (it == map->end() || it->second.isNull()) return {};
    const cf::List* hooks = it->second.list();
    if (!hooks) return std::unexpected("callbacks.notifyOnUpdate must be a list of hook entries");
    const std::string where = "callbacks.notifyOnUpdate";
    for (const cf::Value& value : *hooks) {
        const cf::Map* entry = value.map();
        if (!entry) {
            config.warnings.emplace_back("unable to parse notify on update hook");
            continue;
        }
        auto channel = entryText(*entry, "channel", where);
        if (!channel) return std::unexpected(channel.error());
        if (!*channel) {
            config.warnings.emplace_back("unable to read channel name from callback config");
            continue;
        }
        // This also catches a channel that the file names but whose entries were all skipped, so
        // each stored hook names a channel that is in the map.
        if (!config.channels.contains(**channel)) {
            config.warnings.push_back("channel not defined " + **channel);
            continue;
        }
        auto workspace = entryText(*entry, "workspace", where);
        if (!workspace) return std::unexpected(workspace.error());
        // A hook without a workspace is for "live". The channel is kept by name and looked up in
        // config.channels when needed.
        config.callbacks.notifyOnUpdateHooks.push_back(
            Hook{workspace->value_or("live"), **channel});
    }
    return {};
}

}  // namespace

ConfigSearch ConfigSetDefaults() {
    ConfigSearch search;
    search.directories.push_back("/etc/tolvrane");
    char cwd[4096];
    // When the working directory cannot be told, or its path does not fit the buffer,
    // /etc/tolvrane is the one place searched.
    if (::getcwd(cwd, sizeof cwd)) {
        std::string here = cleanDirectory(cwd);
        // A process started in /etc/tolvrane would otherwise search it twice and name it twice in
        // the error.
        if (here != search.directories.front()) search.directories.push_back(here);
    }
    return search;
}

std::expected<std::string, std::string> findConfigFile(const ConfigSearch& search) {
    // Directories come before extensions: an hcl file in the first directory wins over a json file
    // in the second.
    for (const std::string& directory : search.directories) {
        for (const char* extension : kExtensions) {
            std::string path = directory + "/" + search.baseName + "." + extension;
            struct stat info {};
            // Anything the file system reports information for counts, even a directory.
            if (::stat(path.c_str(), &info) == 0) return path;
        }
    }
    // The list is for the error's text, with spaces between: "[/etc/tolvrane /srv/app]".
    std::string list = "[";
    for (size_t i = 0; i < search.directories.size(); ++i) {
        if (i > 0) list += " ";
        list += search.directories[i];
    }
    list += "]";
    return std::unexpected("Config File " + quoteText(search.baseName) + " Not Found in " +
                           quoteText(list));
}

std::expected<Config, std::string> readConfigFile(const std::string& path) {
    struct stat info {};
    // Opening a directory for reading can succeed on Linux, so it is told apart here by name
    // rather than by what a read of it gives. A failed stat is left to the open, which reports the
    // errno.
    if (::stat(path.c_str(), &info) == 0 && S_ISDIR(info.st_mode)) {
        return std::unexpected("read " + path + ": is a directory");
    }
    auto content = readWholeFile(path);
    if (!content) return std::unexpected(content.error());
    // "/etc/tolvrane/a.yaml" gives "yaml". Without a dot, npos + 1 wraps to 0 and the whole path
    // is passed as the extension.
    return configFromText(path.substr(path.rfind('.') + 1), *content);
}

// Serves to add detail to an error reported elsewhere, so a file that cannot be read or parsed
// gives an empty list and no error of its own.
std::vector<std::string> unknownKeysIn(const std::string& path) {
    std::vector<std::string> lines;
    auto content = readWholeFile(path);
    if (!content) return lines;
    auto format = cf::formatForExtension(path.substr(path.rfind('.') + 1));
    if (!format) return lines;
    auto tree = cf::readDocument(*format, *content);
    if (!tree) return lines;
    for (const cf::UnknownKey& unknown : cf::unknownKeys(*tree))
        lines.push_back(cf::unknownKeyLine(unknown));
    return lines;
}

std::expected<Config, std::string> GetConfig(const ConfigSearch& search) {
    auto path = findConfigFile(search);
    if (!path) return std::unexpected(path.error());
    auto config = readConfigFile(*path);
    // The lines are logged once the whole file has been accepted; on an error they are lost with
    // the Config.
    if (config)
        for (const std::string& warning : config->warnings) logLine(warning);
    return config;
}

// Fills the Config from a text without touching the file it came from. The first error of shape
// returns at once, so at most one is reported per call, and the caller gets no half-filled Config.
std::expected<Config, std::string> configFromText(std::string_view extension,
                                                  std::string_view text) {
    Config config;
    auto settings = readConfig(extension, text, config.warnings);
    if (!settings) return std::unexpected(settings.error());

    auto url = parseUrl(settings->getString("kest.host"));
    if (!url) return std::unexpected(url.error());

    config.proxy.address = settings->getString("proxy.address");
    // The result is stored with its error inside, not tested: the caller decides when a bad
    // address matters, and can report it beside other problems. The durations below are kept the
    // same way.
    config.proxy.listen = parseListenAddress(config.proxy.address);
    config.proxy.shutdownTimeout =
        durationSetting(settings->getString("proxy.shutdownTimeout"), Empty::Refused);
    // No default is set for this key, so leaving it out is meant to give "", which Off turns into
    // zero.
    config.proxy.readHeaderTimeout =
        durationSetting(settings->getString("proxy.readHeaderTimeout"), Empty::Off);
    config.metrics.address = settings->getString("metrics.address");
    config.metrics.listen = parseListenAddress(config.metrics.address);
    config.kest.url = std::move(*url);
    config.cache.directory = settings->getString("cache.directory");
    config.cache.autoUpdateDuration = settings->getString("cache.autoUpdateDuration");
    config.cache.autoUpdatePeriod = durationSetting(config.cache.autoUpdateDuration, Empty::Off);
    // Absent or null leaves the value the Config was made with; the same holds for log.requests
    // below.
    if (const cf::Value* compress = settings->find("cache.compress");
        compress && !compress->isNull()) {
        auto flag = flagOf(*compress);
        if (!flag) return std::unexpected("cache.compress must be a boolean");
        config.cache.compress = *flag;
    }
    auto workspaces = listedWorkspaces(settings->find("cache.workspaces"));
    if (!workspaces) return std::unexpected("cache.workspaces: " + workspaces.error());
    config.cache.workspaces = std::move(*workspaces);
    // The Config's own initial value is the fallback, so the default stays in one place.
    auto most = mostWorkspaces(settings->find("cache.maxWorkspaces"), config.cache.maxWorkspaces);
    if (!most) return std::unexpected("cache.maxWorkspaces: " + most.error());
    config.cache.maxWorkspaces = *most;
    // Must come before cluster.advertise, which tests whether an address was stored here.
    if (std::string redis = settings->getString("cluster.redis"); !redis.empty()) {
        auto address = parseRedisUrl(redis);
        if (!address) return std::unexpected("cluster.redis: " + address.error());
        config.cluster.redis = std::move(*address);
    }
    if (std::string advertise = settings->getString("cluster.advertise"); !advertise.empty()) {
        auto base = advertisedBase(advertise);
        if (!base) return std::unexpected("cluster.advertise: " + base.error());
        // An advertised URL alone is refused, since there would be no group to tell it to. Redis
        // without one is accepted.
        if (!config.cluster.redis) return std::unexpected("cluster.advertise: needs cluster.redis");
        config.cluster.advertise = std::move(*base);
    }
    config.log.access = settings->getString("log.access");
    // Empty and "combined" both leave accessJson as it was.
    if (std::string format = settings->getString("log.accessFormat");
        !format.empty() && format != "combined") {
        if (format != "json") return std::unexpected("log.accessFormat: must be combined or json");
        config.log.accessJson = true;
    }
    if (const cf::Value* requests = settings->find("log.requests");
        requests && !requests->isNull()) {
        auto flag = flagOf(*requests);
        if (!flag) return std::unexpected("log.requests: must be true or false");
        config.log.requests = *flag;
    }

    const cf::Value* channels = settings->find("channels");
    // The key is required, but an empty map passes and gives a Config without channels.
    if (!channels) return std::unexpected("no channel config found");
    const cf::Map* channelMap = channels->map();
    if (!channelMap) return std::unexpected("channels must be a map of channel names to lists");
    if (auto ok = readChannels(*channelMap, config); !ok) return std::unexpected(ok.error());
    if (auto ok = readHooks(settings->find("callbacks"), config); !ok) {
        return std::unexpected(ok.error());
    }
    return config;
}

}  // namespace tolvrane
