// The object steps every key-making operation shares: the new object, its
// default attributes, its length and its value.
#include "pkcs11_src/key_mng.h"

#include <array>
#include <cstring>

namespace qv {
namespace {

// One row of KEY_TYPES, which maps a mechanism to the CKA_KEY_TYPE that a MechanismKeyType default
// resolves to.
struct MechanismKeyType {
    CK_MECHANISM_TYPE mechanism;
    CK_KEY_TYPE keyType;
};

// The key type a secret key gets by default, by the mechanism that made it.
constexpr MechanismKeyType KEY_TYPES[] = {
    {CKM_RC2_KEY_GEN, CKK_RC2},
    {CKM_RC4_KEY_GEN, CKK_RC4},
    {CKM_DES_KEY_GEN, CKK_DES},
    {CKM_DES2_KEY_GEN, CKK_DES2},
    {CKM_DES3_KEY_GEN, CKK_DES3},
    {CKM_IDEA_KEY_GEN, CKK_IDEA},
    {CKM_GENERIC_SECRET_KEY_GEN, CKK_GENERIC_SECRET},
    {CKM_MASKED_IDEA_KEY_GEN, CKK_MASKED_IDEA},
    {CKM_RC5_KEY_GEN, CKK_RC5},
    {CKM_SSL3_PRE_MASTER_KEY_GEN, CKK_GENERIC_SECRET},
    {CKM_SSL3_MASTER_KEY_DERIVE, CKK_GENERIC_SECRET},
    {CKM_SSL3_KEY_AND_MAC_DERIVE, CKK_GENERIC_SECRET},
};

// Linear scan that stops at the first matching row. On a miss it returns false and leaves keyType
// untouched, and addDefaultAttributes turns that miss into CKR_GENERAL_ERROR.
bool keyTypeOf(CK_MECHANISM_TYPE mechanism, CK_KEY_TYPE &keyType) noexcept {
    for (const MechanismKeyType &entry : KEY_TYPES) {
        if (entry.mechanism == mechanism) {
            keyType = entry.keyType;
            return true;
        }
    }
    return false;
}

} // namespace

CK_RV addDefaultAttributes(ObjectRecord &record, std::span<const DefaultAttribute> defaults,
                           CK_MECHANISM_TYPE mechanism) {
    // Each added entry points either into words[count] or at trueValue, so the attribute list is
    // valid only inside this call.
    constexpr std::size_t MAX_DEFAULTS = 8;
    std::array<CK_ULONG, MAX_DEFAULTS> words{};
    std::array<CK_ATTRIBUTE, MAX_DEFAULTS> entries{};
    CK_BBOOL trueValue = CK_TRUE;
    CK_ULONG count = 0;
    for (const DefaultAttribute &d : defaults) {
        // The limit is checked before the skip test, so a ninth default fails even when the record
        // already holds its type.
        if (count == MAX_DEFAULTS) return CKR_GENERAL_ERROR;
        // A type already set, by the caller's template or otherwise, is kept. For example,
        // CKA_KEY_TYPE = CKK_DES3 in a CKM_GENERIC_SECRET_KEY_GEN template stays CKK_DES3.
        if (findAttribute(&record, d.type) != nullptr) continue;
        CK_ATTRIBUTE &entry = entries[count];
        entry.type = d.type;
        switch (d.value) {
        case DefaultValue::Word:
        case DefaultValue::MechanismKeyType:
            words[count] = d.word;
            // For MechanismKeyType, the preloaded word is replaced by the mechanism's key type.
            // For example, CKM_SSL3_PRE_MASTER_KEY_GEN gives CKK_GENERIC_SECRET.
            if (d.value == DefaultValue::MechanismKeyType && !keyTypeOf(mechanism, words[count]))
                return CKR_GENERAL_ERROR;
            entry.pValue = &words[count];
            entry.ulValueLen = sizeof(CK_ULONG);
            break;
        case DefaultValue::True:
            entry.pValue = &trueValue;
            entry.ulValueLen = sizeof(CK_BBOOL);
            break;
        case DefaultValue::Empty:
            entry.pValue = nullptr;
            entry.ulValueLen = 0;
            break;
        }
        ++count;
    }
    // count may be 0 when every default was already present. setAttributes is still called, with
    // an empty list.
    return setAttributes(record, entries.data(), count);
}

CK_RV createKeyObject(CK_SESSION_HANDLE hSession, CK_ATTRIBUTE_PTR pTemplate, CK_ULONG ulCount,
                      CK_OBJECT_HANDLE_PTR phKey, ObjectRecord *&record) {
    CK_RV rv = createObject(hSession, pTemplate, ulCount, phKey);
    if (rv != CKR_OK) return rv;
    // By this point the object exists and *phKey holds its handle, so a lookup failure here leaves
    // the object in the store.
    return findObject(*phKey, record);
}

CK_RV readValueLen(const ObjectRecord &record, bool &present, CK_ULONG &length) {
    const AttributeNode *node = findAttribute(&record, CKA_VALUE_LEN);
    present = node != nullptr;
    // length is left unchanged when the attribute is absent, so callers preload their fallback
    // into it. unwrapRsa, for example, preloads 128.
    if (!present) return CKR_OK;
    if (node->value.size() != sizeof(CK_ULONG)) return CKR_ATTRIBUTE_VALUE_INVALID;
    // The value is copied as raw bytes in host order, with no range check; callers compare it
    // against their own limits.
    std::memcpy(&length, node->value.data(), sizeof(CK_ULONG));
    return CKR_OK;
}

CK_RV storeKeyValue(ObjectRecord &record, std::span<const std::uint8_t> value) {
    CK_ATTRIBUTE entry{CKA_VALUE, const_cast<std::uint8_t *>(value.data()),
                       static_cast<CK_ULONG>(value.size())};
    return setAttributes(record, &entry, 1);
}

CK_RV setKeyValue(CK_SESSION_HANDLE hSession, CK_OBJECT_HANDLE hKey,
                  std::span<const std::uint8_t> value) {
    // This goes through the session and handle rather than the record, unlike storeKeyValue. The
    // value bytes must stay alive until the call returns.
    CK_ATTRIBUTE entry{CKA_VALUE, const_cast<std::uint8_t *>(value.data()),
                       static_cast<CK_ULONG>(value.size())};
    return setAttributeValue(hSession, hKey, &entry, 1);
}

} // namespace qv
