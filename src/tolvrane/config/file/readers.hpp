#pragma once

#include <expected>
#include <string>
#include <string_view>

#include "tolvrane/config/file/value.hpp"

namespace tolvrane::configfile {

enum class Format { Json, Toml, Yaml, Properties, Hcl };

// The format chosen by a file extension ("json", "yml", ...), if it is one we read.
std::expected<Format, std::string> formatForExtension(std::string_view extension);

// Reads a document into the value tree. The error is the reader's own message.
std::expected<Value, std::string> readDocument(Format format, std::string_view text);

std::expected<Value, std::string> readJson(std::string_view text);
std::expected<Value, std::string> readToml(std::string_view text);
std::expected<Value, std::string> readYaml(std::string_view text);
std::expected<Value, std::string> readProperties(std::string_view text);
std::expected<Value, std::string> readHcl(std::string_view text);

}  // namespace tolvrane::configfile
