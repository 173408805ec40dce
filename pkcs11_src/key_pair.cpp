// C_GenerateKeyPair: RSA key pairs of 512, 768 or 1024 bits made in software.
// The public object receives the modulus; the private object receives every
// private component, so the pair serves the software RSA operations.
#include <array>
#include <cstring>

#include "common/openssl.h"
#include "common/rsa_blocks.h"
#include "common/secure.h"
#include "pkcs11_src/key_mng.h"
#include "pkcs11_src/session.h"

namespace qv {
namespace {

// These are the only sizes readModulusBits accepts; any other CKA_MODULUS_BITS, such as 2048,
// gives CKR_GENERAL_ERROR.
constexpr CK_ULONG MODULUS_BITS[] = {512, 768, 1024};

// Lets unique_ptr free the exponent BIGNUM on every return path out of generateBlocks.
struct BignumDeleter {
    void operator()(BIGNUM *bn) const noexcept { BN_free(bn); }
};

// Both key blocks, wiped when they leave scope.
struct KeyBlocks {
    RsaPublicKeyBlock pub;
    RsaPrivateKeyBlock priv;
    KeyBlocks() = default;
    KeyBlocks(const KeyBlocks &) = delete;
    KeyBlocks &operator=(const KeyBlocks &) = delete;
    // The private block is wiped here. The attributes built from k point into this object, so
    // blocks must outlive the final setAttributeValue.
    ~KeyBlocks() { wipe(&priv, sizeof priv); }
};

CK_RV readModulusBits(const ObjectRecord &pub, CK_ULONG &bits) {
    const AttributeNode *node = findAttribute(&pub, CKA_MODULUS_BITS);
    // Only the public object's CKA_MODULUS_BITS counts. It must be present and exactly one
    // CK_ULONG; neither default table supplies it.
    if (node == nullptr || node->value.size() != sizeof(CK_ULONG)) return CKR_GENERAL_ERROR;
    std::memcpy(&bits, node->value.data(), sizeof bits);
    for (CK_ULONG allowed : MODULUS_BITS)
        if (bits == allowed) return CKR_OK;
    return CKR_GENERAL_ERROR;
}

// The public exponent as a big-endian number: 3 or 65537, with or without
// leading zero bytes.
CK_RV readPublicExponent(const ObjectRecord &pub, unsigned long &exponent) {
    const AttributeNode *node = findAttribute(&pub, CKA_PUBLIC_EXPONENT);
    // An empty or missing exponent is rejected. The private object's empty CKA_PUBLIC_EXPONENT
    // default is never read.
    if (node == nullptr || node->value.empty()) return CKR_GENERAL_ERROR;
    const auto digits = stripLeadingZeros(node->value);
    // Three significant bytes are enough for 65537 (01 00 01), and the limit keeps the shift loop
    // from overflowing.
    if (digits.size() > 3) return CKR_GENERAL_ERROR;
    exponent = 0;
    for (std::uint8_t b : digits)
        exponent = exponent << 8 | b;
    return exponent == 3 || exponent == 65537 ? CKR_OK : CKR_GENERAL_ERROR;
}

CK_RV generateBlocks(CK_ULONG bits, unsigned long exponent, KeyBlocks &blocks) {
    RsaKey rsa(RSA_new());
    std::unique_ptr<BIGNUM, BignumDeleter> e(BN_new());
    // Allocation failures and a failed BN_set_word all answer CKR_HOST_MEMORY.
    if (!rsa || !e || BN_set_word(e.get(), exponent) != 1) return CKR_HOST_MEMORY;
    if (RSA_generate_key_ex(rsa.get(), static_cast<int>(bits), e.get(), nullptr) != 1)
        return CKR_GENERAL_ERROR;
    // blocksFromRsa fills both blocks from the generated key. Only its boolean result is checked.
    return blocksFromRsa(rsa.get(), blocks.pub, blocks.priv) ? CKR_OK : CKR_GENERAL_ERROR;
}

CK_ATTRIBUTE component(CK_ATTRIBUTE_TYPE type, const std::uint8_t *field, std::size_t size) {
    // Leading zero bytes of the fixed-size field are dropped, so the attribute carries only the
    // number's significant bytes.
    const auto digits = stripLeadingZeros(std::span(field, size));
    return {type, const_cast<std::uint8_t *>(digits.data()), static_cast<CK_ULONG>(digits.size())};
}

} // namespace

CK_RV generateKeyPair(CK_SESSION_HANDLE hSession, CK_MECHANISM_PTR pMechanism,
                      CK_ATTRIBUTE_PTR pPublicKeyTemplate, CK_ULONG ulPublicKeyAttributeCount,
                      CK_ATTRIBUTE_PTR pPrivateKeyTemplate, CK_ULONG ulPrivateKeyAttributeCount,
                      CK_OBJECT_HANDLE_PTR phPublicKey, CK_OBJECT_HANDLE_PTR phPrivateKey) {
    SessionRecord *session = nullptr;
    CK_RV rv = findSession(hSession, session);
    if (rv != CKR_OK) return rv;
    if (pMechanism == nullptr || phPublicKey == nullptr || phPrivateKey == nullptr)
        return CKR_ARGUMENTS_BAD;
    if (pMechanism->mechanism != CKM_RSA_PKCS_KEY_PAIR_GEN) return CKR_MECHANISM_INVALID;

    ObjectRecord *pub = nullptr, *priv = nullptr;
    // Both objects are made from the caller's templates before any size or exponent is checked. A
    // later failure leaves them in the store, and a failure at the private object leaves the
    // public one.
    rv = createKeyObject(hSession, pPublicKeyTemplate, ulPublicKeyAttributeCount, phPublicKey, pub);
    if (rv != CKR_OK) return rv;
    rv = createKeyObject(hSession, pPrivateKeyTemplate, ulPrivateKeyAttributeCount, phPrivateKey,
                         priv);
    if (rv != CKR_OK) return rv;
    // Defaults are added before the reads, but they never supply CKA_MODULUS_BITS or the public
    // exponent, so both must come from the public template.
    rv = addDefaultAttributes(*pub, RSA_PUBLIC_KEY_DEFAULTS);
    if (rv != CKR_OK) return rv;
    rv = addDefaultAttributes(*priv, RSA_PRIVATE_KEY_DEFAULTS);
    if (rv != CKR_OK) return rv;

    CK_ULONG bits = 0;
    unsigned long exponent = 0;
    rv = readModulusBits(*pub, bits);
    if (rv != CKR_OK) return rv;
    rv = readPublicExponent(*pub, exponent);
    if (rv != CKR_OK) return rv;
    KeyBlocks blocks;
    rv = generateBlocks(bits, exponent, blocks);
    if (rv != CKR_OK) return rv;

    const RsaPrivateKeyBlock &k = blocks.priv;
    // The public object receives only the modulus; its exponent stays as the template gave it. The
    // modulus is taken from the private block.
    CK_ATTRIBUTE modulus = component(CKA_MODULUS, k.modulus, sizeof k.modulus);
    rv = setAttributeValue(hSession, *phPublicKey, &modulus, 1);
    if (rv != CKR_OK) return rv;
    // The same modulus attribute is reused, so both objects carry the same bytes. All eight
    // attributes point into blocks.priv.
    std::array<CK_ATTRIBUTE, 8> privateComponents{
        modulus,
        component(CKA_PUBLIC_EXPONENT, k.publicExponent, sizeof k.publicExponent),
        component(CKA_PRIVATE_EXPONENT, k.privateExponent, sizeof k.privateExponent),
        component(CKA_PRIME_1, k.prime1, sizeof k.prime1),
        component(CKA_PRIME_2, k.prime2, sizeof k.prime2),
        component(CKA_EXPONENT_1, k.exponent1, sizeof k.exponent1),
        component(CKA_EXPONENT_2, k.exponent2, sizeof k.exponent2),
        component(CKA_COEFFICIENT, k.coefficient, sizeof k.coefficient),
    };
    return setAttributeValue(hSession, *phPrivateKey, privateComponents.data(),
                             static_cast<CK_ULONG>(privateComponents.size()));
}

} // namespace qv
