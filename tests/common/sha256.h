// Test helper: a running SHA-256 of bytes fed in pieces, for transfer tests
// that compare what one end sent with what the other received.
#pragma once

#include <openssl/evp.h>

#include <cstddef>
#include <memory>
#include <string>

struct Sha256 {
    Sha256() : ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free) { EVP_DigestInit_ex(ctx.get(), EVP_sha256(), nullptr); }
    void Add(const void *p, size_t n) { EVP_DigestUpdate(ctx.get(), p, n); }
    // The digest in lower-case hexadecimal; the object is spent afterwards.
    std::string Hex()
    {
        unsigned char md[EVP_MAX_MD_SIZE];
        unsigned int len = 0;
        EVP_DigestFinal_ex(ctx.get(), md, &len);
        static const char digits[] = "0123456789abcdef";
        std::string s;
        for (unsigned i = 0; i < len; i++) {
            s += digits[md[i] >> 4];
            s += digits[md[i] & 15];
        }
        return s;
    }
    std::unique_ptr<EVP_MD_CTX, void (*)(EVP_MD_CTX *)> ctx;
};
