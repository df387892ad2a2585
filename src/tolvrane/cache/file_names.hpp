#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "tolvrane/base/content_coding.hpp"

namespace tolvrane {

// The one rule for the names of the cache directory: a workspace's export is
// "contentserver-export-W.json", and every other file of it is named after that.

std::string exportFilename(std::string_view directory, std::string_view workspace);
// Where a refresh downloads the export before the rename.
std::string downloadFilename(std::string_view exportFilename);
// Where the variants of the exports found at start are made.
std::string adoptFilename(std::string_view exportFilename);
// The version before, kept under this name while the export renamed over it
// is not yet on disk.
std::string previousFilename(std::string_view exportFilename);
// The record of the export's digest and time, beside it (see version_record.hpp).
std::string versionRecordFilename(std::string_view exportFilename);
// ".gz" or ".zst".
std::string_view variantExtension(ContentCoding coding);
// A variant's name carries the digest of the export it was made from, so it
// can never be taken for another version's: "contentserver-export-W.json.MD5.gz".
std::string variantFilename(std::string_view exportFilename, std::string_view digest,
                            ContentCoding coding);

// The longest workspace name whose files all have names of at most
// longestFileName bytes: its export, download, variants and theirs in the making.
size_t longestWorkspaceName(size_t longestFileName);

// Whether the name is of a variant being made (of a refresh's download or of
// an export found at start): what a crash leaves behind of one.
bool isVariantTemporaryName(std::string_view name);
// Whether the name is of a version record being written: what a crash leaves of one.
bool isRecordTemporaryName(std::string_view name);
// The workspace whose export a file name is; none for any other name.
std::optional<std::string> workspaceOfExportName(std::string_view name);
// The name of the export whose version before a file name keeps; none for any other name.
std::optional<std::string> exportNameOfPrevious(std::string_view name);
// The digest in the name of one of the workspace's variants; none for any other name.
std::optional<std::string_view> digestOfVariantName(std::string_view name,
                                                    std::string_view workspace);

}  // namespace tolvrane
