#pragma once

#include <string>

namespace testsupport {

// The bytes of a gzip stream, or "<not gzip>" when it is not a whole one.
std::string gunzip(const std::string& data);

}  // namespace testsupport
