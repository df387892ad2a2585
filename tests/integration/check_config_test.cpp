/*
 * Runs the proxy binary with its check option on configuration files written to a temporary
 * directory, and compares the exit status and what it logged. The first test names services whose
 * use would leave a trace, and expects status 0 and no trace. The second gives files with
 * mistakes, or no file, and expects status 1 with a line for each problem and a final count. Both
 * are skipped on a machine that has /etc/tolvrane.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <unistd.h>

#include "fake_server.hpp"
#include "process.hpp"

namespace {

using namespace testsupport;
using ::testing::HasSubstr;

// Log and output are kept apart because a check reports in the log and leaves the output empty.
struct Checked {
    int status;
    std::string log;
    std::string output;
};

// The process runs inside dir, so a relative name such as config.json is looked up there. The
// entries of env are laid over the base environment; by default they supply API_KEY, and a caller
// that wants it missing passes an empty map. Log and output are read after the wait, when the
// process has ended.
Checked runCheck(const TempDir& dir, std::vector<std::string> args,
                 std::map<std::string, std::string> env = {{"API_KEY", "k"}}) {
    auto environment = baseEnvironment();
    for (auto& [k, v] : env) environment[k] = v;
    Process process(tolvraneBinary(), args, environment, dir.path());
    const int status = process.wait(std::chrono::seconds(20));
    return {status, process.log(), process.output()};
}

// Whether a connection waits to be accepted on the listening socket.
bool connectionWaiting(int listener) {
    // A listening socket polls as readable while a connection is queued on it. The timeout of 0
    // makes this a look without waiting, and a failed poll counts as no connection.
    pollfd readable{listener, POLLIN, 0};
    return ::poll(&readable, 1, 0) == 1;
}

// -t reads what a start reads and reports: the listener, the CMS and Redis
// of the file are never touched. Its proxy port is one this test holds, so
// that a listener the check opened would have failed.
TEST(CheckConfig, AGoodFileIsFineAndNothingIsOpened) {
    if (std::filesystem::exists("/etc/tolvrane")) GTEST_SKIP() << "/etc/tolvrane exists here";
    FakeServer cms([](const RecordedRequest&) { return FakeResponse::text(200, "{}"); });
    int proxyPort = 0, redisPort = 0;
    const int proxyListener = listenOnLoopback(proxyPort);
    const int redisListener = listenOnLoopback(redisPort);
    ASSERT_GE(proxyListener, 0);
    ASSERT_GE(redisListener, 0);
    TempDir dir;
    std::filesystem::create_directories(dir / "cache");
    // Each part would show if it were used: the CMS counts connections and requests, a connection
    // to Redis would stay queued on a listener that never accepts, and the access log would appear
    // as a file.
    const std::string config =
        R"({"proxy":{"address":"127.0.0.1:)" + std::to_string(proxyPort) +
        R"("},"metrics":{"address":"127.0.0.1:)" + std::to_string(freePort()) +
        R"("},"kest":{"host":")" + cms.url() + R"("},"cache":{"directory":")" +
        (dir / "cache").string() +
        R"(","autoUpdateDuration":"1s"},"cluster":{"redis":"redis://127.0.0.1:)" +
        std::to_string(redisPort) + R"("},"log":{"access":")" + (dir / "access.log").string() +
        R"("},"channels":{"hook":[{"url":")" + cms.url() +
        R"(/hook"}]},"callbacks":{"notifyOnUpdate":[{"channel":"hook"}]}})";
    dir.write("config.json", config);

    // Both spellings of the option, first without a file, so that config.json is found in the
    // working directory, then with one, as a separate argument and after an equals sign.
    for (const std::vector<std::string>& args :
         {std::vector<std::string>{"-t"},
          {"--check-config"},
          {"-t", "config.json"},
          {"--check-config=" + (dir / "config.json").string()}}) {
        SCOPED_TRACE(args.back());
        Checked run = runCheck(dir, args);
        EXPECT_EQ(run.status, 0) << run.log;
        // A file named on the command line is reported just as it was given, relative or not; one
        // that was found is reported by its full path. The prefix --check-config= is 15 characters
        // long, so substr(15) leaves the name.
        const std::string file = args.size() == 2 ? args[1]
                                 : args[0].starts_with("--check-config=")
                                     ? args[0].substr(15)
                                     : (dir / "config.json").string();
        // The whole log is compared, so any additional warning fails as well.
        EXPECT_EQ(run.log, "configuration " + file + " is fine\n");
        EXPECT_EQ(run.output, "");
    }
    EXPECT_EQ(cms.requestCount(), 0u);
    // Counting connections also catches one that was opened without sending a request.
    EXPECT_EQ(cms.connectionCount(), 0);
    EXPECT_FALSE(connectionWaiting(redisListener));
    EXPECT_FALSE(std::filesystem::exists(dir / "access.log"));
    ::close(proxyListener);
    ::close(redisListener);
}

TEST(CheckConfig, ABadFileNamesEachProblemAndTheirCount) {
    if (std::filesystem::exists("/etc/tolvrane")) GTEST_SKIP() << "/etc/tolvrane exists here";
    TempDir dir;
    dir.write("config.json", R"({"proxy":{"adress":"127.0.0.1:8080","shutdownTimeout":"soon"},)"
                             R"("cache":{"directory":"/nonexistent-tolvrane-dir/cache"},)"
                             R"("log":{"access":"/nonexistent-tolvrane-dir/access.log"},)"
                             R"("channels":{"hook":[{"urll":"http://127.0.0.1:9"}]},)"
                             R"("callbacks":{"notifyOnUpdate":[{"channel":"hook"}]}})");
    Checked run = runCheck(dir, {"-t"}, {});
    EXPECT_EQ(run.status, 1);
    // Eight lines before the summary, in a fixed order. One mistake can count more than once: the
    // misspelt urll gives an unknown key, a host that cannot be read and then a channel that is
    // not defined, three of the eight.
    EXPECT_EQ(run.log,
              "unknown key channels.hook[0].urll (did you mean url?)\n"
              "unknown key proxy.adress (did you mean proxy.address?)\n"
              "unable to read host config for channel hook\n"
              "channel not defined hook\n"
              "missing env variable API_KEY\n"
              "invalid shutdown timeout value: time: invalid duration \"soon\"\n"
              "failed to read config: cache.directory /nonexistent-tolvrane-dir/cache: does not "
              "exist, nor does its parent /nonexistent-tolvrane-dir\n"
              "failed to read config: log.access: open /nonexistent-tolvrane-dir/access.log: no "
              "such file or directory\n"
              "configuration " +
                  (dir / "config.json").string() + " has 8 problems\n");

    // One problem, in the singular; and a file that is not there is one.
    dir.write("config.json", R"({"channels":{},"log":{"acessFormat":"json"}})");
    // The default environment supplies API_KEY here, so the misspelt key is the only problem.
    run = runCheck(dir, {"-t"});
    EXPECT_EQ(run.status, 1);
    EXPECT_EQ(run.log,
              "unknown key log.acessFormat (did you mean log.accessFormat?)\n"
              "configuration " +
                  (dir / "config.json").string() + " has 1 problem\n");
    run = runCheck(dir, {"-t", "other.json"});
    EXPECT_EQ(run.status, 1);
    EXPECT_EQ(run.log,
              "failed to read config: open other.json: no such file or directory\n"
              "configuration other.json has 1 problem\n");
    std::filesystem::remove(dir / "config.json");
    run = runCheck(dir, {"-t"});
    EXPECT_EQ(run.status, 1);
    // Only the start of the message is compared, as the text goes on after "in". No file was
    // found, so the summary names none; the newline before it shows that it begins a line of its
    // own.
    EXPECT_THAT(run.log, HasSubstr("failed to read config: Config File \"config\" Not Found in"));
    EXPECT_THAT(run.log, HasSubstr("\nconfiguration has 1 problem\n"));
}

}  // namespace
