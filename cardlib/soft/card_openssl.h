// The OpenSSL interfaces the software card uses beyond the module's: keys in
// PEM and DER, certificates. common/openssl.h comes first so its deprecation
// switch is in force before any OpenSSL header.
#ifndef QV_CARDLIB_SOFT_CARD_OPENSSL_H
#define QV_CARDLIB_SOFT_CARD_OPENSSL_H

#include "common/openssl.h"

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <memory>

namespace qv::card {

struct RsaFree {
    void operator()(RSA *p) const noexcept { RSA_free(p); }
};
struct PkeyFree {
    void operator()(EVP_PKEY *p) const noexcept { EVP_PKEY_free(p); }
};
struct X509Free {
    void operator()(X509 *p) const noexcept { X509_free(p); }
};
struct BnFree {
    void operator()(BIGNUM *p) const noexcept { BN_clear_free(p); }
};
struct BioFree {
    void operator()(BIO *p) const noexcept { BIO_free(p); }
};

using RsaPtr = std::unique_ptr<RSA, RsaFree>;
using PkeyPtr = std::unique_ptr<EVP_PKEY, PkeyFree>;
using X509Ptr = std::unique_ptr<X509, X509Free>;
using BnPtr = std::unique_ptr<BIGNUM, BnFree>;
using BioPtr = std::unique_ptr<BIO, BioFree>;

} // namespace qv::card

#endif
