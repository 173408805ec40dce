// RSA helpers of the signing, verification and client tests: keys made and
// signatures computed with the cryptographic library, independently of the
// module, and the public-key objects the module verifies with.
#ifndef QV_TESTS_RSA_FIXTURES_H
#define QV_TESTS_RSA_FIXTURES_H

#include "common/openssl.h"

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <cstdio>
#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "tests/harness.h"

namespace qvtest {

// The card's own objects, by their fixed handles.
constexpr CK_OBJECT_HANDLE CARD_CERT_HANDLE = 10000;
constexpr CK_OBJECT_HANDLE CARD_KEY_HANDLE = 10001;

struct RsaFree {
    void operator()(RSA *r) const { RSA_free(r); }
};
using RsaPtr = std::unique_ptr<RSA, RsaFree>;

inline RsaPtr makeRsa(int bits) {
    RsaPtr rsa(RSA_new());
    BIGNUM *e = BN_new();
    BN_set_word(e, RSA_F4);
    const int ok = RSA_generate_key_ex(rsa.get(), bits, e, nullptr);
    BN_free(e);
    EXPECT_EQ(ok, 1);
    return rsa;
}

inline Bytes bnBytes(const BIGNUM *bn) {
    Bytes out(static_cast<std::size_t>(BN_num_bytes(bn)));
    BN_bn2bin(bn, out.data());
    return out;
}

// The RSA key of a DER certificate.
inline RsaPtr certificateKey(const Bytes &der) {
    const unsigned char *p = der.data();
    X509 *x509 = d2i_X509(nullptr, &p, static_cast<long>(der.size()));
    EXPECT_NE(x509, nullptr);
    if (x509 == nullptr) return nullptr;
    EVP_PKEY *pkey = X509_get_pubkey(x509);
    RsaPtr rsa(pkey != nullptr ? EVP_PKEY_get1_RSA(pkey) : nullptr);
    EVP_PKEY_free(pkey);
    X509_free(x509);
    EXPECT_NE(rsa, nullptr);
    return rsa;
}

// The private-key transform of data with the given padding.
inline Bytes privateEncrypt(RSA *rsa, const Bytes &data, int padding) {
    Bytes out(static_cast<std::size_t>(RSA_size(rsa)));
    const int n =
        RSA_private_encrypt(static_cast<int>(data.size()), data.data(), out.data(), rsa, padding);
    EXPECT_GT(n, 0);
    out.resize(n > 0 ? static_cast<std::size_t>(n) : 0);
    return out;
}

// The public-key transform of a signature; empty when the library refuses it.
inline Bytes publicDecrypt(RSA *rsa, const Bytes &signature, int padding) {
    Bytes out(static_cast<std::size_t>(RSA_size(rsa)));
    const int n = RSA_public_decrypt(static_cast<int>(signature.size()), signature.data(),
                                     out.data(), rsa, padding);
    out.resize(n > 0 ? static_cast<std::size_t>(n) : 0);
    return out;
}

inline const Bytes &sha1Prefix() {
    static const Bytes prefix = fromHex("3021300906052b0e03021a05000414");
    return prefix;
}

inline Bytes sha1DigestInfo(const Bytes &message) {
    Bytes info = sha1Prefix();
    unsigned char md[SHA_DIGEST_LENGTH];
    SHA1(message.data(), message.size(), md);
    info.insert(info.end(), md, md + sizeof md);
    return info;
}

// A public-key object of the module holding the key's modulus and exponent.
// The modulus may be given a leading zero byte; CKA_VERIFY may be left out.
struct PublicKeyOptions {
    bool verify = true;
    bool withVerifyAttribute = true;
    bool leadingZero = false;
    bool withModulus = true;
};

inline CK_OBJECT_HANDLE createPublicKey(CK_FUNCTION_LIST *f, CK_SESSION_HANDLE session,
                                        const RSA *rsa, PublicKeyOptions options = {}) {
    CK_OBJECT_CLASS cls = CKO_PUBLIC_KEY;
    CK_KEY_TYPE type = CKK_RSA;
    CK_BBOOL verify = options.verify ? CK_TRUE : CK_FALSE;
    Bytes modulus = bnBytes(RSA_get0_n(rsa));
    if (options.leadingZero) modulus.insert(modulus.begin(), 0);
    Bytes exponent = bnBytes(RSA_get0_e(rsa));
    std::vector<CK_ATTRIBUTE> templ{{CKA_CLASS, &cls, sizeof cls},
                                    {CKA_KEY_TYPE, &type, sizeof type},
                                    {CKA_PUBLIC_EXPONENT, exponent.data(), exponent.size()}};
    if (options.withVerifyAttribute) templ.push_back({CKA_VERIFY, &verify, sizeof verify});
    if (options.withModulus) templ.push_back({CKA_MODULUS, modulus.data(), modulus.size()});
    CK_OBJECT_HANDLE h = 0;
    EXPECT_EQ(f->C_CreateObject(session, templ.data(), templ.size(), &h), CKR_OK);
    return h;
}

// Writes the private key as PEM (traditional RSA form) to path.
inline void writePrivateKeyPem(RSA *rsa, const std::string &path) {
    FILE *out = std::fopen(path.c_str(), "w");
    ASSERT_NE(out, nullptr);
    EXPECT_EQ(PEM_write_RSAPrivateKey(out, rsa, nullptr, nullptr, 0, nullptr, nullptr), 1);
    std::fclose(out);
}

// The certificate as the module returns it through C_GetAttributeValue.
inline Bytes moduleCertificate(CK_FUNCTION_LIST *f, CK_SESSION_HANDLE session) {
    CK_ATTRIBUTE value{CKA_VALUE, nullptr, 0};
    EXPECT_EQ(f->C_GetAttributeValue(session, CARD_CERT_HANDLE, &value, 1), CKR_OK);
    Bytes der(value.ulValueLen);
    value.pValue = der.data();
    EXPECT_EQ(f->C_GetAttributeValue(session, CARD_CERT_HANDLE, &value, 1), CKR_OK);
    der.resize(value.ulValueLen);
    return der;
}

} // namespace qvtest

#endif
