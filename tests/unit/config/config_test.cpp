/*
 * Checks how a configuration is searched for, parsed and turned into a Config, by loading real
 * files from a temporary directory. All tests but the last go through one fixture, whose write()
 * puts a file in place and whose load() runs the search and returns the result together with what
 * reached stderr meanwhile. Tables of small documents are fed through that path and compared with
 * expected fields, log lines or error texts. Since the search prefers some file names to others,
 * loops that change the file name empty the directory before each round.
 */
#include "tolvrane/config/config.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <optional>

#include "tolvrane/base/log.hpp"

namespace tolvrane {
namespace {

namespace fs = std::filesystem;

// The outcome of one load: the Config or its error text, next to the stderr output of that same
// load, so a test can check that a skipped entry was also reported. load() fills the fields by
// position, so their order matters.
struct Loaded {
    std::expected<Config, std::string> config;
    std::string log;
};

// GoogleTest builds a new fixture object for each test, so each has a directory of its own. Within
// one test, files written earlier stay until overwritten or removed.
class ConfigTest : public ::testing::Test {
  protected:
    void SetUp() override {
        // mkdtemp writes the chosen name over the six X in place, so this has to be a writable
        // array and not a pointer to a literal. dir_ copies the text, which is needed after this
        // local is gone.
        char pattern[] = "/tmp/tolvrane-config-XXXXXX";
        dir_ = ::mkdtemp(pattern);
    }
    void TearDown() override { fs::remove_all(dir_); }

    // Creates the directories on each call because several tests remove dir_ between rounds. The
    // stream is a temporary that closes at the end of its statement, so the content is complete
    // before a load follows; binary mode keeps the bytes as given.
    void write(const std::string& name, const std::string& content, const fs::path& dir = {}) {
        fs::path base = dir.empty() ? dir_ : dir;
        fs::create_directories(base);
        std::ofstream(base / name, std::ios::binary) << content;
    }
    // Runs one search and load while stderr is captured. Without arguments only dir_ is searched,
    // which keeps configuration files elsewhere on the machine out of the test.
    Loaded load(std::vector<std::string> dirs = {}) {
        if (dirs.empty()) dirs.push_back(dir_.string());
        flushLog();  // what came before is not this load's
        ::testing::internal::CaptureStderr();
        auto config = GetConfig(ConfigSearch{dirs, "config"});
        // Log lines still pending would otherwise reach stderr after the capture has ended and be
        // missing from Loaded::log.
        flushLog();
        // Reading the captured text also ends the capture. That has to happen on each call,
        // whether or not the load succeeded, since GoogleTest allows just one stderr capture at a
        // time.
        return {std::move(config), ::testing::internal::GetCapturedStderr()};
    }
    // Overwrites a file of the same name but leaves others alone, so after a change of name an
    // older file may still be found first.
    Loaded loadFile(const std::string& name, const std::string& content) {
        write(name, content);
        return load();
    }

    fs::path dir_;
};

// One configuration written in each format that can express it.
const char* kJson = R"({
  "Proxy": {"Address": "127.0.0.1:8080"},
  "kest": {"host": "https://user:pw@cms.example:8443/base?lang=de"},
  "CACHE": {"AUTOUPDATEDURATION": "10m", "directory": "/var/cache/x"},
  "channels": {
    "hook": [{"type": "velto", "url": "http://a.example/v", "method": "PUT", "key": "k1", "verify-tls": false}],
    "plain": [{"url": "http://b.example/first"}, {"url": "http://b.example/second", "type": "Slack"}],
    "chat": [{"type": "slack", "url": "https://hooks.slack.example/x", "channel": "#news", "verify-tls": false, "key": "ignored"}],
    "MyHook": [{"url": "http://c.example/"}]
  },
  "callbacks": {"notifyOnUpdate": [
    {"workspace": "stage", "channel": "hook"},
    {"channel": "chat"},
    {"channel": "MyHook"},
    {"workspace": "live"},
    "not a map"
  ]}
})";

// Keys differ in case from the JSON text (proxy for Proxy, autoUpdateDuration for
// AUTOUPDATEDURATION), so equal results also show that case doesn't count there. Each
// [[channels.plain]] header appends one entry, which makes second the last one.
const char* kToml = R"(
[proxy]
address = "127.0.0.1:8080"
[kest]
host = "https://user:pw@cms.example:8443/base?lang=de"
[cache]
autoUpdateDuration = "10m"
directory = "/var/cache/x"
[[channels.hook]]
type = "velto"
url = "http://a.example/v"
method = "PUT"
key = "k1"
verify-tls = false
[[channels.plain]]
url = "http://b.example/first"
[[channels.plain]]
url = "http://b.example/second"
type = "Slack"
[[channels.chat]]
type = "slack"
url = "https://hooks.slack.example/x"
channel = "#news"
verify-tls = false
key = "ignored"
[[channels.MyHook]]
url = "http://c.example/"
[callbacks]
notifyOnUpdate = [ {workspace = "stage", channel = "hook"}, {channel = "chat"}, {channel = "MyHook"}, {workspace = "live"}, "not a map" ]
)";

// The quotes around #news are needed, as an unquoted # after a blank starts a comment in YAML and
// the channel would be read as null.
const char* kYaml = R"(
proxy:
  address: 127.0.0.1:8080
kest:
  host: "https://user:pw@cms.example:8443/base?lang=de"
cache:
  autoUpdateDuration: 10m
  directory: /var/cache/x
channels:
  hook:
    - type: velto
      url: http://a.example/v
      method: PUT
      key: k1
      verify-tls: false
  plain:
    - url: http://b.example/first
    - url: http://b.example/second
      type: Slack
  chat:
    - type: slack
      url: https://hooks.slack.example/x
      channel: "#news"
      verify-tls: false
      key: ignored
  MyHook:
    - url: http://c.example/
callbacks:
  notifyOnUpdate:
    - workspace: stage
      channel: hook
    - channel: chat
    - channel: MyHook
    - workspace: live
    - not a map
)";

// Both comment styles and the comma after the last list element are part of the input, so the
// reader has to accept them.
const char* kHcl = R"(
# the same in HCL
proxy { address = "127.0.0.1:8080" }
kest { host = "https://user:pw@cms.example:8443/base?lang=de" }
cache {
  autoUpdateDuration = "10m"
  directory = "/var/cache/x"
}
channels {
  hook = [{ type = "velto", url = "http://a.example/v", method = "PUT", key = "k1", verify-tls = false }]
  plain = [{ url = "http://b.example/first" }, { url = "http://b.example/second", type = "Slack" }]
  chat = [{ type = "slack", url = "https://hooks.slack.example/x", channel = "#news", verify-tls = false, key = "ignored" }]
  MyHook = [{ url = "http://c.example/" }]
}
callbacks {
  notifyOnUpdate = [
    { workspace = "stage", channel = "hook" },
    { channel = "chat" },
    { channel = "MyHook" },   // refers to a name that was lower-cased
    { workspace = "live" },
    "not a map",
  ]
}
)";

TEST_F(ConfigTest, EveryStructuredFormatYieldsTheSameConfig) {
    for (auto [name, content] : {std::pair{"config.json", kJson},
                                 {"config.toml", kToml},
                                 {"config.yaml", kYaml},
                                 {"config.hcl", kHcl}}) {
        SCOPED_TRACE(name);
        // Without this the config.json of the first round would stay and be found before
        // config.hcl, as FileSearchOrder shows, and that round would test JSON again. write()
        // makes the directory anew.
        fs::remove_all(dir_);
        Loaded loaded = loadFile(name, content);
        // Stops here on failure, since reading the value of an expected that holds an error is
        // undefined.
        ASSERT_TRUE(loaded.config) << loaded.config.error();
        const Config& c = *loaded.config;
        EXPECT_EQ(c.proxy.address, "127.0.0.1:8080");
        // User, password, port and query survive: the URL is kept whole.
        EXPECT_EQ(c.kest.url.buffer(), "https://user:pw@cms.example:8443/base?lang=de");
        EXPECT_EQ(c.cache.autoUpdateDuration, "10m");
        EXPECT_EQ(c.cache.directory, "/var/cache/x");

        ASSERT_EQ(c.channels.size(), 4u);
        const Channel& hook = *c.channels.at("hook");
        EXPECT_EQ(hook.GetChannelType(), "velto");
        EXPECT_EQ(hook.method(), "POST");  // velto always posts
        EXPECT_EQ(hook.apiKey(), "k1");
        EXPECT_FALSE(hook.verifyTls());
        const Channel& plain = *c.channels.at("plain");  // the last valid entry wins
        EXPECT_EQ(plain.url(), "http://b.example/second");
        EXPECT_EQ(plain.GetChannelType(), "default");  // "Slack" is not "slack"
        EXPECT_EQ(plain.method(), "POST");
        EXPECT_TRUE(plain.verifyTls());
        const Channel& chat = *c.channels.at("chat");
        EXPECT_EQ(chat.GetChannelType(), "slack");
        EXPECT_EQ(chat.slackChannel(), "#news");
        // The slack channel drops the configured key "ignored" but still honours verify-tls,
        // checked next.
        EXPECT_EQ(chat.apiKey(), "");
        EXPECT_FALSE(chat.verifyTls());
        // MyHook is stored under its lower-case name, while the callback looks it up as written.
        // So the channel exists, and the hook naming it is still refused with "channel not defined
        // MyHook".
        EXPECT_TRUE(c.channels.contains("myhook"));

        // Five entries give two hooks. The first is taken as written; the second names no
        // workspace and gets live. MyHook isn't found, the fourth has no channel and the fifth is
        // a text: these three each leave a log line and the load goes on.
        EXPECT_THAT(c.callbacks.notifyOnUpdateHooks,
                    ::testing::ElementsAre(Hook{"stage", "hook"}, Hook{"live", "chat"}));
        EXPECT_THAT(loaded.log, ::testing::HasSubstr("channel not defined MyHook\n"));
        EXPECT_THAT(loaded.log,
                    ::testing::HasSubstr("unable to read channel name from callback config\n"));
        EXPECT_THAT(loaded.log, ::testing::HasSubstr("unable to parse notify on update hook\n"));
    }
}

TEST_F(ConfigTest, KeyRulesAndDefaults) {
    struct Case {
        const char* name;
        const char* json;
        std::string address, host, directory, duration;
    };
    // The expected default cache directory depends on the environment of the test run: TMPDIR when
    // set and not empty, otherwise /tmp. The null check has to come before the dereference.
    const std::string tmp =
        std::getenv("TMPDIR") && *std::getenv("TMPDIR") ? std::getenv("TMPDIR") : "/tmp";
    const std::string kestHost(kDefaultKestHost);
    // A text at cache differs from a missing cache: the directory then reads as empty and doesn't
    // fall back to the temporary one. With both spellings present, cache.directory gives /literal
    // and not /nested. Other scalars turn into text, 300 into "300" and true into "true", while
    // null yields the default.
    const std::vector<Case> cases = {
        {"defaults", R"({"channels":{}})", "0.0.0.0:80", kestHost, tmp, ""},
        {"a text at cache shadows both cache keys", R"({"cache":"x","channels":{}})", "0.0.0.0:80",
         kestHost, "", ""},
        {"numbers read as plain decimal", R"({"cache":{"autoUpdateDuration":300},"channels":{}})",
         "0.0.0.0:80", kestHost, tmp, "300"},
        {"null is absent", R"({"proxy":{"address":null},"channels":{}})", "0.0.0.0:80", kestHost,
         tmp, ""},
        {"a literal dotted key wins over the nested one",
         R"({"cache.directory":"/literal","cache":{"directory":"/nested"},"channels":{}})",
         "0.0.0.0:80", kestHost, "/literal", ""},
        {"booleans read as text", R"({"proxy":{"address":true},"channels":{}})", "true", kestHost,
         tmp, ""},
    };
    // No clean-up between rounds is needed, because each writes config.json again and the stream
    // truncates it.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Loaded loaded = loadFile("config.json", c.json);
        ASSERT_TRUE(loaded.config) << loaded.config.error();
        EXPECT_EQ(loaded.config->proxy.address, c.address);
        EXPECT_EQ(loaded.config->kest.url.buffer(), c.host);
        EXPECT_EQ(loaded.config->cache.directory, c.directory);
        EXPECT_EQ(loaded.config->cache.autoUpdateDuration, c.duration);
        EXPECT_TRUE(loaded.config->callbacks.notifyOnUpdateHooks.empty());
    }
}

// Five channels with one unusable entry each: a text, one without url, an unclosed IPv6 bracket,
// and two with the invalid escape %zz. The load must still succeed, as a bad entry costs its
// channel and not the whole configuration.
TEST_F(ConfigTest, ChannelEntriesThatCannotBeUsedAreLoggedAndSkipped) {
    Loaded loaded = loadFile("config.json", R"({"channels":{
        "a":["text"], "b":[{"type":"velto"}], "c":[{"url":"http://[::1"}],
        "d":[{"url":"http://hooks.example/x?token=SECRET%zz"}], "e":[{"url":"x?token=SECRET%zz"}]},
        "callbacks":{"notifyOnUpdate":[{"channel":"a"}]}})");
    ASSERT_TRUE(loaded.config) << loaded.config.error();
    // A channel left without a usable entry is absent from the map, which is why the callback
    // naming a is reported as undefined too.
    EXPECT_TRUE(loaded.config->channels.empty());
    EXPECT_THAT(loaded.log, ::testing::HasSubstr("unable to parse channel\n"));
    EXPECT_THAT(loaded.log, ::testing::HasSubstr("unable to read host config for channel b\n"));
    EXPECT_THAT(
        loaded.log,
        ::testing::HasSubstr("unable to parse host config for channel c parse \"http://[::1\": "));
    EXPECT_THAT(loaded.log, ::testing::HasSubstr("channel not defined a\n"));
    // A URL that does not parse is named by its host, or not at all without one.
    EXPECT_THAT(loaded.log, ::testing::HasSubstr("unable to parse host config for channel d parse "
                                                 "\"http://hooks.example\": "));
    EXPECT_THAT(loaded.log, ::testing::HasSubstr("unable to parse host config for channel e parse "
                                                 "\"(not an absolute URL)\": "));
    // A query can carry a token, which must not end up in the log. This looks at the whole
    // captured text, not just at the lines for d and e.
    EXPECT_THAT(loaded.log, ::testing::Not(::testing::HasSubstr("SECRET")));
}

// Only the start of each error is compared, because the rest can hold a parser's own wording.
TEST_F(ConfigTest, FailuresNameTheirCause) {
    struct Case {
        const char* name;
        const char* file;
        // Null stands for the deeply nested document that the loop builds.
        const char* content;
        const char* error;
    };
    // Cases about other sections include an empty channels map, as a document without one is
    // refused with "no channel config found". maxWorkspaces has to be a whole number from 1 up, so
    // 0, -3, 2.5, many and true all fail; port 99999 is above 65535. The key notifyonupdate is
    // found in lower case, yet the error spells it notifyOnUpdate.
    const std::vector<Case> cases = {
        {"truncated JSON", "config.json", R"({"channels": {)", "While parsing config: "},
        {"invalid TOML", "config.toml", "[proxy\naddress=", "While parsing config: "},
        {"YAML with tabs", "config.yaml", "proxy:\n\taddress: x\n", "While parsing config: "},
        {"binary garbage", "config.json", "\x01\x02\xff\xfe", "While parsing config: "},
        {"deep nesting", "config.json", nullptr, "While parsing config: nesting deeper than"},
        {"bad HCL", "config.hcl", "proxy { address = }", "While parsing config: At 1:"},
        {"properties cannot hold channels", "config.properties", "proxy.address = 1.2.3.4:80\n",
         "no channel config found"},
        {"no channels", "config.json", R"({"proxy":{}})", "no channel config found"},
        {"channels a list", "config.json", R"({"channels":[]})", "channels must be a map"},
        {"channel value a map", "config.json", R"({"channels":{"x":{}}})",
         "channels.x must be a list"},
        {"verify-tls a text", "config.json",
         R"({"channels":{"x":[{"url":"http://a","verify-tls":"no"}]}})",
         "channels.x: verify-tls must be a boolean"},
        {"key a number", "config.json", R"({"channels":{"x":[{"url":"http://a","key":5}]}})",
         "channels.x: key must be a text"},
        {"callbacks a list", "config.json", R"({"channels":{},"callbacks":[]})",
         "callbacks must be a map"},
        {"hooks a map", "config.json", R"({"channels":{},"callbacks":{"notifyonupdate":{}}})",
         "callbacks.notifyOnUpdate must be a list"},
        {"kest.host not a URL", "config.json", R"({"kest":{"host":"http://[::1"},"channels":{}})",
         "parse \"http://[::1\": "},
        {"cache.compress a text", "config.json", R"({"cache":{"compress":"no"},"channels":{}})",
         "cache.compress must be a boolean"},
        {"cache.workspaces a map", "config.json", R"({"cache":{"workspaces":{}},"channels":{}})",
         "cache.workspaces: must be a list of texts"},
        {"cache.workspaces holding a number", "config.json",
         R"({"cache":{"workspaces":["live",5]},"channels":{}})",
         "cache.workspaces: must be a list of texts"},
        {"cache.workspaces with an unsafe name", "config.json",
         R"({"cache":{"workspaces":["live","a/b"]},"channels":{}})",
         "cache.workspaces: \"a/b\" is not a workspace name"},
        {"cache.maxWorkspaces zero", "config.json",
         R"({"cache":{"maxWorkspaces":0},"channels":{}})",
         "cache.maxWorkspaces: must be a whole number of at least 1, not 0"},
        {"cache.maxWorkspaces negative", "config.toml", "[cache]\nmaxWorkspaces = -3\n[channels]\n",
         "cache.maxWorkspaces: must be a whole number of at least 1, not -3"},
        {"cache.maxWorkspaces a fraction", "config.json",
         R"({"cache":{"maxWorkspaces":2.5},"channels":{}})",
         "cache.maxWorkspaces: must be a whole number of at least 1"},
        {"cache.maxWorkspaces a word", "config.yaml",
         "cache:\n  maxWorkspaces: many\nchannels: {}\n",
         "cache.maxWorkspaces: must be a whole number of at least 1, not many"},
        {"cache.maxWorkspaces a boolean", "config.json",
         R"({"cache":{"maxWorkspaces":true},"channels":{}})",
         "cache.maxWorkspaces: must be a whole number of at least 1"},
        {"cluster.redis another scheme", "config.json",
         R"({"cluster":{"redis":"rediss://h"},"channels":{}})",
         "cluster.redis: the scheme must be redis"},
        {"cluster.redis no URL", "config.json",
         R"({"cluster":{"redis":"redis://u:pass word@h"},"channels":{}})",
         "cluster.redis: not a URL: "},
        {"cluster.redis bad port", "config.json",
         R"({"cluster":{"redis":"redis://h:99999"},"channels":{}})", "cluster.redis: invalid port"},
        {"cluster.advertise https", "config.json",
         R"({"cluster":{"redis":"redis://h","advertise":"https://a:8080"},"channels":{}})",
         "cluster.advertise: the scheme must be http"},
        {"cluster.advertise with a path", "config.json",
         R"({"cluster":{"redis":"redis://h","advertise":"http://a:8080/x"},"channels":{}})",
         "cluster.advertise: only a scheme, a host and a port"},
        {"cluster.advertise without redis", "config.json",
         R"({"cluster":{"advertise":"http://a:8080"},"channels":{}})",
         "cluster.advertise: needs cluster.redis"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove_all(dir_);
        // 100,000 opening and as many closing brackets are well-formed JSON, so depth is the sole
        // reason to refuse them. A reader recursing without a limit could run out of stack here.
        std::string content =
            c.content ? c.content : std::string(100000, '[') + std::string(100000, ']');
        if (!c.content) content = "{\"a\":" + content + "}";
        Loaded loaded = loadFile(c.file, content);
        ASSERT_FALSE(loaded.config);
        EXPECT_THAT(loaded.config.error(), ::testing::StartsWith(c.error));
        EXPECT_THAT(loaded.config.error(), ::testing::Not(::testing::HasSubstr("pass word")));
    }
}

TEST_F(ConfigTest, WorkspaceLimitsReadAlikeInTheStructuredFormats) {
    struct Case {
        const char* file;
        const char* content;
    };
    const Case cases[] = {
        {"config.json",
         R"({"cache":{"workspaces":["live","stage"],"maxWorkspaces":20},"channels":{}})"},
        {"config.toml",
         "[cache]\nworkspaces = [\"live\", \"stage\"]\nmaxWorkspaces = 20\n"
         "[channels]\n"},
        {"config.yaml", "cache:\n  workspaces: [live, stage]\n  maxWorkspaces: 20\nchannels: {}\n"},
        {"config.hcl",
         "cache {\n  workspaces = [\"live\", \"stage\"]\n  maxWorkspaces = 20\n}\n"
         "channels {}\n"},
        // Texts, as properties files hold them: the names separated by commas.
        {"config.json", R"({"cache":{"workspaces":"live, stage,","maxWorkspaces":"20"},)"
                        R"("channels":{}})"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.content);
        fs::remove_all(dir_);
        Loaded loaded = loadFile(c.file, c.content);
        ASSERT_TRUE(loaded.config) << loaded.config.error();
        // For the text "live, stage," this means splitting at commas, dropping the blank before
        // stage and ignoring the empty piece after the last comma. The text "20" likewise ends as
        // the number 20.
        EXPECT_EQ(loaded.config->cache.workspaces, (std::vector<std::string>{"live", "stage"}));
        EXPECT_EQ(loaded.config->cache.maxWorkspaces, 20u);
    }
    // The last round left a config.json, which this one overwrites, so the directory needs no
    // clearing.
    Loaded defaults = loadFile("config.json", R"({"channels":{}})");
    ASSERT_TRUE(defaults.config) << defaults.config.error();
    EXPECT_TRUE(defaults.config->cache.workspaces.empty());
    EXPECT_EQ(defaults.config->cache.maxWorkspaces, 1000u);
}

// A boolean in every format, or the text of one (what properties files and
// environment-minded writers give); anything else names the key.
TEST_F(ConfigTest, LogRequestsIsTrueOrFalse) {
    struct Case {
        const char* file;
        const char* content;
        std::optional<bool> requests;  // none: refused
    };
    // Absent and null both give true. The text "false" is accepted like the boolean, but 0 and
    // "no" are refused rather than read as false.
    const std::vector<Case> cases = {
        {"config.json", R"({"channels":{}})", true},
        {"config.json", R"({"log":{"requests":false},"channels":{}})", false},
        {"config.json", R"({"log":{"requests":true},"channels":{}})", true},
        {"config.json", R"({"log":{"requests":"false"},"channels":{}})", false},
        {"config.json", R"({"log":{"requests":null},"channels":{}})", true},
        {"config.toml", "[log]\nrequests = false\n[channels]\n", false},
        {"config.yaml", "log:\n  requests: false\nchannels: {}\n", false},
        {"config.hcl", "log { requests = false }\nchannels {}\n", false},
        {"config.json", R"({"log":{"requests":0},"channels":{}})", std::nullopt},
        {"config.json", R"({"log":{"requests":"no"},"channels":{}})", std::nullopt},
        {"config.json", R"({"log":{"requests":{}},"channels":{}})", std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.file) + ": " + c.content);
        fs::remove_all(dir_);
        Loaded loaded = loadFile(c.file, c.content);
        if (!c.requests) {
            ASSERT_FALSE(loaded.config);
            // Compared in full: the message is the same for 0, "no" and {} and doesn't repeat the
            // value.
            EXPECT_EQ(loaded.config.error(), "log.requests: must be true or false");
            continue;
        }
        ASSERT_TRUE(loaded.config) << loaded.config.error();
        EXPECT_EQ(loaded.config->log.requests, *c.requests);
    }
}

TEST_F(ConfigTest, AdvertisedBaseKeepsSchemeHostAndPort) {
    // A lone trailing slash is dropped, whereas a real path such as /x is refused in
    // FailuresNameTheirCause. No port is added when none is written, and an explicit :80 stays
    // although it is the default for http. IPv6 brackets stay as well.
    for (const auto& [written, kept] : std::vector<std::pair<std::string, std::string>>{
             {"http://10.0.0.5:8080", "http://10.0.0.5:8080"},
             {"http://proxy-1.internal/", "http://proxy-1.internal"},
             {"http://[::1]:80", "http://[::1]:80"}}) {
        // cluster.redis is set because advertise is refused without it.
        Loaded loaded = loadFile("config.json", R"({"cluster":{"redis":"redis://h","advertise":")" +
                                                    written + R"("},"channels":{}})");
        ASSERT_TRUE(loaded.config) << written << ": " << loaded.config.error();
        EXPECT_EQ(loaded.config->cluster.advertise, kept);
    }
}

// Directories are tried in the given order, and within one directory the file type decides. So
// etc/config.json wins first, and once it is removed etc/config.hcl still beats cwd/config.json: a
// later directory isn't reached while an earlier one has a match.
TEST_F(ConfigTest, FileSearchOrder) {
    fs::path first = dir_ / "etc", second = dir_ / "cwd";
    write("config.hcl", "proxy { address = \"from-first-dir\" }\nchannels {}\n", first);
    write("config.json", R"({"proxy":{"address":"from-second-dir"},"channels":{}})", second);
    write("config.json", R"({"proxy":{"address":"json-before-toml"},"channels":{}})", first);
    Loaded loaded = load({first.string(), second.string()});
    ASSERT_TRUE(loaded.config) << loaded.config.error();
    EXPECT_EQ(loaded.config->proxy.address, "json-before-toml");
    fs::remove(first / "config.json");
    EXPECT_EQ(load({first.string(), second.string()}).config->proxy.address, "from-first-dir");

    // A directory of a config name counts as found, and reading it fails.
    fs::create_directories(dir_ / "d" / "config.json");
    // A readable config.toml beside it shows that the search doesn't move on to another type after
    // the failed read.
    write("config.toml", "x = 1", dir_ / "d");
    auto dirFound = load({(dir_ / "d").string()});
    ASSERT_FALSE(dirFound.config);
    EXPECT_THAT(dirFound.config.error(), ::testing::HasSubstr("is a directory"));

    auto missing = load({"/nonexistent-a", "/nonexistent-b"});
    ASSERT_FALSE(missing.config);
    EXPECT_EQ(missing.config.error(),
              "Config File \"config\" Not Found in \"[/nonexistent-a /nonexistent-b]\"");
}

TEST_F(ConfigTest, UnreadableFileIsAnError) {
    if (::geteuid() == 0) GTEST_SKIP() << "root reads every file";
    write("config.json", "{}");
    // remove_all in TearDown still works, as deleting a file needs write permission on its
    // directory and not on the file.
    fs::permissions(dir_ / "config.json", fs::perms::none);
    auto loaded = load();
    ASSERT_FALSE(loaded.config);
    // The document {} would be refused anyway for its lack of channels, so the text has to be
    // checked and not just the failure.
    EXPECT_THAT(loaded.config.error(), ::testing::HasSubstr("permission denied"));
}

TEST(ConfigDefaults, SearchEtcThenWorkingDirectory) {
    ConfigSearch search = ConfigSetDefaults();
    // Guards the access to the first and last element, which is undefined on an empty vector.
    // Directories in between aren't checked.
    ASSERT_GE(search.directories.size(), 1u);
    EXPECT_EQ(search.directories[0], "/etc/tolvrane");
    EXPECT_EQ(search.directories.back(), fs::current_path().string());
}

}  // namespace
}  // namespace tolvrane
