#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>

#include "fake_server.hpp"
#include "http_client.hpp"
#include "process.hpp"
#include "proxy_under_test.hpp"

namespace {

using namespace testsupport;
using ::testing::HasSubstr;
using ::testing::Not;

struct Outcome {
    int status;
    std::string log;
    std::string output;  // standard output
};

// Runs the binary in a directory holding the given config.json (none when empty).
Outcome runTolvrane(const std::string& config, std::map<std::string, std::string> extraEnv = {},
                    std::vector<std::string> args = {}) {
    TempDir dir;
    if (!config.empty()) dir.write("config.json", config);
    auto env = baseEnvironment();
    for (auto& [k, v] : extraEnv) env[k] = v;
    Process process(tolvraneBinary(), args, env, dir.path());
    int status = process.wait(std::chrono::seconds(20));
    return {status, process.log(), process.output()};
}

std::string configWith(const std::string& address, const std::string& cache = "{}",
                       const std::string& metricsAddress = "") {
    std::string metrics =
        metricsAddress.empty() ? "" : R"(,"metrics":{"address":")" + metricsAddress + R"("})";
    return R"({"proxy":{"address":")" + address +
           R"("},"kest":{"host":"http://user:pw@127.0.0.1:9"},"cache":)" + cache + metrics +
           R"(,"channels":{}})";
}

std::string configOn(int port, const std::string& cache = "{}") {
    return configWith("127.0.0.1:" + std::to_string(port), cache);
}

TEST(Startup, FatalErrorsEndWithTheirLineAndStatus) {
    if (std::filesystem::exists("/etc/tolvrane")) GTEST_SKIP() << "/etc/tolvrane exists here";
    struct Case {
        const char* name;
        std::string config;
        std::map<std::string, std::string> env;
        std::vector<std::string> args;
        int status;
        std::string line;
        bool afterStartLine = false;  // the line is logged after the start line
    };
    int port = freePort();
    const std::string listening = "127.0.0.1:" + std::to_string(port);
    const std::vector<Case> cases = {
        {"no config and no key: only the config error",
         "",
         {},
         {},
         1,
         "failed to read config: Config File \"config\" Not Found in"},
        {"malformed config",
         "{\"channels\":",
         {{"API_KEY", "k"}},
         {},
         1,
         "failed to read config: While parsing config: "},
        {"no API_KEY", configOn(port), {}, {}, 1, "missing env variable API_KEY"},
        {"empty API_KEY", configOn(port), {{"API_KEY", ""}}, {}, 1, "missing env variable API_KEY"},
        {"unknown option",
         configOn(port),
         {{"API_KEY", "k"}},
         {"-x"},
         2,
         "flag provided but not defined: -x\nUsage of "},
        {"bad duration",
         configOn(port, R"({"autoUpdateDuration":"5x"})"),
         {{"API_KEY", "k"}},
         {},
         1,
         "invalid auto-update duration value: time: unknown unit \"x\" in duration \"5x\""},
        {"number as duration",
         configOn(port, R"({"autoUpdateDuration":300})"),
         {{"API_KEY", "k"}},
         {},
         1,
         "invalid auto-update duration value: time: missing unit in duration \"300\""},
        {"zero duration",
         configOn(port, R"({"autoUpdateDuration":"0s"})"),
         {{"API_KEY", "k"}},
         {},
         1,
         "invalid auto-update duration value: "},
        {"an access log that cannot be opened",
         configOn(port, R"({},"log":{"access":"/nonexistent-tolvrane-dir/access.log"})"),
         {{"API_KEY", "k"}},
         {},
         1,
         "failed to read config: log.access: open /nonexistent-tolvrane-dir/access.log: no such "
         "file or directory"},
        {"an access log format that is none",
         configOn(port, R"({},"log":{"accessFormat":"apache"})"),
         {{"API_KEY", "k"}},
         {},
         1,
         "failed to read config: log.accessFormat: must be combined or json"},
        {"a cache directory whose parent does not exist",
         configOn(port, R"({"directory":"/nonexistent-tolvrane-dir/cache"})"),
         {{"API_KEY", "k"}},
         {},
         1,
         "failed to read config: cache.directory /nonexistent-tolvrane-dir/cache: does not exist, "
         "nor does its parent /nonexistent-tolvrane-dir\n"},
        {"a cache directory that is a file",
         configOn(port, R"({"directory":"config.json"})"),
         {{"API_KEY", "k"}},
         {},
         1,
         "failed to read config: cache.directory config.json: not a directory\n"},
        {"bad header time-out",
         configWith(listening + R"(","readHeaderTimeout":"soon)"),
         {{"API_KEY", "k"}},
         {},
         1,
         "invalid read header timeout value: time: invalid duration \"soon\""},
        {"zero header time-out",
         configWith(listening + R"(","readHeaderTimeout":"0s)"),
         {{"API_KEY", "k"}},
         {},
         1,
         "invalid read header timeout value: the duration must be greater than zero"},
        {"bad listen address",
         configWith("256.1.1.1:" + std::to_string(port)),
         {{"API_KEY", "k"}},
         {},
         1,
         "listen tcp 256.1.1.1:",
         true},
        {"port past 65535",
         configWith("127.0.0.1:99999"),
         {{"API_KEY", "k"}},
         {},
         1,
         "listen tcp: address 99999: invalid port\n",
         true},
        {"port 65536",
         configWith("127.0.0.1:65536"),
         {{"API_KEY", "k"}},
         {},
         1,
         "listen tcp: address 65536: invalid port\n",
         true},
        {"negative port",
         configWith("127.0.0.1:-1"),
         {{"API_KEY", "k"}},
         {},
         1,
         "listen tcp: address -1: invalid port\n",
         true},
        {"port past 65535 on all interfaces",
         configWith(":70000"),
         {{"API_KEY", "k"}},
         {},
         1,
         "listen tcp: address 70000: invalid port\n",
         true},
        {"port past 64 bits",
         configWith("127.0.0.1:18446744073709551617"),
         {{"API_KEY", "k"}},
         {},
         1,
         "listen tcp: address 18446744073709551617: invalid port\n",
         true},
        {"metrics port past 65535",
         configWith(listening, "{}", "127.0.0.1:70000"),
         {{"API_KEY", "k"}},
         {},
         1,
         "listen tcp: address 70000: invalid port\n",
         true},
        {"negative metrics port",
         configWith(listening, "{}", "127.0.0.1:-1"),
         {{"API_KEY", "k"}},
         {},
         1,
         "listen tcp: address -1: invalid port\n",
         true},
        {"unknown service as port",
         configWith("127.0.0.1:no-such-service"),
         {{"API_KEY", "k"}},
         {},
         1,
         "listen tcp: lookup tcp/no-such-service: unknown port\n",
         true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Outcome run = runTolvrane(c.config, c.env, c.args);
        EXPECT_EQ(run.status, c.status);
        EXPECT_THAT(run.log, HasSubstr(c.line));
        if (c.afterStartLine) {
            size_t start = run.log.find("start proxy on ");
            EXPECT_NE(start, std::string::npos);
            EXPECT_GT(run.log.find(c.line), start);
        } else {
            EXPECT_THAT(run.log, Not(HasSubstr("start proxy on ")));
        }
    }
    EXPECT_THAT(runTolvrane("", {}).log, Not(HasSubstr("API_KEY")));
    EXPECT_THAT(runTolvrane(configOn(port), {{"API_KEY", "k"}}, {"-h"}).log,
                Not(HasSubstr("flag provided")));
}

// Without a configuration file anywhere the search looks, and without API_KEY.
TEST(Startup, HelpAndVersionAnswerWithoutAConfiguration) {
    if (std::filesystem::exists("/etc/tolvrane")) GTEST_SKIP() << "/etc/tolvrane exists here";
    for (const char* help : {"-h", "--help", "-help"}) {
        SCOPED_TRACE(help);
        Outcome run = runTolvrane("", {}, {help});
        EXPECT_EQ(run.status, 0);
        EXPECT_EQ(run.log, "");
        EXPECT_THAT(run.output, HasSubstr("Usage of "));
        EXPECT_THAT(run.output, HasSubstr("-t, --check-config [FILE]"));
        EXPECT_THAT(run.output, HasSubstr("--version"));
        EXPECT_THAT(run.output, HasSubstr("Exit statuses:\n  0  "));
    }
    Outcome version = runTolvrane("", {}, {"--version"});
    EXPECT_EQ(version.status, 0);
    EXPECT_EQ(version.output, std::string("tolvrane ") + TOLVRANE_VERSION + "\n");
    EXPECT_EQ(version.log, "");
    // An option that is none is refused before the configuration is looked for.
    Outcome unknown = runTolvrane("", {}, {"--verbose"});
    EXPECT_EQ(unknown.status, 2);
    EXPECT_THAT(unknown.log,
                ::testing::StartsWith("flag provided but not defined: -verbose\nUsage of "));
    EXPECT_EQ(unknown.output, "");
}

// A missing cache directory used to start, and then every export answered 500.
TEST(Startup, MakesAMissingCacheDirectoryAndServesFromIt) {
    if (std::filesystem::exists("/etc/tolvrane")) GTEST_SKIP() << "/etc/tolvrane exists here";
    FakeServer upstream([](const RecordedRequest&) { return FakeResponse::text(200, "{}"); });
    TempDir dir;
    const int port = freePort();
    const std::filesystem::path cache = dir / "cache";
    dir.write("config.json", R"({"proxy":{"address":"127.0.0.1:)" + std::to_string(port) +
                                 R"("},"kest":{"host":")" + upstream.url() +
                                 R"("},"cache":{"directory":")" + cache.string() +
                                 R"("},"channels":{}})");
    auto env = baseEnvironment();
    env["API_KEY"] = "k";
    Process process(tolvraneBinary(), {}, env, dir.path());
    ASSERT_TRUE(process.waitForLog("start proxy on")) << process.log();
    const std::string log = process.log();
    const size_t created = log.find("created the cache directory " + cache.string() + "\n");
    EXPECT_NE(created, std::string::npos) << log;
    EXPECT_LT(created, log.find("start proxy on"));
    EXPECT_TRUE(std::filesystem::is_directory(cache));
    ASSERT_TRUE(
        waitUntil([&] { return RawConnection(port).connected(); }, std::chrono::seconds(5)));
    EXPECT_EQ(request(port, "GET", "/contentserver/export").status, 200);
    EXPECT_TRUE(std::filesystem::exists(cache / "contentserver-export-live.json"));
    process.signal(SIGTERM);
    EXPECT_EQ(process.wait(), 0);
}

TEST(Startup, NamesUnknownKeysAndGoesOn) {
    if (std::filesystem::exists("/etc/tolvrane")) GTEST_SKIP() << "/etc/tolvrane exists here";
    ProxyUnderTest::Options options;
    options.extraConfig = R"(,"kset":{"host":"http://127.0.0.1:9"})";
    options.cacheSettings = R"(,"autoUpdateDuraton":"1s")";
    options.channels = R"({"hook":[{"url":"http://127.0.0.1:9/x","methd":"PUT"}]})";
    ProxyUnderTest proxy(options);
    ASSERT_TRUE(proxy.started()) << proxy.process().log();
    const std::string log = proxy.process().log();
    const size_t start = log.find("start proxy on");
    for (const std::string line :
         {"unknown key cache.autoUpdateDuraton (did you mean cache.autoUpdateDuration?)\n",
          "unknown key channels.hook[0].methd (did you mean method?)\n",
          "unknown key kset (did you mean kest?)\n"}) {
        EXPECT_EQ(proxy.process().countInLog(line), 1u) << line << log;
        EXPECT_LT(log.find(line), start) << line;
    }
}

TEST(Startup, PortInUseEndsAfterTheStartLine) {
    if (std::filesystem::exists("/etc/tolvrane")) GTEST_SKIP() << "/etc/tolvrane exists here";
    ProxyUnderTest first;
    ASSERT_TRUE(first.started()) << first.process().log();
    std::string config = R"({"proxy":{"address":"127.0.0.1:)" + std::to_string(first.port()) +
                         R"("},"kest":{"host":"http://user:pw@127.0.0.1:9"},"channels":{}})";
    Outcome run = runTolvrane(config, {{"API_KEY", "k"}});
    EXPECT_EQ(run.status, 1);
    EXPECT_THAT(run.log,
                ::testing::ContainsRegex(
                    "start proxy on 127.0.0.1:[0-9]+ for kest http://user:xxxxx@127.0.0.1:9 "
                    "with cache in directory: /tmp\n.*listen tcp 127.0.0.1:[0-9]+: bind: address "
                    "already in use"));
}

TEST(Startup, StartLineAndAutoUpdate) {
    if (std::filesystem::exists("/etc/tolvrane")) GTEST_SKIP() << "/etc/tolvrane exists here";
    ProxyUnderTest::Options options;
    options.autoUpdateDuration = "300ms";
    ProxyUnderTest proxy(options);
    ASSERT_TRUE(proxy.started()) << proxy.process().log();
    ASSERT_TRUE(
        proxy.process().waitForLog("auto update: updating 1 cache", std::chrono::seconds(10), 2));
    std::string log = proxy.process().log();
    EXPECT_THAT(log, HasSubstr("300ms auto update enabled\n"));
    EXPECT_THAT(
        log,
        HasSubstr("auto update: added cache invalidation request to queue for 'live' workspace\n"));
}

TEST(Startup, NoAutoUpdateWithoutDuration) {
    if (std::filesystem::exists("/etc/tolvrane")) GTEST_SKIP() << "/etc/tolvrane exists here";
    ProxyUnderTest proxy;
    ASSERT_TRUE(proxy.started()) << proxy.process().log();
    EXPECT_THAT(proxy.process().log(), Not(HasSubstr("auto update")));
}

}  // namespace
