/*
 * Sets up both ends of an access log test: a handler that answers export targets with JSON and all
 * other targets with a page, and a proxy whose configuration gains a log section.
 */
#include "access_logging.hpp"

namespace testsupport {

FakeServer::Handler exportAndPageCms() {
    return [](const RecordedRequest& r) {
        if (r.target.starts_with("/contentserver/export"))
            return FakeResponse::text(200, R"({"a":1})");
        return FakeResponse::text(200, "page");
    };
}

std::unique_ptr<ProxyUnderTest> proxyLoggingTo(const FakeServer& upstream,
                                               const std::filesystem::path& file,
                                               const std::string& format, int metricsPort) {
    ProxyUnderTest::Options options;
    options.upstream = upstream.url();
    options.metricsPort = metricsPort;
    // The path and the format go into the JSON unescaped, so neither may hold a bare quote or
    // backslash.
    options.extraConfig =
        R"(,"log":{"access":")" + file.string() + R"(","accessFormat":")" + format + "\"}";
    return std::make_unique<ProxyUnderTest>(options);
}

}  // namespace testsupport
