// Loading the built card libraries in tests, and the RSA checks their
// results need. Each library is loaded RTLD_LOCAL: both export the same
// names with different signatures.
#ifndef QV_TESTS_CARD_LIB_H
#define QV_TESTS_CARD_LIB_H

#include <dlfcn.h>

#include <stdexcept>
#include <string>

#include "cardlib/soft/card_openssl.h"
#include "tests/harness.h"

namespace qvtest {

class CardLibrary {
  public:
    explicit CardLibrary(const std::string &file) {
        const std::string path = std::string(QV_BINARY_DIR) + "/cardlib/soft/" + file;
        handle_ = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
        if (handle_ == nullptr) throw std::runtime_error(std::string("dlopen: ") + dlerror());
    }
    ~CardLibrary() { dlclose(handle_); }
    CardLibrary(const CardLibrary &) = delete;
    CardLibrary &operator=(const CardLibrary &) = delete;

    // The export name, typed as decltype(fn) of the declaration.
    template <class F> F *get(const char *name) const {
        void *p = dlsym(handle_, name);
        if (p == nullptr) throw std::runtime_error(std::string("missing export ") + name);
        return reinterpret_cast<F *>(p);
    }

  private:
    void *handle_ = nullptr;
};

// A 128-byte PKCS#1 type-1 block around payload (which must fit).
inline Bytes blockType1(const Bytes &payload, std::size_t size = 128) {
    Bytes block(size, 0xff);
    block[0] = 0x00;
    block[1] = 0x01;
    block[size - payload.size() - 1] = 0x00;
    std::copy(payload.begin(), payload.end(), block.end() - static_cast<long>(payload.size()));
    return block;
}

inline qv::card::RsaPtr publicKeyOfCertificate(const Bytes &der) {
    const unsigned char *p = der.data();
    qv::card::X509Ptr cert(d2i_X509(nullptr, &p, static_cast<long>(der.size())));
    if (!cert) return nullptr;
    qv::card::PkeyPtr key(X509_get_pubkey(cert.get()));
    return qv::card::RsaPtr(key ? EVP_PKEY_get1_RSA(key.get()) : nullptr);
}

// The public-key transform of a raw signature: gives back the signed block.
inline Bytes publicTransform(RSA *key, const Bytes &signature) {
    Bytes out(static_cast<std::size_t>(RSA_size(key)));
    const int n = RSA_public_decrypt(static_cast<int>(signature.size()), signature.data(),
                                     out.data(), key, RSA_NO_PADDING);
    out.resize(n > 0 ? static_cast<std::size_t>(n) : 0);
    return out;
}

inline qv::card::RsaPtr newRsaKey(int bits = 1024) {
    qv::card::RsaPtr key(RSA_new());
    qv::card::BnPtr e(BN_new());
    BN_set_word(e.get(), RSA_F4);
    RSA_generate_key_ex(key.get(), bits, e.get(), nullptr);
    return key;
}

// Writes key as a PKCS#1 PEM file and returns its path.
inline std::string writeKeyPem(const std::string &dir, const std::string &name, RSA *key) {
    const std::string path = dir + "/" + name;
    qv::card::BioPtr bio(BIO_new_file(path.c_str(), "w"));
    PEM_write_bio_RSAPrivateKey(bio.get(), key, nullptr, nullptr, 0, nullptr, nullptr);
    return path;
}

} // namespace qvtest

#endif
