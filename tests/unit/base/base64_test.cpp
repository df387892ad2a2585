#include "tolvrane/base/base64.hpp"

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <optional>
#include <string>
#include <vector>

namespace tolvrane {
namespace {

// OpenSSL's encoder as the reference: padded, standard alphabet.
std::string encoded(const std::string& bytes) {
    std::string out(4 * ((bytes.size() + 2) / 3) + 1, '\0');
    const int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                  reinterpret_cast<const unsigned char*>(bytes.data()),
                                  static_cast<int>(bytes.size()));
    out.resize(static_cast<size_t>(n));
    return out;
}

std::string bytesOfLength(size_t size) {
    std::string bytes(size, '\0');
    for (size_t i = 0; i < size; ++i) bytes[i] = static_cast<char>(i * 131 + 7);
    return bytes;
}

TEST(Base64, DecodesPaddedTextsAndRefusesEveryOtherShape) {
    struct Case {
        std::string text;
        std::optional<std::string> bytes;
    };
    for (const Case& c : std::vector<Case>{
             {"", ""},
             {"Zg==", "f"},
             {"Zm8=", "fo"},
             {"Zm9v", "foo"},
             {"Zm9vYg==", "foob"},
             {"Zm9vYmE=", "fooba"},
             {"Zm9vYmFy", "foobar"},
             {"AA==", std::string(1, '\0')},
             {"//8=", "\xff\xff"},
             // Every length that leaves something after division by four.
             {"Z", std::nullopt},
             {"Zg", std::nullopt},
             {"Zm8", std::nullopt},
             {"Zm9vY", std::nullopt},
             {std::string(52, 'A') + "///", std::nullopt},
             // Padding: only one or two, only at the end.
             {"Zg=", std::nullopt},
             {"Zg===", std::nullopt},
             {"Z===", std::nullopt},
             {"====", std::nullopt},
             {"=Zg=", std::nullopt},
             {"Zm=v", std::nullopt},
             {"Zg==Zg==", std::nullopt},
             // Pad bits that are not zero: a second text for the same bytes.
             {"Zh==", std::nullopt},
             {"Zm9=", std::nullopt},
             // Bytes outside the alphabet, the URL-safe one among them.
             {"Zm9-", std::nullopt},
             {"Zm9_", std::nullopt},
             {"Zm 9", std::nullopt},
             {"Zm9v\r\n==", std::nullopt},
             {std::string("Zm\0v", 4), std::nullopt},
             {"Zm\xc3\xa9", std::nullopt},
         }) {
        EXPECT_EQ(decodeBase64(c.text), c.bytes) << c.text.substr(0, 80);
    }
}

TEST(Base64, EachByteIsADigitOnlyIfItIsInTheAlphabet) {
    const std::string alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    for (int byte = 0; byte < 256; ++byte) {
        const char c = static_cast<char>(byte);
        const std::string last = "AAA" + std::string(1, c);
        const std::string inside = "A" + std::string(1, c) + "AA";
        if (alphabet.find(c) != std::string::npos) {
            EXPECT_TRUE(decodeBase64(last)) << byte;
            EXPECT_TRUE(decodeBase64(inside)) << byte;
        } else {
            EXPECT_EQ(decodeBase64(last),
                      c == '=' ? std::optional<std::string>(std::string(2, '\0')) : std::nullopt)
                << byte;
            EXPECT_EQ(decodeBase64(inside), std::nullopt) << byte;
        }
    }
}

TEST(Base64, RoundTripsEveryLengthAroundABlockAndLongTexts) {
    std::vector<size_t> sizes = {48 << 10, (48 << 10) + 1, (48 << 10) + 2, 1 << 20};
    for (size_t size = 0; size <= 9; ++size) sizes.push_back(size);
    for (size_t size = 63; size <= 65; ++size) sizes.push_back(size);
    for (size_t size : sizes) {
        const std::string bytes = bytesOfLength(size);
        const std::string text = encoded(bytes);
        EXPECT_EQ(encodeBase64(bytes), text) << size;
        EXPECT_EQ(decodeBase64(text), bytes) << size;
        // Any text one to three digits short of a whole quantum is refused, however long.
        for (size_t cut = 1; cut <= 3 && cut <= text.size(); ++cut)
            EXPECT_EQ(decodeBase64(text.substr(0, text.size() - cut)), std::nullopt)
                << size << " less " << cut;
    }
    EXPECT_EQ(decodeBase64(std::string(64 << 10, 'A')), std::string(48 << 10, '\0'));
    EXPECT_EQ(decodeBase64(std::string((64 << 10) + 3, 'A')), std::nullopt);
}

}  // namespace
}  // namespace tolvrane
