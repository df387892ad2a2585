// The tolvrane process: command line, configuration, API key, cache directory,
// the auto update loop, the start line, then the HTTP front until it fails.
#include <malloc.h>
#include <sys/resource.h>

#include <csignal>
#include <cstdlib>
#include <expected>
#include <iostream>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tolvrane/base/control_signals.hpp"
#include "tolvrane/base/environment.hpp"
#include "tolvrane/base/log.hpp"
#include "tolvrane/config/check.hpp"
#include "tolvrane/config/config.hpp"
#include "tolvrane/proxy.hpp"

namespace {

// Each client holds a descriptor, a pass-through one a second for its upstream:
// the usual soft limit of 1024 would turn clients away long before the hard
// limit the system grants. A failure leaves the limit as it was.
void raiseDescriptorLimit() {
    rlimit limit{};
    if (::getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur >= limit.rlim_max) return;
    limit.rlim_cur = limit.rlim_max;
    ::setrlimit(RLIMIT_NOFILE, &limit);
}

// Requests take and give back buffers of 32 and 64 KiB; without room at the
// top of the heap, every one of them would shrink and grow it again (brk).
void keepHeapTopRoom() {
    ::mallopt(M_TRIM_THRESHOLD, 4 << 20);  // NOLINT(concurrency-mt-unsafe): no thread runs yet
}

// What the command line asks for.
struct CommandLine {
    enum class Action { Serve, Help, Version, Check } action = Action::Serve;
    std::string file;  // with Check: the file named, empty for the one a start finds
};

std::string usage(const char* program) {
    return std::string("Usage of ") + program +
           ":\n"
           "  tolvrane                 serve, with the configuration file found in /etc/tolvrane\n"
           "                           or the working directory (config.json, .toml, .yaml, ...)\n"
           "  -t, --check-config [FILE]\n"
           "                           check FILE, or the file a start would read, and exit\n"
           "  -h, --help               print this help and exit\n"
           "  --version                print the version and exit\n"
           "Exit statuses:\n"
           "  0  stopped by SIGTERM, SIGINT or SIGQUIT; --check-config found no problem;\n"
           "     --help, --version\n"
           "  1  the start failed (the line before says why); --check-config found problems\n"
           "  2  an option that is not one of these\n";
}

// Options take one dash or two, and a value after "=" or as the next argument;
// the first argument that is no option ends them, and it and the rest are
// ignored. The exit status when the command line is refused, after the usage
// on standard error.
std::expected<CommandLine, int> parseCommandLine(int argc, char** argv) {
    const char* program = argc > 0 ? argv[0] : "tolvrane";
    CommandLine line;
    for (int i = 1; i < argc; ++i) {
        std::string_view arg = argv[i];
        if (arg.size() < 2 || arg[0] != '-' || arg == "--") break;
        std::string_view name = arg.substr(arg[1] == '-' ? 2 : 1);
        if (name.empty() || name[0] == '-' || name[0] == '=') {
            std::cerr << "bad flag syntax: " << arg << "\n" << usage(program);
            return std::unexpected(2);
        }
        const size_t equals = name.find('=');
        std::optional<std::string_view> value;
        if (equals != std::string_view::npos) value = name.substr(equals + 1);
        name = name.substr(0, equals);
        if (name == "h" || name == "help") {
            line.action = CommandLine::Action::Help;
            return line;
        }
        if (name == "version") {
            line.action = CommandLine::Action::Version;
        } else if (name == "t" || name == "check-config") {
            line.action = CommandLine::Action::Check;
            if (!value && i + 1 < argc && argv[i + 1][0] != '-') value = argv[++i];
            line.file = value.value_or("");
        } else {
            std::cerr << "flag provided but not defined: -" << name << "\n" << usage(program);
            return std::unexpected(2);
        }
    }
    return line;
}

// Checks the configuration file, the one named or the one a start would read:
// each problem on a line of standard error, then the verdict. The exit status.
int checkConfiguration(const std::string& named) {
    auto path = named.empty() ? tolvrane::findConfigFile(tolvrane::ConfigSetDefaults())
                              : std::expected<std::string, std::string>(named);
    const std::vector<std::string> problems =
        path ? tolvrane::checkConfigFile(*path, tolvrane::environmentVariable("API_KEY"))
             : std::vector<std::string>{"failed to read config: " + path.error()};
    for (const std::string& problem : problems)
        std::cerr << tolvrane::maskUrlPasswords(problem) << "\n";
    const std::string file = path ? "configuration " + *path : std::string("configuration");
    if (problems.empty()) {
        std::cerr << file << " is fine\n";
        return 0;
    }
    std::cerr << file << " has " << problems.size()
              << (problems.size() == 1 ? " problem\n" : " problems\n");
    return 1;
}

// Tests shorten the workers' pause, the upstream idle time-out, the quiet
// time of an event stream and the life of a group's download lease, and
// lengthen a group download's gathering, through these variables (the
// product keeps 5, 90, 30, 10 s and 50 ms), and may leave out the fetch at
// start.
tolvrane::Timings timingsFromEnvironment() {
    auto milliseconds = [](const char* name, std::chrono::milliseconds fallback) {
        const std::string text = tolvrane::environmentVariable(name);
        return text.empty() ? fallback
                            : std::chrono::milliseconds(std::strtol(text.c_str(), nullptr, 10));
    };
    tolvrane::Timings timings;
    timings.workerPause = milliseconds("TOLVRANE_TEST_WORKER_PAUSE_MS", timings.workerPause);
    timings.upstreamIdleTimeout =
        milliseconds("TOLVRANE_TEST_UPSTREAM_IDLE_MS", timings.upstreamIdleTimeout);
    timings.eventStreamQuiet =
        milliseconds("TOLVRANE_TEST_EVENT_QUIET_MS", timings.eventStreamQuiet);
    timings.leaseLife = milliseconds("TOLVRANE_TEST_LEASE_MS", timings.leaseLife);
    timings.gathering = milliseconds("TOLVRANE_TEST_GATHERING_MS", timings.gathering);
    timings.fetchAtStart = tolvrane::environmentVariable("TOLVRANE_TEST_NO_FETCH_AT_START").empty();
    return timings;
}

}  // namespace

// A throw that reaches main is a fault: terminate names it and keeps the core,
// where unwinding a running Proxy to catch it here would not.
int main(int argc, char** argv) {  // NOLINT(bugprone-exception-escape): see above
    tolvrane::holdControlSignals();
    raiseDescriptorLimit();
    keepHeapTopRoom();
    // Writes to clients that went away must fail as errors, not end the process.
    std::signal(SIGPIPE, SIG_IGN);

    auto command = parseCommandLine(argc, argv);
    if (!command) return command.error();
    switch (command->action) {
        case CommandLine::Action::Help:
            std::cout << usage(argc > 0 ? argv[0] : "tolvrane");
            return 0;
        case CommandLine::Action::Version:
            std::cout << "tolvrane " << TOLVRANE_VERSION << "\n";
            return 0;
        case CommandLine::Action::Check:
            return checkConfiguration(command->file);
        case CommandLine::Action::Serve:
            break;
    }

    auto configFile = tolvrane::findConfigFile(tolvrane::ConfigSetDefaults());
    auto config =
        configFile
            ? tolvrane::readConfigFile(*configFile)
            : std::expected<tolvrane::Config, std::string>(std::unexpected(configFile.error()));
    if (!config) {
        if (configFile)
            for (const std::string& unknown : tolvrane::unknownKeysIn(*configFile))
                tolvrane::logLine(unknown);
        tolvrane::logJoin("failed to read config:", config.error());
        return 1;
    }
    for (const std::string& warning : config->warnings) tolvrane::logLine(warning);
    const std::string apiKey = tolvrane::environmentVariable("API_KEY");
    if (apiKey.empty()) {
        tolvrane::logLine("missing env variable API_KEY");
        return 1;
    }
    // The settings were parsed with the file; the first that is none ends the start here.
    if (auto invalid = tolvrane::invalidDurations(*config); !invalid.empty()) {
        tolvrane::logLine(invalid.front());
        return 1;
    }
    auto directory = tolvrane::prepareCacheDirectory(config->cache.directory,
                                                     tolvrane::MissingDirectory::Create);
    if (!directory) {
        tolvrane::logJoin("failed to read config:", directory.error());
        return 1;
    }
    if (*directory) tolvrane::logLine("created the cache directory " + config->cache.directory);
    tolvrane::Proxy proxy(std::move(*config), apiKey, timingsFromEnvironment());
    proxy.setConfigFile(*configFile);
    if (auto opened = proxy.openAccessLog(); !opened) {
        tolvrane::logJoin("failed to read config:", opened.error());
        return 1;
    }
    const tolvrane::Config& settings = proxy.config();
    proxy.startAutoUpdate();
    tolvrane::logJoin("start proxy on", settings.proxy.address, "for kest",
                      std::string(settings.kest.url.buffer()),
                      "with cache in directory:", settings.cache.directory);
    // Run returns only when listening or serving fails; a stop signal ends the process there.
    auto served = proxy.Run();
    tolvrane::logLine(served ? std::string("http: server stopped") : served.error());
    // The workers and the auto update loop still run on the Proxy: end without unwinding it.
    tolvrane::flushLog();
    std::_Exit(1);
}
