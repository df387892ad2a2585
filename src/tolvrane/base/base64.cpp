/*
 * Converts between bytes and padded base64 text, six bits a digit, with both directions built on
 * the one alphabet string. Decoding accepts only what encoding would produce, so a decoded text
 * encodes back to itself.
 */
#include "tolvrane/base/base64.hpp"

#include <algorithm>
#include <array>
#include <cstdint>

namespace tolvrane {

namespace {

constexpr int8_t kNotInAlphabet = -1;

constexpr std::string_view kAlphabet =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// The reverse of kAlphabet, computed at compile time and indexed by unsigned byte, since a plain
// char may be negative.
constexpr std::array<int8_t, 256> kSextets = [] {
    std::array<int8_t, 256> sextets{};
    sextets.fill(kNotInAlphabet);
    for (size_t i = 0; i < kAlphabet.size(); ++i)
        sextets[static_cast<unsigned char>(kAlphabet[i])] = static_cast<int8_t>(i);
    return sextets;
}();

int sextet(char c) { return kSextets[static_cast<unsigned char>(c)]; }

}  // namespace

std::optional<std::string> decodeBase64(std::string_view text) {
    if (text.size() % 4 != 0) return std::nullopt;
    // One or two '=' may close the last quantum only.
    size_t padding = 0;
    if (text.ends_with("==")) {
        padding = 2;
    } else if (text.ends_with('=')) {
        padding = 1;
    }
    // Any further '=' stays among the digits and fails the lookup, so "====" is refused.
    const std::string_view digits = text.substr(0, text.size() - padding);
    std::string out;
    out.reserve(digits.size() / 4 * 3 + 2);
    // Bits already written are not cleared: they shift out at the top, and only the low bits still
    // held matter.
    uint32_t bits = 0;
    int held = 0;  // bits in 'bits' not yet written
    for (char c : digits) {
        const int value = sextet(c);
        if (value == kNotInAlphabet) return std::nullopt;
        bits = (bits << 6) | static_cast<uint32_t>(value);
        held += 6;
        if (held >= 8) {
            held -= 8;
            out.push_back(static_cast<char>((bits >> held) & 0xFF));
        }
    }
    // What is left is the pad bits of a short last quantum: 2 or 4 of them, all zero.
    if ((bits & ((1U << held) - 1)) != 0) return std::nullopt;
    return out;
}

std::string encodeBase64(std::string_view bytes) {
    std::string out;
    out.reserve((bytes.size() + 2) / 3 * 4);
    for (size_t i = 0; i < bytes.size(); i += 3) {
        const size_t n = std::min<size_t>(3, bytes.size() - i);
        uint32_t bits = 0;
        // Missing bytes count as zero, which gives the zero pad bits decodeBase64 demands. n bytes
        // make n + 1 digits, so the single byte "M" becomes "TQ==".
        for (size_t k = 0; k < 3; ++k)
            bits = (bits << 8) | (k < n ? static_cast<unsigned char>(bytes[i + k]) : 0U);
        for (size_t k = 0; k < 4; ++k)
            out.push_back(k <= n ? kAlphabet[(bits >> (18 - 6 * k)) & 63] : '=');
    }
    return out;
}

}  // namespace tolvrane
