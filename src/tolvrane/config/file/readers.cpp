/*
 * Maps a file extension to a format, and a format to the reader that parses it into the value
 * tree.
 */
#include "tolvrane/config/file/readers.hpp"

namespace tolvrane::configfile {

// The match is exact and takes no leading dot: "yml" gives Yaml, while ".yml" and "YML" give the
// error, which quotes the extension.
std::expected<Format, std::string> formatForExtension(std::string_view extension) {
    if (extension == "json") return Format::Json;
    if (extension == "toml") return Format::Toml;
    if (extension == "yaml" || extension == "yml") return Format::Yaml;
    if (extension == "properties" || extension == "props" || extension == "prop") {
        return Format::Properties;
    }
    if (extension == "hcl") return Format::Hcl;
    return std::unexpected("Unsupported Config Type \"" + std::string(extension) + "\"");
}

std::expected<Value, std::string> readDocument(Format format, std::string_view text) {
    switch (format) {
        case Format::Json:
            return readJson(text);
        case Format::Toml:
            return readToml(text);
        case Format::Yaml:
            return readYaml(text);
        case Format::Properties:
            return readProperties(text);
        case Format::Hcl:
            return readHcl(text);
    }
    // Reached only by a value outside the enumerators, such as one made by a cast.
    return std::unexpected("unknown format");
}

}  // namespace tolvrane::configfile
