#pragma once

#include <filesystem>
#include <memory>
#include <string>

#include "fake_server.hpp"
#include "proxy_under_test.hpp"

namespace testsupport {

// A CMS whose export of any workspace is {"a":1} and whose pages read "page".
FakeServer::Handler exportAndPageCms();

// The proxy in front of the upstream with its access log in the file, in the
// format given ("combined" or "json"), and a metrics listener on the port if any.
std::unique_ptr<ProxyUnderTest> proxyLoggingTo(const FakeServer& upstream,
                                               const std::filesystem::path& file,
                                               const std::string& format, int metricsPort = 0);

}  // namespace testsupport
