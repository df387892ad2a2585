#pragma once

#include <openssl/evp.h>

#include <expected>
#include <memory>
#include <string>
#include <string_view>

namespace tolvrane {

// Incremental MD5, written out as 32 lower-case hex digits.
class Md5 {
  public:
    Md5();
    void update(std::string_view bytes);
    std::string hexDigest();

  private:
    struct Free {
        void operator()(EVP_MD_CTX* ctx) const { EVP_MD_CTX_free(ctx); }
    };
    std::unique_ptr<EVP_MD_CTX, Free> ctx_;
};

// The digest of the file's content; the empty text when the file does not exist.
std::expected<std::string, std::string> md5OfFile(const std::string& path);

}  // namespace tolvrane
