#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace tolvrane {

// The bytes of a base64 text (RFC 4648 alphabet, padded to a multiple of
// four); none when the text is anything else: a stray byte, padding before
// the end, or pad bits that are not zero, so each text decodes one way only.
std::optional<std::string> decodeBase64(std::string_view text);

// The padded base64 text of the bytes.
std::string encodeBase64(std::string_view bytes);

}  // namespace tolvrane
