#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace tolvrane {

// The text in double quotes with special characters escaped (the "%q" form of log lines).
std::string quoteText(std::string_view text);

std::string toLowerAscii(std::string_view text);
bool equalsIgnoreCase(std::string_view a, std::string_view b);
std::string_view trimSpaces(std::string_view text);
std::vector<std::string_view> splitOn(std::string_view text, char separator);

// Length of the valid UTF-8 sequence at the start of the text, 0 when it is invalid.
size_t utf8SequenceLength(std::string_view text);

}  // namespace tolvrane
