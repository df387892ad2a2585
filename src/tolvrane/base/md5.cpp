/*
 * Computes MD5 digests through OpenSSL's EVP interface, for bytes fed piece by piece or for a
 * whole file. An Md5 starts its context when constructed, takes its updates in order and ends with
 * one hexDigest. md5OfFile drives one over a file in chunks, so a large file is never held whole
 * in memory.
 */
#include "tolvrane/base/md5.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "tolvrane/base/errno_text.hpp"
#include "tolvrane/base/unique_fd.hpp"

namespace tolvrane {

Md5::Md5() : ctx_(EVP_MD_CTX_new()) { EVP_DigestInit_ex(ctx_.get(), EVP_md5(), nullptr); }

void Md5::update(std::string_view bytes) {
    EVP_DigestUpdate(ctx_.get(), bytes.data(), bytes.size());
}

// Finalizes the context, so neither an update nor a second hexDigest may follow. The high half of
// a byte comes first: 0xa7 gives "a7".
std::string Md5::hexDigest() {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    EVP_DigestFinal_ex(ctx_.get(), digest, &length);
    static constexpr char kHex[] = "0123456789abcdef";
    std::string out;
    for (unsigned int i = 0; i < length; ++i) {
        out.push_back(kHex[digest[i] >> 4]);
        out.push_back(kHex[digest[i] & 0xf]);
    }
    return out;
}

std::expected<std::string, std::string> md5OfFile(const std::string& path) {
    UniqueFd fd{::open(path.c_str(), O_RDONLY | O_CLOEXEC)};
    if (!fd) {
        if (errno == ENOENT) return std::string{};
        return std::unexpected("open " + path + ": " + errnoText(errno));
    }
    Md5 md5;
    static constexpr size_t kChunk = size_t{256} * 1024;
    auto buffer = std::make_unique<char[]>(kChunk);
    while (true) {
        ssize_t n = ::read(fd.get(), buffer.get(), kChunk);
        if (n < 0) {
            // A signal came before any byte did: the same read is tried again.
            if (errno == EINTR) continue;
            return std::unexpected("read " + path + ": " + errnoText(errno));
        }
        if (n == 0) break;
        md5.update({buffer.get(), static_cast<size_t>(n)});
    }
    return md5.hexDigest();
}

}  // namespace tolvrane
