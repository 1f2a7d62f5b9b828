// Our MD5 (kept as our own code) beside OpenSSL's, and our Base64 beside
// EVP_EncodeBlock / EVP_DecodeBlock, on short and long inputs. For MD5 the
// reference keeps one digest context and pays only init, update and final,
// so at 64 bytes it is the per-call work that is compared.
#include "bench/ratio_reporter.h"
#include "sys/base64.h"
#include "sys/md5.h"

#include <openssl/evp.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

namespace {

// Times two hashing and encoding routines against OpenSSL, but only after an untimed check. Each
// helper fills a fixed byte pattern, runs both sides once, and exits with status 1 if the results
// differ, so no timing is taken on disagreeing output. The timed lambdas then reuse those same
// buffers by reference, which keeps allocation out of the measured work. The main function calls
// the helpers for three digest sizes and two Base64 sizes.
void _compare_md5(size_t bytes)
{
    std::vector<uint8_t> data(bytes);
    for (size_t i = 0; i < bytes; i++) data[i] = static_cast<uint8_t>(i * 31 + 7);
    // Fetched once here so that the algorithm lookup stays out of the timed lambda; it must
    // outlive the comparison, which passes it to every init.
    EVP_MD *md = EVP_MD_fetch(nullptr, "MD5", nullptr);
    EVP_MD_CTX *ctx = EVP_MD_CTX_new();
    uint8_t ours[16], ref[16];
    unsigned n = 0;
    MD5_Compute(data.data(), bytes, ours);
    EVP_DigestInit_ex2(ctx, md, nullptr);
    EVP_DigestUpdate(ctx, data.data(), bytes);
    EVP_DigestFinal_ex(ctx, ref, &n);
    if (std::memcmp(ours, ref, 16) != 0) {
        std::fprintf(stderr, "md5_bench: digests differ at %zu bytes\n", bytes);
        std::exit(1);
    }
    bench::Compare(
        "MD5_Compute " + std::to_string(bytes) + " B", "OpenSSL MD5 (EVP) " + std::to_string(bytes) + " B",
        [&] {
            MD5_Compute(data.data(), bytes, ours);
            benchmark::DoNotOptimize(ours);
        },
        [&] {
            EVP_DigestInit_ex2(ctx, md, nullptr);
            EVP_DigestUpdate(ctx, data.data(), bytes);
            EVP_DigestFinal_ex(ctx, ref, &n);
            benchmark::DoNotOptimize(ref);
        });
    EVP_MD_CTX_free(ctx);
    EVP_MD_free(md);
}

void _compare_base64(int bytes)
{
    std::vector<uint8_t> data(static_cast<size_t>(bytes)), back(static_cast<size_t>(bytes) + 3);
    for (int i = 0; i < bytes; i++) data[static_cast<size_t>(i)] = static_cast<uint8_t>(i * 13 + 1);
    // One byte beyond the encoded length, because EVP_EncodeBlock also writes a terminating NUL.
    // Copying the string gives both sides equal sizes, so the whole-string comparison below covers
    // that last byte too.
    std::string text(static_cast<size_t>(BASE64_EncodedLen(bytes)) + 1, '\0'), ref_text = text;
    const int len = BASE64_Encode(data.data(), bytes, text.data());
    const int ref_len = EVP_EncodeBlock(reinterpret_cast<unsigned char *>(ref_text.data()), data.data(), bytes);
    if (len != ref_len || text != ref_text) {
        std::fprintf(stderr, "md5_bench: Base64 texts differ at %d bytes\n", bytes);
        std::exit(1);
    }
    const std::string n = std::to_string(bytes);
    bench::Compare(
        "BASE64_Encode " + n + " B", "EVP_EncodeBlock " + n + " B",
        [&] { benchmark::DoNotOptimize(BASE64_Encode(data.data(), bytes, text.data())); },
        [&] {
            benchmark::DoNotOptimize(
                EVP_EncodeBlock(reinterpret_cast<unsigned char *>(ref_text.data()), data.data(), bytes));
        });
    // Decodes the text left by the encoder above. Both sizes are multiples of 3, so there is no
    // padding: 48 bytes make 64 characters.
    bench::Compare(
        "BASE64_Decode " + n + " B", "EVP_DecodeBlock " + n + " B",
        [&] { benchmark::DoNotOptimize(BASE64_Decode(text.data(), len, back.data())); },
        [&] {
            benchmark::DoNotOptimize(
                EVP_DecodeBlock(back.data(), reinterpret_cast<const unsigned char *>(text.data()), len));
        });
}

}  // namespace

int main(int argc, char **argv)
{
    return bench::RatioMain(
        argc, argv,
        [] {
            for (size_t bytes : {64u, 1024u, 16384u}) _compare_md5(bytes);
            for (int bytes : {48, 1392}) _compare_base64(bytes);
        },
        false);
}
