/*
 * Checks that keys the configuration doesn't know are reported, each with the closest known key
 * when one is near. The first test turns text of several formats into a tree with readDocument and
 * hands it straight to unknownKeys; the second measures single words with nearestKey. The last
 * goes through configFromText and shows that such keys end as warnings on a usable Config and not
 * as errors.
 */
#include "tolvrane/config/file/unknown_keys.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "tolvrane/config/config.hpp"
#include "tolvrane/config/file/readers.hpp"

namespace tolvrane::configfile {
namespace {

using ::testing::ElementsAreArray;

// Each format's tree, as its reader builds it: the names a key is found by
// and the one suggested for it.
TEST(UnknownKeys, AreNamedWithTheNearestKnownKeyInEveryFormat) {
    struct Case {
        const char* name;
        Format format;
        const char* text;
        // The path as written in the file, with list positions in brackets, and the suggestion,
        // which is empty when no known key is near. ElementsAreArray compares in order, so rows
        // must be listed by path in byte order, where channels.Hook comes before channels.chat.
        std::vector<UnknownKey> unknown;
    };
    // Section keys match in any case, so ADDRESS is known, but keys of list entries must match
    // exactly and URL is reported. A suggestion is a whole path for a section key and a bare name
    // for a list entry's key. A misspelt section such as kset is reported once, without the host
    // inside it. A literal cache.directory is known, while callbacks.notifyOnUpdate written as one
    // dotted key is reported. Values of an unexpected shape, such as a text at cache, add nothing
    // here.
    const std::vector<Case> cases = {
        {"misspellings in each section",
         Format::Json,
         R"({"proxy":{"adress":"a","shutdownTimout":"1s","readHeaderTimeot":"1s"},
             "metrics":{"addres":"a"},"kest":{"hots":"h"},
             "cache":{"directry":"d","compres":true,"workspace":[],"maxWorkspace":3,
                      "autoUpdateDuraton":"1m"},
             "cluster":{"rediss":"r","advertize":"a"},
             "log":{"acess":"stderr","acessFormat":"json","request":false},
             "chanels":{},"callback":{},"channels":{}})",
         {{"cache.autoUpdateDuraton", "cache.autoUpdateDuration"},
          {"cache.compres", "cache.compress"},
          {"cache.directry", "cache.directory"},
          {"cache.maxWorkspace", "cache.maxWorkspaces"},
          {"cache.workspace", "cache.workspaces"},
          {"callback", "callbacks"},
          {"chanels", "channels"},
          {"cluster.advertize", "cluster.advertise"},
          {"cluster.rediss", "cluster.redis"},
          {"kest.hots", "kest.host"},
          {"log.acess", "log.access"},
          {"log.acessFormat", "log.accessFormat"},
          {"log.request", "log.requests"},
          {"metrics.addres", "metrics.address"},
          {"proxy.adress", "proxy.address"},
          {"proxy.readHeaderTimeot", "proxy.readHeaderTimeout"},
          {"proxy.shutdownTimout", "proxy.shutdownTimeout"}}},
        {"sections match in any case; the key is named as written",
         Format::Json,
         R"({"PROXY":{"ADDRESS":"a","Adress":"b"},"Cache":{"AUTOUPDATEDURATION":"1m"},
             "CALLBACKS":{"NotifyOnUpdate":[]},"channels":{}})",
         {{"PROXY.Adress", "proxy.address"}}},
        {"nothing near: no suggestion",
         Format::Json,
         R"({"proxy":{"port":80,"timeout":"1s"},"zzz":1,"x":{"y":1},"channels":{}})",
         {{"proxy.port", ""}, {"proxy.timeout", ""}, {"x", ""}, {"zzz", ""}}},
        {"a section misspelt is named, not what it holds",
         Format::Json,
         R"({"kset":{"host":"h"},"chache":{"directory":"d"},"channels":{}})",
         {{"chache", "cache"}, {"kset", "kest"}}},
        {"literal dotted keys, as the look-up takes them",
         Format::Json,
         R"({"cache.directory":"d","kest.hots":"h","log":{"access.format":"json"},
             "callbacks.notifyOnUpdate":[],"channels":{}})",
         {{"callbacks.notifyOnUpdate", ""},
          {"kest.hots", "kest.host"},
          {"log.access.format", "log.accessFormat"}}},
        {"list entries keep their keys as written",
         Format::Json,
         R"({"channels":{"Hook":[{"url":"u"},{"urll":"u","verify_tls":true,"URL":"u"}],
                         "chat":[{"type":"slack","url":"u","chanel":"#c","name":"n"}]},
             "callbacks":{"notifyOnUpdate":[{"channel":"hook","workspce":"w"},"text"],
                          "onUpdate":[]}})",
         {{"callbacks.notifyOnUpdate[0].workspce", "workspace"},
          {"callbacks.onUpdate", ""},
          {"channels.Hook[1].URL", "url"},
          {"channels.Hook[1].urll", "url"},
          {"channels.Hook[1].verify_tls", "verify-tls"},
          {"channels.chat[0].chanel", "channel"},
          {"channels.chat[0].name", ""}}},
        {"a section or setting of another shape holds no unknown keys",
         Format::Json,
         R"({"cache":"x","kest":{"host":{"hots":1}},"channels":{"a":{"urll":1}},"callbacks":[]})",
         {}},
        {"TOML tables and arrays of tables",
         Format::Toml,
         "[proxy]\nadress = \"a\"\n[log]\nacessFormat = \"json\"\n"
         "[[channels.hook]]\nurll = \"u\"\n[callbacks]\n"
         "notifyOnUpdate = [{ chanel = \"hook\" }]\n",
         {{"callbacks.notifyOnUpdate[0].chanel", "channel"},
          {"channels.hook[0].urll", "url"},
          {"log.acessFormat", "log.accessFormat"},
          {"proxy.adress", "proxy.address"}}},
        {"YAML maps and sequences",
         Format::Yaml,
         "cache:\n  autoUpdateDuraton: 1m\nchannels:\n  hook:\n    - urll: u\n",
         {{"cache.autoUpdateDuraton", "cache.autoUpdateDuration"},
          {"channels.hook[0].urll", "url"}}},
        {"properties hold dotted keys only",
         Format::Properties,
         "proxy.adress = a\nPROXY.ADDRESS = b\ncache.maxWorkspace = 3\nkest.host = h\ntimeout = "
         "1\n",
         {{"cache.maxWorkspace", "cache.maxWorkspaces"},
          {"proxy.adress", "proxy.address"},
          {"timeout", ""}}},
        {"HCL blocks, objects and dotted identifiers",
         Format::Hcl,
         "proxy { adress = \"a\" }\nmetrics.adress = \"m\"\ncluster.redis = \"r\"\n"
         "channels { hook = [{ urll = \"u\" }] }\n",
         {{"channels.hook[0].urll", "url"},
          {"metrics.adress", "metrics.address"},
          {"proxy.adress", "proxy.address"}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // This parses without building a Config, so documents that a full load would refuse, such
        // as one without channels, can be used here.
        auto tree = readDocument(c.format, c.text);
        ASSERT_TRUE(tree) << tree.error();
        EXPECT_THAT(unknownKeys(*tree), ElementsAreArray(c.unknown));
    }
}

TEST(UnknownKeys, NearestKeyAllowsASlipOfTheKeyboard) {
    const std::vector<std::string_view> entry = {"url", "type",   "verify-tls",
                                                 "key", "method", "channel"};
    struct Case {
        std::string_view key;
        std::string nearest;
    };
    // Case is ignored, so URL counts as url. One missing or extra letter still matches, as in ur,
    // metod and urll, and so do swapped letters, as in mehtod. verify-ssl is the farthest match in
    // the table: one letter replaced and two swapped lead to verify-tls. verify lacks four
    // characters and gets nothing.
    const std::vector<Case> cases = {
        {"urll", "url"},
        {"URL", "url"},
        {"ur", "url"},
        {"metod", "method"},
        {"mehtod", "method"},
        {"verifytls", "verify-tls"},
        {"verify-ssl", "verify-tls"},
        {"keys", "key"},
        {"chanel", "channel"},
        {"typ", "type"},
        {"name", ""},
        {"x", ""},
        {"hostname", ""},
        {"verify", ""},
        {"", ""},
    };
    for (const Case& c : cases) EXPECT_EQ(nearestKey(c.key, entry), c.nearest) << c.key;
    // A key as long as a file may hold is near nothing (and measured against nothing).
    EXPECT_EQ(nearestKey(std::string(64 << 20, 'u'), entry), "");
}

TEST(UnknownKeys, AreTheFirstWarningsOfTheConfigAndTheStartGoesOn) {
    auto config = configFromText(
        "json", R"({"proxy":{"adress":"127.0.0.1:1"},"channels":{"hook":[{"urll":"http://a"}]}})");
    ASSERT_TRUE(config) << config.error();
    EXPECT_EQ(config->proxy.address, "0.0.0.0:80");
    // Unknown keys come first, sorted by path, then what building the Config itself reports. The
    // last line is a consequence of the first: with urll in place of url the entry has no address.
    EXPECT_THAT(config->warnings,
                ElementsAreArray({"unknown key channels.hook[0].urll (did you mean url?)",
                                  "unknown key proxy.adress (did you mean proxy.address?)",
                                  "unable to read host config for channel hook"}));
    // Without a suggestion the part in parentheses is left out.
    EXPECT_EQ(unknownKeyLine({"zzz", ""}), "unknown key zzz");
}

}  // namespace
}  // namespace tolvrane::configfile
