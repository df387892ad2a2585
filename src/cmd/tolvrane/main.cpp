// The tolvrane process: configuration, API key, command line, the auto update
// loop, the start line, then the HTTP front until it fails.
#include <malloc.h>
#include <sys/resource.h>

#include <csignal>
#include <cstdlib>
#include <iostream>
#include <optional>
#include <string>

#include "tolvrane/base/control_signals.hpp"
#include "tolvrane/base/environment.hpp"
#include "tolvrane/base/log.hpp"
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

// The program has no options; anything that looks like one ends it with status 2
// (the exit status returned, after the usage on standard error).
std::optional<int> refusedCommandLine(int argc, char** argv) {
    const std::string usage = std::string("Usage of ") + (argc > 0 ? argv[0] : "tolvrane") + ":\n";
    // The lines the configuration logged come first.
    if (argc > 1) tolvrane::flushLog();
    for (int i = 1; i < argc; ++i) {
        std::string_view arg = argv[i];
        if (arg.size() < 2 || arg[0] != '-') return std::nullopt;
        if (arg == "--") return std::nullopt;
        std::string_view name = arg.substr(arg[1] == '-' ? 2 : 1);
        if (name.empty() || name[0] == '-' || name[0] == '=') {
            std::cerr << "bad flag syntax: " << arg << "\n" << usage;
            return 2;
        }
        name = name.substr(0, name.find('='));
        if (name == "h" || name == "help") {
            std::cerr << usage;
            return 2;
        }
        std::cerr << "flag provided but not defined: -" << name << "\n" << usage;
        return 2;
    }
    return std::nullopt;
}

// Tests shorten the workers' pause, the upstream idle time-out, the quiet
// time of an event stream and the life of a group's download lease through
// these variables (the product keeps 5, 90, 30 and 10 s), and may leave out
// the fetch at start.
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

    auto configFile = tolvrane::findConfigFile(tolvrane::ConfigSetDefaults());
    auto config =
        configFile
            ? tolvrane::readConfigFile(*configFile)
            : std::expected<tolvrane::Config, std::string>(std::unexpected(configFile.error()));
    if (!config) {
        tolvrane::logJoin("failed to read config:", config.error());
        return 1;
    }
    const std::string apiKey = tolvrane::environmentVariable("API_KEY");
    if (apiKey.empty()) {
        tolvrane::logLine("missing env variable API_KEY");
        return 1;
    }
    if (auto refused = refusedCommandLine(argc, argv)) return *refused;

    // The settings were parsed with the file; a text that is none ends the start here, in this
    // order.
    if (!config->proxy.shutdownTimeout) {
        tolvrane::logLine("invalid shutdown timeout value: " +
                          config->proxy.shutdownTimeout.error());
        return 1;
    }
    if (!config->proxy.readHeaderTimeout) {
        tolvrane::logLine("invalid read header timeout value: " +
                          config->proxy.readHeaderTimeout.error());
        return 1;
    }
    tolvrane::Proxy proxy(std::move(*config), apiKey, timingsFromEnvironment());
    proxy.setConfigFile(*configFile);
    if (auto opened = proxy.openAccessLog(); !opened) {
        tolvrane::logJoin("failed to read config:", opened.error());
        return 1;
    }
    const tolvrane::Config& settings = proxy.config();
    if (!settings.cache.autoUpdatePeriod) {
        tolvrane::logLine("invalid auto-update duration value: " +
                          settings.cache.autoUpdatePeriod.error());
        return 1;
    }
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
