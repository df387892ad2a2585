#pragma once

#include <string>
#include <utility>
#include <vector>

namespace testsupport {

// Header fields in the order received, matched without regard to case.
struct HeaderList {
    std::vector<std::pair<std::string, std::string>> headers;

    // The first value of a header; "" when absent.
    std::string header(const std::string& name) const;
    bool hasHeader(const std::string& name) const { return headerCount(name) > 0; }
    size_t headerCount(const std::string& name) const;
    // Reads the "Name: value" lines after the first line of a message head.
    void parseFields(const std::string& head, size_t from);
};

std::string lowerCase(std::string text);

}  // namespace testsupport
