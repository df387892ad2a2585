#pragma once

#include <functional>
#include <string_view>

#include "tolvrane/base/content_coding.hpp"

namespace tolvrane::http {

// Calls item with each element of a comma-separated list with q-values
// (Accept, Accept-Encoding) and its q-value in thousandths; elements whose
// q-value cannot be read are left out.
void forEachWeighted(std::string_view list, const std::function<void(std::string_view, int)>& item);

// The coding to answer with, among those offered, for an Accept-Encoding
// value: the highest q-value wins ("*" stands for every coding not named;
// identity competes only when named), zstd before gzip before identity when
// equal. Identity when the header is absent or nothing offered is
// acceptable, since the plain export is always there.
ContentCoding chooseContentCoding(std::string_view acceptEncoding, Variants offered);

// Whether an If-None-Match value is "*" or names the entity tag (given with
// its quotes), compared weakly as for GET and HEAD.
bool ifNoneMatchHits(std::string_view ifNoneMatch, std::string_view etag);

}  // namespace tolvrane::http
