// Key generation, wrapping, unwrapping and derivation; random numbers.
#ifndef QV_PKCS11_KEY_MNG_H
#define QV_PKCS11_KEY_MNG_H

#include <cstddef>
#include <cstdint>
#include <span>

#include "pkcs11_src/cryptoki.h"
#include "pkcs11_src/objects.h"

namespace qv {

CK_RV generateKey(CK_SESSION_HANDLE hSession, CK_MECHANISM_PTR pMechanism,
                  CK_ATTRIBUTE_PTR pTemplate, CK_ULONG ulCount, CK_OBJECT_HANDLE_PTR phKey);
CK_RV generateKeyPair(CK_SESSION_HANDLE hSession, CK_MECHANISM_PTR pMechanism,
                      CK_ATTRIBUTE_PTR pPublicKeyTemplate, CK_ULONG ulPublicKeyAttributeCount,
                      CK_ATTRIBUTE_PTR pPrivateKeyTemplate, CK_ULONG ulPrivateKeyAttributeCount,
                      CK_OBJECT_HANDLE_PTR phPublicKey, CK_OBJECT_HANDLE_PTR phPrivateKey);
CK_RV wrapKey(CK_SESSION_HANDLE hSession, CK_MECHANISM_PTR pMechanism,
              CK_OBJECT_HANDLE hWrappingKey, CK_OBJECT_HANDLE hKey, CK_BYTE_PTR pWrappedKey,
              CK_ULONG_PTR pulWrappedKeyLen);
CK_RV unwrapKey(CK_SESSION_HANDLE hSession, CK_MECHANISM_PTR pMechanism,
                CK_OBJECT_HANDLE hUnwrappingKey, CK_BYTE_PTR pWrappedKey, CK_ULONG ulWrappedKeyLen,
                CK_ATTRIBUTE_PTR pTemplate, CK_ULONG ulAttributeCount, CK_OBJECT_HANDLE_PTR phKey);
CK_RV deriveKey(CK_SESSION_HANDLE hSession, CK_MECHANISM_PTR pMechanism, CK_OBJECT_HANDLE hBaseKey,
                CK_ATTRIBUTE_PTR pTemplate, CK_ULONG ulAttributeCount, CK_OBJECT_HANDLE_PTR phKey);

CK_RV seedRandom(CK_SESSION_HANDLE hSession, CK_BYTE_PTR pSeed, CK_ULONG ulSeedLen);
CK_RV generateRandom(CK_SESSION_HANDLE hSession, CK_BYTE_PTR pRandomData, CK_ULONG ulRandomLen);

// ---- Steps shared by key generation, unwrapping and derivation ----------

// Longest random secret key, in bytes.
inline constexpr CK_ULONG MAX_RANDOM_KEY_LEN = 256;

// A default attribute of a new key, added only when the object lacks its type.
enum class DefaultValue : std::uint8_t {
    Word,             // the CK_ULONG `word`
    True,             // a CK_BBOOL true
    Empty,            // length 0
    MechanismKeyType, // the key type the mechanism makes (a CK_ULONG)
};
struct DefaultAttribute {
    CK_ATTRIBUTE_TYPE type;
    DefaultValue value;
    CK_ULONG word = 0;
};

inline constexpr DefaultAttribute SECRET_KEY_DEFAULTS[] = {
    {CKA_CLASS, DefaultValue::Word, CKO_SECRET_KEY},
    {CKA_KEY_TYPE, DefaultValue::MechanismKeyType},
    {CKA_LOCAL, DefaultValue::True},
};
inline constexpr DefaultAttribute RSA_PUBLIC_KEY_DEFAULTS[] = {
    {CKA_CLASS, DefaultValue::Word, CKO_PUBLIC_KEY},
    {CKA_KEY_TYPE, DefaultValue::Word, CKK_RSA},
    {CKA_LOCAL, DefaultValue::True},
    {CKA_MODULUS, DefaultValue::Empty},
};
inline constexpr DefaultAttribute RSA_PRIVATE_KEY_DEFAULTS[] = {
    {CKA_CLASS, DefaultValue::Word, CKO_PRIVATE_KEY},
    {CKA_KEY_TYPE, DefaultValue::Word, CKK_RSA},
    {CKA_LOCAL, DefaultValue::True},
    {CKA_MODULUS, DefaultValue::Empty},
    {CKA_PUBLIC_EXPONENT, DefaultValue::Empty},
};
inline constexpr DefaultAttribute UNWRAPPED_KEY_DEFAULTS[] = {
    {CKA_CLASS, DefaultValue::Word, CKO_SECRET_KEY},
};

// Appends, in table order, the defaults whose types the record lacks.
// MechanismKeyType entries take the key type of `mechanism`; a mechanism
// without one gives CKR_GENERAL_ERROR.
CK_RV addDefaultAttributes(ObjectRecord &record, std::span<const DefaultAttribute> defaults,
                           CK_MECHANISM_TYPE mechanism = 0);

// createObject with the caller's template, then the new record.
CK_RV createKeyObject(CK_SESSION_HANDLE hSession, CK_ATTRIBUTE_PTR pTemplate, CK_ULONG ulCount,
                      CK_OBJECT_HANDLE_PTR phKey, ObjectRecord *&record);

// The record's first CKA_VALUE_LEN: `present` false when it has none;
// CKR_ATTRIBUTE_VALUE_INVALID when its value is not one CK_ULONG.
CK_RV readValueLen(const ObjectRecord &record, bool &present, CK_ULONG &length);

// Sets CKA_VALUE in the store only (a token key's card entry is not
// rewritten).
CK_RV storeKeyValue(ObjectRecord &record, std::span<const std::uint8_t> value);
// Sets CKA_VALUE as C_SetAttributeValue does, so that a token key's card
// entry is rewritten with all its attributes.
CK_RV setKeyValue(CK_SESSION_HANDLE hSession, CK_OBJECT_HANDLE hKey,
                  std::span<const std::uint8_t> value);

// A byte span over a host buffer; empty for a zero length (the pointer may
// then be NULL).
inline std::span<const std::uint8_t> hostBytes(const CK_BYTE *p, CK_ULONG length) noexcept {
    return length == 0 ? std::span<const std::uint8_t>() : std::span<const std::uint8_t>(p, length);
}

} // namespace qv

#endif
