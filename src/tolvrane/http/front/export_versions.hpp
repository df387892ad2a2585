#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>

#include "tolvrane/http/front/backend.hpp"

namespace tolvrane::http {

// The export versions as one event loop last read them from the backend,
// read again only once the backend's count of changes has moved: an answer
// takes no lock and copies no digest. Used on its loop's thread only.
class ExportVersions {
  public:
    explicit ExportVersions(Backend& backend) : backend_(backend) {}

    // The workspace's version now, or null when it has none; valid until the
    // next call.
    const ExportVersionFiles* find(std::string_view workspace);

  private:
    // Any client can name workspaces; only those with a version are kept,
    // and no more than this many.
    static constexpr size_t kMaxKept = 256;

    Backend& backend_;
    uint64_t changes_ = 0;
    std::map<std::string, ExportVersionFiles, std::less<>> kept_;
};

}  // namespace tolvrane::http
