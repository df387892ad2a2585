#pragma once

#include <cstdint>
#include <expected>
#include <string>

#include "tolvrane/cache/atomic_file.hpp"

namespace tolvrane {

// Why another instance could not give a version.
enum class PeerFailure {
    Unreachable,  // no connection, or one that broke or stalled
    Refused,      // an answer other than 200 (504: it holds no export)
    Mismatch,     // bytes other than the ones announced
};

struct PeerError {
    PeerFailure cause;
    std::string text;
};

// The version of a workspace's export as announced to the group: the holder
// must send exactly these bytes.
struct AnnouncedExport {
    std::string workspace;
    std::string md5;
    uint64_t size = 0;
};

// Takes the export from another instance's proxy listener, base the URL it
// advertises: its own answer, never a download it would start for us
// (Cache-Control: only-if-cached). The bytes go into the file as they arrive
// and count only when their size and MD5 are the announced ones; a holder
// that cannot be reached, or sends nothing for 5 s, fails within that time.
// The file is left open and unsynced: the refresh syncs it. Blocks.
std::expected<void, PeerError> downloadFromPeer(AtomicFile& file, const std::string& base,
                                                const AnnouncedExport& wanted);

}  // namespace tolvrane
