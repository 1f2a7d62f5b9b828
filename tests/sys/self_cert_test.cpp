/*
 * Checks SelfCert_LoadOrCreate from both sides: a first call builds a certificate and key and
 * saves them as a PKCS#12 file, and a later call with the same parameters must return that stored
 * pair. OpenSSL is used to inspect the results, while file text and mode show what was written or
 * left alone. Parameters start from the defaults, which include a process-wide password, so the
 * password is set before they are fetched or used. The failure cases separate an existing file
 * that cannot be loaded, which is an error, from a new one that cannot be saved, which is not.
 */
#include "sys/self_cert.h"

#include "common/read_file.h"
#include "common/temp_dir.h"
#include "base/err_utl.h"
#include "sys/file_utl.h"
#include "sys/md5.h"

#include <gtest/gtest.h>
#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/x509v3.h>

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace {

// Owns both objects and frees them at scope end; the OpenSSL free functions accept null, so a
// failed load needs no special care. Do not copy a filled Pair, as both copies would free the same
// objects.
struct Pair {
    X509 *cert = nullptr;
    EVP_PKEY *key = nullptr;
    ~Pair()
    {
        X509_free(cert);
        EVP_PKEY_free(key);
    }
};

// An absent entry leaves the buffer as initialised, so the result is an empty string.
std::string _entry(X509 *x, int nid)
{
    char buf[256] = "";
    X509_NAME_get_text_by_NID(X509_get_subject_name(x), nid, buf, sizeof(buf));
    return buf;
}

std::string _alt_names(X509 *x)
{
    auto *names = static_cast<GENERAL_NAMES *>(X509_get_ext_d2i(x, NID_subject_alt_name, nullptr, nullptr));
    if (!names) return "<none>";
    std::string out;
    for (int i = 0; i < sk_GENERAL_NAME_num(names); i++) {
        const GENERAL_NAME *g = sk_GENERAL_NAME_value(names, i);
        if (g->type == GEN_DNS) {
            out += std::string("DNS:") + reinterpret_cast<const char *>(ASN1_STRING_get0_data(g->d.dNSName)) + ",";
        } else if (g->type == GEN_IPADD && ASN1_STRING_length(g->d.iPAddress) == 4) {
            const unsigned char *a = ASN1_STRING_get0_data(g->d.iPAddress);
            out += "IP:" + std::to_string(a[0]) + "." + std::to_string(a[1]) + "." + std::to_string(a[2]) + "." +
                   std::to_string(a[3]) + ",";
        }
    }
    GENERAL_NAMES_free(names);
    return out;
}

// ASN1_TIME_diff splits the span into whole days and leftover seconds, so both parts are needed
// for the total.
long _validity_seconds(X509 *x)
{
    int days = 0, secs = 0;
    EXPECT_EQ(ASN1_TIME_diff(&days, &secs, X509_get0_notBefore(x), X509_get0_notAfter(x)), 1);
    return days * 86400L + secs;
}

uint64_t _serial(X509 *x)
{
    uint64_t v = 0;
    EXPECT_EQ(ASN1_INTEGER_get_uint64(&v, X509_get0_serialNumber(x)), 1);
    return v;
}

void _set_password() { ASSERT_EQ(SelfCert_SetDefaultPassword("test-p12-pass"), 0); }

mode_t _mode(const std::string &path)
{
    struct stat st {};
    if (stat(path.c_str(), &st) != 0) return 0;
    return st.st_mode & 07777;
}

}  // namespace

TEST(SelfCert, DefaultTemplateCreatesThenReuses)
{
    _set_password();
    TempDir dir;
    // Inside the directory, as the listeners work with their relative
    // default file name.
    InDir in(dir.path());
    Pair a;
    ASSERT_EQ(SelfCert_LoadOrCreate(nullptr, &a.cert, &a.key), 0);

    EXPECT_EQ(EVP_PKEY_get_base_id(a.key), EVP_PKEY_EC);
    char group[64] = "";
    EVP_PKEY_get_utf8_string_param(a.key, OSSL_PKEY_PARAM_GROUP_NAME, group, sizeof(group), nullptr);
    EXPECT_STREQ(group, "prime256v1");
    EXPECT_EQ(X509_get_version(a.cert), X509_VERSION_3);
    EXPECT_EQ(_entry(a.cert, NID_countryName), "CN");
    EXPECT_EQ(_entry(a.cert, NID_stateOrProvinceName), "Beijing");
    EXPECT_EQ(_entry(a.cert, NID_localityName), "Beijing");
    EXPECT_EQ(_entry(a.cert, NID_organizationName), "Organization");
    EXPECT_EQ(X509_NAME_cmp(X509_get_subject_name(a.cert), X509_get_issuer_name(a.cert)), 0);

    // The CN comes from the MD5 of the private key's DER, folded.
    unsigned char *der = nullptr;
    int n = i2d_PrivateKey(a.key, &der);
    ASSERT_GT(n, 0);
    uint8_t d[16];
    MD5_Compute(der, static_cast<size_t>(n), d);
    OPENSSL_free(der);
    // The digest is read as four little-endian words, so bytes 01 02 03 04 become 0x04030201.
    // XORing word 0 with 2 and 1 with 3 halves it to 64 bits, printed as 16 hex digits.
    uint32_t w[4];
    for (int i = 0; i < 4; i++)
        w[i] = d[4 * i] | d[4 * i + 1] << 8 | d[4 * i + 2] << 16 | static_cast<uint32_t>(d[4 * i + 3]) << 24;
    char cn[64];
    std::snprintf(cn, sizeof(cn), "self-signed-%08x%08x", w[0] ^ w[2], w[1] ^ w[3]);
    EXPECT_EQ(_entry(a.cert, NID_commonName), cn);

    EXPECT_EQ(_alt_names(a.cert), "<none>");
    int crit = -1;
    auto *bc = static_cast<BASIC_CONSTRAINTS *>(X509_get_ext_d2i(a.cert, NID_basic_constraints, &crit, nullptr));
    ASSERT_NE(bc, nullptr);
    EXPECT_EQ(crit, 1);
    EXPECT_FALSE(bc->ca);
    BASIC_CONSTRAINTS_free(bc);
    EXPECT_EQ(X509_get_key_usage(a.cert), static_cast<uint32_t>(KU_DIGITAL_SIGNATURE | KU_KEY_ENCIPHERMENT));
    EXPECT_EQ(X509_get_extended_key_usage(a.cert), static_cast<uint32_t>(XKU_SSL_SERVER | XKU_SSL_CLIENT));
    EXPECT_EQ(_validity_seconds(a.cert), 7300L * 86400);
    EXPECT_EQ(X509_get_signature_nid(a.cert), NID_ecdsa_with_SHA256);
    EXPECT_EQ(X509_verify(a.cert, a.key), 1);
    // The top bit is set, so a serial chosen by the code takes the full 64 bits. A serial given in
    // the parameters is used as it is, like the 5 in the RSA test.
    EXPECT_GE(_serial(a.cert), 1ull << 63);

    ASSERT_TRUE(FILE_IsFileExist("self_signed_cert.p12"));
    EXPECT_EQ(_mode("self_signed_cert.p12"), 0600u);

    Pair b;
    ASSERT_EQ(SelfCert_LoadOrCreate(nullptr, &b.cert, &b.key), 0);
    // Two separately created pairs would differ in key and therefore in CN, so equality shows that
    // the second call read the file.
    EXPECT_EQ(X509_cmp(a.cert, b.cert), 0);
    EXPECT_EQ(_serial(a.cert), _serial(b.cert));
    EXPECT_EQ(EVP_PKEY_eq(a.key, b.key), 1);
}

TEST(SelfCert, NamedTemplate)
{
    _set_password();
    TempDir dir;
    InDir in(dir.path());
    SelfCertParam p;
    SelfCert_GetDefaultParam(&p);
    EXPECT_STREQ(p.file, "self_signed_cert.p12");
    EXPECT_STREQ(p.p12_password, "test-p12-pass");
    EXPECT_EQ(p.days, 7300u);
    EXPECT_EQ(p.ec_key, 1);
    // With no file name, the name is derived from the CN and written back into the caller's block,
    // hence the check for "box1.p12". The CN also brings in the alternative names that the default
    // template lacks.
    p.file[0] = '\0';
    std::strcpy(p.cn, "box1");
    Pair a;
    ASSERT_EQ(SelfCert_LoadOrCreate(&p, &a.cert, &a.key), 0);
    EXPECT_STREQ(p.file, "box1.p12");
    EXPECT_TRUE(FILE_IsFileExist("box1.p12"));
    EXPECT_EQ(_entry(a.cert, NID_commonName), "box1");
    EXPECT_EQ(_alt_names(a.cert), "DNS:box1,DNS:*.box1,DNS:localhost,IP:127.0.0.1,");

    // The derived name is settled before loading, so the next start with
    // the same template finds the stored pair.
    SelfCertParam q = p;
    q.file[0] = '\0';
    Pair b;
    ASSERT_EQ(SelfCert_LoadOrCreate(&q, &b.cert, &b.key), 0);
    EXPECT_EQ(X509_cmp(a.cert, b.cert), 0);
}

TEST(SelfCert, RsaSerialAndDays)
{
    _set_password();
    TempDir dir;
    SelfCertParam p;
    SelfCert_GetDefaultParam(&p);
    std::snprintf(p.file, sizeof(p.file), "%s", (dir / "rsa.p12").c_str());
    p.ec_key = 0;
    // Values other than the defaults, so each must reach the certificate: the one day shows up as
    // 86400 seconds.
    p.serial = 5;
    p.days = 1;
    Pair a;
    ASSERT_EQ(SelfCert_LoadOrCreate(&p, &a.cert, &a.key), 0);
    EXPECT_EQ(EVP_PKEY_get_base_id(a.key), EVP_PKEY_RSA);
    EXPECT_EQ(EVP_PKEY_get_bits(a.key), 2048);
    EXPECT_EQ(_serial(a.cert), 5u);
    EXPECT_EQ(_validity_seconds(a.cert), 86400);
    EXPECT_EQ(X509_get_signature_nid(a.cert), NID_sha256WithRSAEncryption);
}

TEST(SelfCert, BrokenOrForeignFilesAreKept)
{
    _set_password();
    TempDir dir;
    SelfCertParam p;
    SelfCert_GetDefaultParam(&p);
    const std::string path = dir / "sub/cert.p12";
    std::snprintf(p.file, sizeof(p.file), "%s", path.c_str());
    Pair a;
    ASSERT_EQ(SelfCert_LoadOrCreate(&p, &a.cert, &a.key), 0);
    const std::string stored = ReadFile(path);

    // The installation's key under another password (a changed
    // p12_password), or the file out of reach for now: refused, never
    // replaced, and the message names the file.
    SelfCertParam other = p;
    std::strcpy(other.p12_password, "another");
    Pair b;
    EXPECT_EQ(SelfCert_LoadOrCreate(&other, &b.cert, &b.key), -1);
    // A refused load leaves the outputs null, which also lets b be reused for the later failing
    // calls without leaking.
    EXPECT_EQ(b.cert, nullptr);
    EXPECT_EQ(b.key, nullptr);
    EXPECT_NE(std::string(ERR_GetInfo()).find(path), std::string::npos) << ERR_GetInfo();
    EXPECT_EQ(ReadFile(path), stored);
    ASSERT_EQ(chmod(path.c_str(), 0), 0);
    // Root may read the file despite mode 0, so the refusal can be expected only of other users.
    if (geteuid() != 0) {
        EXPECT_EQ(SelfCert_LoadOrCreate(&p, &b.cert, &b.key), -1);
    }
    {
        // No descriptor left.
        std::vector<int> fds;
        // Opens until the process limit is reached, so the loader cannot open the existing file.
        // That must not be taken for a missing file, which would create a new pair.
        for (int fd; (fd = open("/dev/null", O_RDONLY)) >= 0;) fds.push_back(fd);
        const int rc = SelfCert_LoadOrCreate(&p, &b.cert, &b.key);
        // Released before the check, so that reporting a failure and the following steps have
        // descriptors again.
        for (int fd : fds) close(fd);
        EXPECT_EQ(rc, -1);
    }
    ASSERT_EQ(chmod(path.c_str(), 0600), 0);
    EXPECT_EQ(ReadFile(path), stored);
    Pair a2;
    ASSERT_EQ(SelfCert_LoadOrCreate(&p, &a2.cert, &a2.key), 0);
    EXPECT_EQ(X509_cmp(a.cert, a2.cert), 0);

    // A damaged file and something that is not a file stay as they are.
    ASSERT_EQ(FILE_WriteFileAtomic(path.c_str(), "not pkcs12", 10, FILE_ATOMIC_MKDIRS), 0);
    EXPECT_EQ(SelfCert_LoadOrCreate(&p, &b.cert, &b.key), -1);
    EXPECT_EQ(ReadFile(path), "not pkcs12");
    SelfCertParam fifo = p;
    std::snprintf(fifo.file, sizeof(fifo.file), "%s", (dir / "fifo.p12").c_str());
    ASSERT_EQ(mkfifo(fifo.file, 0600), 0);
    // Opening a FIFO for reading normally blocks until a writer appears, and none does here, so
    // the call has to refuse it without waiting.
    EXPECT_EQ(SelfCert_LoadOrCreate(&fifo, &b.cert, &b.key), -1);
}

TEST(SelfCert, UnwritableFileStillGivesAPair)
{
    _set_password();
    TempDir dir;
    const std::string blocker = dir / "plain";
    ASSERT_EQ(FILE_WriteFileAtomic(blocker.c_str(), "x", 1, 0), 0);
    SelfCertParam p;
    SelfCert_GetDefaultParam(&p);
    const std::string path = blocker + "/sub/cert.p12";  // under a regular file
    std::snprintf(p.file, sizeof(p.file), "%s", path.c_str());
    Pair a;
    // Creating the directory under a regular file fails even for root. The new pair is still
    // handed out, only not saved, so the next start would make another.
    ASSERT_EQ(SelfCert_LoadOrCreate(&p, &a.cert, &a.key), 0);
    EXPECT_NE(a.cert, nullptr);
    EXPECT_NE(a.key, nullptr);
    EXPECT_FALSE(FILE_IsFileExist(path.c_str()));
}

TEST(SelfCert, EmptyPasswordRefused)
{
    TempDir dir;
    SelfCertParam p;
    SelfCert_GetDefaultParam(&p);
    p.p12_password[0] = '\0';
    std::snprintf(p.file, sizeof(p.file), "%s", (dir / "x.p12").c_str());
    Pair a;
    // The refusal comes with no pair and no file, unlike the unwritable path above, where a pair
    // is returned.
    EXPECT_EQ(SelfCert_LoadOrCreate(&p, &a.cert, &a.key), -1);
    EXPECT_EQ(a.cert, nullptr);
    EXPECT_FALSE(FILE_IsFileExist(p.file));
    EXPECT_EQ(SelfCert_SetDefaultPassword(""), RC_BAD_PARAMS);
    // 21 characters, one more than fits. A null pointer has its own code, separate from a bad
    // length.
    EXPECT_EQ(SelfCert_SetDefaultPassword("123456789012345678901"), RC_BAD_PARAMS);
    EXPECT_EQ(SelfCert_SetDefaultPassword(nullptr), RC_NULL_PARAM);
}
