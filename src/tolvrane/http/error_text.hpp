#pragma once

#include <boost/system/error_code.hpp>
#include <string>

namespace tolvrane::http {

// An error's message as log readers know such texts: starting in lower case.
inline std::string lowerMessage(const boost::system::error_code& error) {
    std::string text = error.message();
    if (!text.empty() && text[0] >= 'A' && text[0] <= 'Z')
        text[0] = static_cast<char>(text[0] - 'A' + 'a');
    return text;
}

}  // namespace tolvrane::http
