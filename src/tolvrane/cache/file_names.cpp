/*
 * Builds and parses the file names of the cache as plain string work, without touching the disk.
 * The builders append endings to whatever export name they are given, so a full path from
 * exportFilename keeps its directory. The parsers go the other way and expect a bare name, since
 * they test for the prefix at its very start. Both sides share the constants below, so a name that
 * is built can be recognised again.
 */
#include "tolvrane/cache/file_names.hpp"

#include <algorithm>

namespace tolvrane {

namespace {

constexpr std::string_view kPrefix = "contentserver-export-";
constexpr std::string_view kSuffix = ".json";
constexpr std::string_view kPrevious = ".previous";
constexpr std::string_view kRecord = ".version";
constexpr std::string_view kRecordWritten = ".version.new";
constexpr size_t kDigestLength = 32;  // MD5 in hex

}  // namespace

// Asked for on every export answer: made in one allocation.
std::string exportFilename(std::string_view directory, std::string_view workspace) {
    std::string name;
    // The exact final length, the 1 being the slash, so none of the appends has to grow the
    // string.
    name.reserve(directory.size() + 1 + kPrefix.size() + workspace.size() + kSuffix.size());
    name.append(directory).append("/").append(kPrefix).append(workspace).append(kSuffix);
    return name;
}

std::string downloadFilename(std::string_view exportFilename) {
    return std::string(exportFilename) + ".download";
}

std::string adoptFilename(std::string_view exportFilename) {
    return std::string(exportFilename) + ".adopt";
}

std::string previousFilename(std::string_view exportFilename) {
    return std::string(exportFilename) + std::string(kPrevious);
}

std::string versionRecordFilename(std::string_view exportFilename) {
    return std::string(exportFilename) + std::string(kRecord);
}

std::string_view variantExtension(ContentCoding coding) {
    return coding == ContentCoding::Gzip ? ".gz" : ".zst";
}

std::string variantFilename(std::string_view exportFilename, std::string_view digest,
                            ContentCoding coding) {
    return std::string(exportFilename) + "." + std::string(digest) +
           std::string(variantExtension(coding));
}

// Builds each kind of name for an empty workspace, so its size is the overhead alone. The longest
// is a zstd variant: 21 + 5 for prefix and suffix, then a dot, 32 digest digits and ".zst", 63 in
// all. A limit of 255 thus leaves 192 bytes, and a limit of 63 or less gives 0.
size_t longestWorkspaceName(size_t longestFileName) {
    const std::string exportName = std::string(kPrefix) + std::string(kSuffix);
    size_t longest = 0;
    for (ContentCoding coding : {ContentCoding::Gzip, ContentCoding::Zstd}) {
        const std::string_view extension = variantExtension(coding);
        longest = std::max(
            {longest, downloadFilename(exportName).size() + extension.size(),
             adoptFilename(exportName).size() + extension.size(),
             previousFilename(exportName).size(), exportName.size() + kRecordWritten.size(),
             variantFilename(exportName, std::string(kDigestLength, '0'), coding).size()});
    }
    return longestFileName > longest ? longestFileName - longest : 0;
}

bool isVariantTemporaryName(std::string_view name) {
    if (!name.starts_with(kPrefix)) return false;
    // These endings are spelled out again in downloadFilename and adoptFilename, and must change
    // together with them.
    for (std::string_view work : {".download", ".adopt"}) {
        for (ContentCoding coding : {ContentCoding::Gzip, ContentCoding::Zstd}) {
            const std::string ending =
                std::string(kSuffix) + std::string(work) + std::string(variantExtension(coding));
            // Strictly longer, so at least one byte of workspace name stands between prefix and
            // ending.
            if (name.size() > kPrefix.size() + ending.size() && name.ends_with(ending)) return true;
        }
    }
    return false;
}

bool isRecordTemporaryName(std::string_view name) {
    const std::string ending = std::string(kSuffix) + std::string(kRecordWritten);
    return name.starts_with(kPrefix) && name.size() > kPrefix.size() + ending.size() &&
           name.ends_with(ending);
}

std::optional<std::string> workspaceOfExportName(std::string_view name) {
    // The length test rejects an empty workspace and keeps the subtraction below from wrapping
    // around.
    if (name.size() <= kPrefix.size() + kSuffix.size() || !name.starts_with(kPrefix) ||
        !name.ends_with(kSuffix)) {
        return std::nullopt;
    }
    return std::string(name.substr(kPrefix.size(), name.size() - kPrefix.size() - kSuffix.size()));
}

std::optional<std::string> exportNameOfPrevious(std::string_view name) {
    if (!name.ends_with(kPrevious)) return std::nullopt;
    name.remove_suffix(kPrevious.size());
    // What is left must itself be an export name.
    if (!workspaceOfExportName(name)) return std::nullopt;
    return std::string(name);
}

std::optional<std::string_view> digestOfVariantName(std::string_view name,
                                                    std::string_view workspace) {
    const std::string prefix =
        std::string(kPrefix) + std::string(workspace) + std::string(kSuffix) + ".";
    if (!name.starts_with(prefix)) return std::nullopt;
    std::string_view rest = name.substr(prefix.size());
    // The length is tested first, so that the index stays inside the view; "download.gz" is
    // already too short here.
    if (rest.size() <= kDigestLength || rest[kDigestLength] != '.') return std::nullopt;
    std::string_view digest = rest.substr(0, kDigestLength), extension = rest.substr(kDigestLength);
    if (extension != ".gz" && extension != ".zst") return std::nullopt;
    if (digest.find_first_not_of("0123456789abcdef") != std::string_view::npos) return std::nullopt;
    // A view into the caller's name, valid only as long as those characters are.
    return digest;
}

}  // namespace tolvrane
