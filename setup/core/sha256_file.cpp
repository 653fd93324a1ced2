/*
 * Hashes a file piece by piece through OpenSSL's digest interface, so memory use does not grow
 * with the file. The steps must run in the order init, update for each piece, final; a failure in
 * any of them gives an empty string, never a partial digest. File and context are held by
 * unique_ptr, which releases both on every return.
 */
#include "setup/core/sha256_file.h"

#include <cstdio>
#include <memory>
#include <vector>

#include <openssl/evp.h>

namespace setup {

namespace {

constexpr size_t kChunk = 1048576;

// unique_ptr calls its deleter only for a non-null pointer, so fclose is not reached when the open
// failed.
struct FileCloser {
    void operator()(std::FILE* f) const { std::fclose(f); }
};
struct DigestFree {
    void operator()(EVP_MD_CTX* c) const { EVP_MD_CTX_free(c); }
};

} // namespace

std::string sha256_file_hex(const std::string& path) {
    std::unique_ptr<std::FILE, FileCloser> file{std::fopen(path.c_str(), "rbe")};
    std::unique_ptr<EVP_MD_CTX, DigestFree> context{EVP_MD_CTX_new()};
    if (!file || !context || EVP_DigestInit_ex(context.get(), EVP_sha256(), nullptr) != 1) {
        return {};
    }
    std::vector<unsigned char> chunk(kChunk);
    size_t got;
    while ((got = std::fread(chunk.data(), 1, chunk.size(), file.get())) > 0) {
        if (EVP_DigestUpdate(context.get(), chunk.data(), got) != 1) {
            return {};
        }
    }
    // A read error ends the loop just like the end of the file; without this test the digest of a
    // truncated read would be returned.
    if (std::ferror(file.get()) != 0) {
        return {};
    }
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int digest_size = 0;
    if (EVP_DigestFinal_ex(context.get(), digest, &digest_size) != 1) {
        return {};
    }
    static constexpr char kHex[] = "0123456789abcdef";
    std::string hex;
    // Each byte gives two digits, high half first: 0xA7 becomes "a7". SHA-256 has 32 bytes, hence
    // 64 digits.
    for (unsigned int i = 0; i < digest_size; ++i) {
        hex.push_back(kHex[digest[i] >> 4]);
        hex.push_back(kHex[digest[i] & 15]);
    }
    return hex;
}

} // namespace setup
