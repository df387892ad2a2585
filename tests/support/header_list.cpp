/*
 * Keeps header fields as a plain list of pairs and finds them by comparing lower-cased names.
 * Parsing appends, so repeated fields stay separate.
 */
#include "header_list.hpp"

#include <cctype>

namespace testsupport {

std::string lowerCase(std::string text) {
    // tolower is undefined for negative values other than EOF, hence the cast through unsigned
    // char.
    for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return text;
}

std::string HeaderList::header(const std::string& name) const {
    for (const auto& [k, v] : headers) {
        if (lowerCase(k) == lowerCase(name)) return v;
    }
    return {};
}

size_t HeaderList::headerCount(const std::string& name) const {
    size_t n = 0;
    for (const auto& [k, v] : headers) n += lowerCase(k) == lowerCase(name);
    return n;
}

void HeaderList::parseFields(const std::string& head, size_t from) {
    size_t pos = from;
    while (pos < head.size()) {
        size_t end = head.find("\r\n", pos);
        if (end == std::string::npos) end = head.size();
        std::string line = head.substr(pos, end - pos);
        size_t colon = line.find(':');
        // A line without a colon becomes a name with an empty value.
        std::string value = colon == std::string::npos ? "" : line.substr(colon + 1);
        while (!value.empty() && value.front() == ' ') value.erase(0, 1);
        headers.emplace_back(line.substr(0, colon), value);
        // After a last line without a line end this goes past the size, which ends the loop.
        pos = end + 2;
    }
}

}  // namespace testsupport
