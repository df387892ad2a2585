#pragma once

namespace tolvrane {

// The codings an export is kept and answered in: the plain file, and the
// compressed variants made of it.
enum class ContentCoding { Identity, Gzip, Zstd };

// Which compressed variants there are of one export.
struct Variants {
    bool gzip = false;
    bool zstd = false;
    bool operator==(const Variants&) const = default;
};

}  // namespace tolvrane
