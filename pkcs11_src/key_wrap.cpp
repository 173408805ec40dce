// C_WrapKey and C_UnwrapKey: a secret key's value encrypted under an RSA
// public key or a triple-DES key, and recovered with triple DES in software
// or, for RSA, by the card with a private key it holds.
#include <algorithm>
#include <array>
#include <cstring>

#include "common/block_cipher.h"
#include "common/openssl.h"
#include "common/pkcs1.h"
#include "common/rsa_blocks.h"
#include "common/secure.h"
#include "pkcs11_src/key_mng.h"
#include "pkcs11_src/rsa.h"
#include "pkcs11_src/session.h"

namespace qv {
namespace {

// The card's key is a 1024-bit key: its transform yields 128 bytes.
constexpr std::size_t CARD_MODULUS_BYTES = RSA_MAX_MODULUS_BYTES;
// Room for the padded encryption of the longest random key.
constexpr std::size_t UNWRAP_BUFFER_SIZE = cipher::paddedLength(MAX_RANDOM_KEY_LEN);

// True only for a present, non-empty attribute whose first byte is exactly 1. Any other byte
// counts as false, and callers then answer CKR_GENERAL_ERROR.
bool isTrue(const ObjectRecord &record, CK_ATTRIBUTE_TYPE type) {
    const AttributeNode *node = findAttribute(&record, type);
    return node != nullptr && !node->value.empty() && node->value[0] == 1;
}

// The span views the record's stored bytes. present separates a missing CKA_VALUE from an empty
// one, which both yield an empty span.
std::span<const std::uint8_t> valueOf(const ObjectRecord &record, bool &present) {
    const AttributeNode *node = findAttribute(&record, CKA_VALUE);
    present = node != nullptr;
    return present ? std::span<const std::uint8_t>(node->value) : std::span<const std::uint8_t>();
}

// The 8-byte IV of a CBC-PAD mechanism.
bool ivParameter(const CK_MECHANISM &mechanism, cipher::Block &iv) {
    // Only the first 8 bytes of a longer parameter are used; a shorter or missing one is rejected.
    if (mechanism.pParameter == nullptr || mechanism.ulParameterLen < iv.size()) return false;
    std::memcpy(iv.data(), mechanism.pParameter, iv.size());
    return true;
}

CK_RV wrapRsa(CK_MECHANISM_TYPE mechanism, const ObjectRecord &wrappingKey, const ObjectRecord &key,
              CK_BYTE_PTR out, CK_ULONG_PTR outLen) {
    RsaPublicKeyBlock block;
    CK_RV rv = publicBlockFromObject(wrappingKey, block);
    if (rv != CKR_OK) return rv;
    RsaKey rsa = rsaFromPublicBlock(block);
    if (!rsa) return CKR_GENERAL_ERROR;
    // The output length comes from the block's bit count; for example, 1024 bits gives k = 128.
    const std::size_t k = block.bits / 8;
    // Size query: with no output buffer the length is answered before the key's value is even
    // read.
    if (out == nullptr) {
        *outLen = k;
        return CKR_OK;
    }
    // Unlike the triple-DES path, a short buffer here reports CKR_BUFFER_TOO_SMALL along with the
    // needed length.
    if (*outLen < k) {
        *outLen = k;
        return CKR_BUFFER_TOO_SMALL;
    }
    bool present = false;
    const auto value = valueOf(key, present);
    if (!present) return CKR_GENERAL_ERROR;

    int written = -1;
    if (mechanism == CKM_RSA_PKCS) {
        if (value.size() > k) return CKR_GENERAL_ERROR; // more than any padding leaves room for
        // PKCS #1 v1.5 padding needs 11 bytes, so a value longer than k - 11 (117 bytes for k =
        // 128) makes OpenSSL fail. That failure reaches the written < 1 check.
        written = RSA_public_encrypt(static_cast<int>(value.size()), value.data(), out, rsa.get(),
                                     RSA_PKCS1_PADDING);
    } else {
        // The value right-aligned in a k-byte block after zero bytes.
        if (value.size() > k) return CKR_KEY_SIZE_RANGE;
        WipedArray<RSA_MAX_MODULUS_BYTES> raw;
        // The value ends at byte k - 1: a 16-byte key under k = 128 fills bytes 112 to 127, and
        // only the first k bytes are encrypted.
        std::copy(value.begin(), value.end(), raw.data() + (k - value.size()));
        written =
            RSA_public_encrypt(static_cast<int>(k), raw.data(), out, rsa.get(), RSA_NO_PADDING);
    }
    if (written < 1) return CKR_GENERAL_ERROR;
    *outLen = static_cast<CK_ULONG>(written);
    return CKR_OK;
}

// Triple DES in ECB mode, or in CBC mode with padding when iv is given. Every
// failure, a too-small buffer included, answers CKR_GENERAL_ERROR.
CK_RV wrapTripleDes(const ObjectRecord &wrappingKey, const ObjectRecord &key, cipher::Block *iv,
                    CK_BYTE_PTR out, CK_ULONG_PTR outLen) {
    bool wrappingPresent = false, present = false;
    const auto wrappingValue = valueOf(wrappingKey, wrappingPresent);
    const auto value = valueOf(key, present);
    if (!wrappingPresent || !present) return CKR_GENERAL_ERROR;
    // The length is worked out before the wrapping key is loaded, so a size query succeeds even
    // when setTripleDes would reject that key.
    const std::size_t length = iv != nullptr ? cipher::paddedLength(value.size()) : value.size();
    if (out == nullptr) {
        *outLen = length;
        return CKR_OK;
    }
    cipher::BlockCipher des3;
    if (!des3.setTripleDes(wrappingValue)) return CKR_GENERAL_ERROR;
    // ECB applies no padding, so the key's value must be a whole number of cipher blocks.
    if (iv == nullptr && value.size() % cipher::BLOCK_SIZE != 0) return CKR_GENERAL_ERROR;
    if (*outLen < length) {
        *outLen = length;
        return CKR_GENERAL_ERROR;
    }
    if (iv == nullptr)
        des3.ecb(cipher::Direction::Encrypt, value, out);
    else
        cipher::cbcPadEncrypt(des3, value, out, *iv);
    *outLen = length;
    return CKR_OK;
}

// The card's raw private-key transform of the wrapped key, with the key the
// unwrapping key names by its CKA_CARD_KEY_ID.
CK_RV cardTransform(const ObjectRecord &unwrappingKey, std::span<const std::uint8_t> wrapped,
                    WipedArray<CARD_MODULUS_BYTES> &work, std::size_t &workLength) {
    std::array<std::uint8_t, CARD_KEY_ID_SIZE> id{};
    if (!cardKeyIdFromObject(unwrappingKey, id)) return CKR_GENERAL_ERROR;
    // Anything longer than 128 bytes is refused before the card is asked. cardPrivateTransform
    // sets workLength.
    if (wrapped.size() > work.size()) return CKR_WRAPPED_KEY_LEN_RANGE;
    return cardPrivateTransform(wrapped, id, {work.data(), work.size()}, workLength);
}

CK_RV unwrapRsa(CK_SESSION_HANDLE hSession, CK_MECHANISM_TYPE mechanism,
                const ObjectRecord &unwrappingKey, std::span<const std::uint8_t> wrapped,
                CK_ATTRIBUTE_PTR pTemplate, CK_ULONG ulCount, CK_OBJECT_HANDLE_PTR phKey) {
    WipedArray<CARD_MODULUS_BYTES> work;
    std::size_t workLength = 0;
    CK_RV rv = cardTransform(unwrappingKey, wrapped, work, workLength);
    if (rv != CKR_OK) return rv;
    std::size_t offset = 0, length = 0;
    // PKCS #1 parsing happens before any object exists, so bad padding creates nothing. offset and
    // length then locate the key inside work.
    if (mechanism == CKM_RSA_PKCS &&
        !parsePkcs1Block(std::span(work.data(), workLength), CARD_MODULUS_BYTES, offset, length))
        return CKR_GENERAL_ERROR;

    ObjectRecord *record = nullptr;
    rv = createKeyObject(hSession, pTemplate, ulCount, phKey, record);
    if (rv != CKR_OK) return rv;
    rv = addDefaultAttributes(*record, UNWRAPPED_KEY_DEFAULTS);
    if (rv != CKR_OK) return rv;
    if (mechanism == CKM_RSA_X_509) {
        // The last CKA_VALUE_LEN bytes (all 128 without one) of the card's output.
        bool present = false;
        // 128 is the fallback when the template has no CKA_VALUE_LEN. Failures from here on leave
        // the new object in the store.
        CK_ULONG wanted = CARD_MODULUS_BYTES;
        rv = readValueLen(*record, present, wanted);
        if (rv != CKR_OK) return rv;
        if (wanted > CARD_MODULUS_BYTES) return CKR_TEMPLATE_INCONSISTENT;
        if (wanted > workLength) return CKR_WRAPPED_KEY_LEN_RANGE;
        length = wanted;
        // Keeps the tail of the output; for example, CKA_VALUE_LEN 24 with workLength 128 gives
        // offset 104 and length 24.
        offset = workLength - wanted;
    }
    // setKeyValue also rewrites a token key's card entry, whereas the triple-DES unwrap stores
    // into the record only.
    return setKeyValue(hSession, *phKey, std::span(work.data() + offset, length));
}

CK_RV unwrapTripleDes(CK_SESSION_HANDLE hSession, const ObjectRecord &unwrappingKey,
                      cipher::Block *iv, std::span<const std::uint8_t> wrapped,
                      CK_ATTRIBUTE_PTR pTemplate, CK_ULONG ulCount, CK_OBJECT_HANDLE_PTR phKey) {
    bool present = false;
    const auto keyValue = valueOf(unwrappingKey, present);
    if (!present) return CKR_GENERAL_ERROR;
    // work holds UNWRAP_BUFFER_SIZE bytes, so the size limit must be checked before any decryption
    // writes into it.
    if (wrapped.size() > UNWRAP_BUFFER_SIZE) return CKR_WRAPPED_KEY_LEN_RANGE;
    cipher::BlockCipher des3;
    // Both ECB and CBC-PAD input must be whole blocks.
    if (!des3.setTripleDes(keyValue) || wrapped.size() % cipher::BLOCK_SIZE != 0)
        return CKR_GENERAL_ERROR;

    WipedArray<UNWRAP_BUFFER_SIZE> work;
    std::size_t length = wrapped.size();
    if (iv == nullptr) {
        des3.ecb(cipher::Direction::Decrypt, wrapped, work.data());
    } else {
        // cbcPadPlainLength validates the padding and shrinks length to the plain size before
        // decryption, so a bad block fails before any object is created.
        if (!cipher::cbcPadPlainLength(des3, wrapped, *iv, length)) return CKR_GENERAL_ERROR;
        cipher::cbcPadDecrypt(des3, wrapped, work.data(), *iv);
    }

    ObjectRecord *record = nullptr;
    CK_RV rv = createKeyObject(hSession, pTemplate, ulCount, phKey, record);
    if (rv != CKR_OK) return rv;
    rv = addDefaultAttributes(*record, UNWRAPPED_KEY_DEFAULTS);
    if (rv != CKR_OK) return rv;
    // Only length bytes are stored; CBC padding bytes decrypted into work are left out.
    return storeKeyValue(*record, std::span(work.data(), length));
}

} // namespace

CK_RV wrapKey(CK_SESSION_HANDLE hSession, CK_MECHANISM_PTR pMechanism,
              CK_OBJECT_HANDLE hWrappingKey, CK_OBJECT_HANDLE hKey, CK_BYTE_PTR pWrappedKey,
              CK_ULONG_PTR pulWrappedKeyLen) {
    SessionRecord *session = nullptr;
    CK_RV rv = findSession(hSession, session);
    if (rv != CKR_OK) return rv;
    // pWrappedKey may be null; that is the size query handled inside the wrap helpers.
    if (pMechanism == nullptr || pulWrappedKeyLen == nullptr) return CKR_ARGUMENTS_BAD;
    ObjectRecord *wrappingKey = nullptr, *key = nullptr;
    rv = findObject(hWrappingKey, wrappingKey);
    if (rv != CKR_OK) return rv;
    // The wrapping key's CKA_WRAP is checked before the key to be wrapped is looked up.
    if (!isTrue(*wrappingKey, CKA_WRAP)) return CKR_GENERAL_ERROR;
    rv = findObject(hKey, key);
    if (rv != CKR_OK) return rv;

    // The IV is filled only for CKM_DES3_CBC_PAD; the ECB case passes nullptr, and that is how
    // wrapTripleDes chooses ECB.
    cipher::Block iv{};
    switch (pMechanism->mechanism) {
    case CKM_RSA_PKCS:
    case CKM_RSA_X_509:
        return wrapRsa(pMechanism->mechanism, *wrappingKey, *key, pWrappedKey, pulWrappedKeyLen);
    case CKM_DES3_ECB:
        return wrapTripleDes(*wrappingKey, *key, nullptr, pWrappedKey, pulWrappedKeyLen);
    case CKM_DES3_CBC_PAD:
        if (!ivParameter(*pMechanism, iv)) return CKR_MECHANISM_PARAM_INVALID;
        return wrapTripleDes(*wrappingKey, *key, &iv, pWrappedKey, pulWrappedKeyLen);
    default:
        return CKR_MECHANISM_INVALID;
    }
}

CK_RV unwrapKey(CK_SESSION_HANDLE hSession, CK_MECHANISM_PTR pMechanism,
                CK_OBJECT_HANDLE hUnwrappingKey, CK_BYTE_PTR pWrappedKey, CK_ULONG ulWrappedKeyLen,
                CK_ATTRIBUTE_PTR pTemplate, CK_ULONG ulAttributeCount, CK_OBJECT_HANDLE_PTR phKey) {
    SessionRecord *session = nullptr;
    CK_RV rv = findSession(hSession, session);
    if (rv != CKR_OK) return rv;
    // A null wrapped pointer is allowed only with length 0; hostBytes then gives an empty span.
    if (pMechanism == nullptr || phKey == nullptr ||
        (pWrappedKey == nullptr && ulWrappedKeyLen != 0))
        return CKR_ARGUMENTS_BAD;
    ObjectRecord *unwrappingKey = nullptr;
    rv = findObject(hUnwrappingKey, unwrappingKey);
    if (rv != CKR_OK) return rv;
    // CKA_UNWRAP must be exactly 1, as isTrue reads it; otherwise nothing is created.
    if (!isTrue(*unwrappingKey, CKA_UNWRAP)) return CKR_GENERAL_ERROR;
    const auto wrapped = hostBytes(pWrappedKey, ulWrappedKeyLen);

    cipher::Block iv{};
    switch (pMechanism->mechanism) {
    case CKM_RSA_PKCS:
    case CKM_RSA_X_509:
        return unwrapRsa(hSession, pMechanism->mechanism, *unwrappingKey, wrapped, pTemplate,
                         ulAttributeCount, phKey);
    case CKM_DES3_ECB:
        return unwrapTripleDes(hSession, *unwrappingKey, nullptr, wrapped, pTemplate,
                               ulAttributeCount, phKey);
    case CKM_DES3_CBC_PAD:
        if (!ivParameter(*pMechanism, iv)) return CKR_MECHANISM_PARAM_INVALID;
        return unwrapTripleDes(hSession, *unwrappingKey, &iv, wrapped, pTemplate, ulAttributeCount,
                               phKey);
    default:
        return CKR_MECHANISM_INVALID;
    }
}

} // namespace qv
