// RSA encryption and decryption (CKM_RSA_PKCS, CKM_RSA_X_509) with public and
// private key objects, and the RSA operation context that signing and
// verification share. Private-key decryption by parts goes to the card.
#ifndef QV_PKCS11_RSA_H
#define QV_PKCS11_RSA_H

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>

#include "common/rsa_blocks.h"
#include "pkcs11_src/cryptoki.h"
#include "pkcs11_src/encrypt.h"
#include "pkcs11_src/objects.h"
#include "pkcs11_src/session.h"

namespace qv {

inline constexpr std::size_t CARD_KEY_ID_SIZE = 4;

struct RsaOpContext : OperationContext {
    // CKO_PUBLIC_KEY or CKO_PRIVATE_KEY: which block below holds the key.
    CK_OBJECT_CLASS keyClass = 0;
    // The identifier under which the card holds the private key, when the
    // key object names one (the first 4 bytes of its CKA_CARD_KEY_ID).
    std::array<std::uint8_t, CARD_KEY_ID_SIZE> cardKeyId{};
    bool hasCardKeyId = false;
    // The library key built from the block; null when the card alone holds
    // the key.
    RsaKey key;
    RsaPublicKeyBlock publicBlock;
    RsaPrivateKeyBlock privateBlock;

    // The modulus length in bytes (k).
    std::size_t modulusBytes() const noexcept;
};

// Fills a key block from a key object's attributes (leading zero bytes
// dropped, right-aligned). CKR_GENERAL_ERROR when an attribute is missing or
// a value does not fit its field.
CK_RV publicBlockFromObject(const ObjectRecord &key, RsaPublicKeyBlock &block);
CK_RV privateBlockFromObject(const ObjectRecord &key, RsaPrivateKeyBlock &block);
// The first 4 bytes of the key's CKA_CARD_KEY_ID; false when it has none (or
// a shorter one).
bool cardKeyIdFromObject(const ObjectRecord &key, std::array<std::uint8_t, CARD_KEY_ID_SIZE> &id);

// The card's raw private-key transform of in with the key it holds under
// keyName, written into out. The card writes no more than it is given, so
// the caller refuses input longer than out first. CKR_HOST_MEMORY when the
// card refuses, CKR_GENERAL_ERROR when it reports more than out holds; on
// success produced is the output length.
CK_RV cardPrivateTransform(std::span<const std::uint8_t> in, std::span<const std::uint8_t> keyName,
                           std::span<std::uint8_t> out, std::size_t &produced);

// The context of an RSA encryption or decryption with this key object: the
// key's class picks the block, the library key is built from it.
// CKR_GENERAL_ERROR for a key of another class, a missing attribute or a key
// larger than the blocks hold.
CK_RV newRsaContext(const ObjectRecord &key, std::unique_ptr<RsaOpContext> &context);

// One RSA block each. in is the host's data; out and outLen follow the
// output-length protocol. `update` marks the multi-part calls, which keep the
// operation active.
StepResult rsaEncrypt(RsaOpContext &ctx, CK_MECHANISM_TYPE mechanism, bool update,
                      std::span<const std::uint8_t> in, CK_BYTE_PTR out, CK_ULONG_PTR outLen);
// Decryption in software with the context's library key.
StepResult rsaDecrypt(RsaOpContext &ctx, CK_MECHANISM_TYPE mechanism, bool update,
                      std::span<const std::uint8_t> in, CK_BYTE_PTR out, CK_ULONG_PTR outLen);
// Decryption by parts: with a private key the card performs the raw
// private-key operation; with a public key as rsaDecrypt.
StepResult rsaDecryptPart(RsaOpContext &ctx, CK_MECHANISM_TYPE mechanism,
                          std::span<const std::uint8_t> in, CK_BYTE_PTR out, CK_ULONG_PTR outLen);

} // namespace qv

#endif
