// The mechanisms of the slot as reported to the host. Every cryptographic
// operation checks its own mechanisms; nothing else consults this table.
#include <cstddef>
#include <iterator>

#include "pkcs11_src/slot_token.h"

namespace qv {
namespace {

// One row of the reported table. Only rows with enabled set are ever written by getMechanismList
// or answered by getMechanismInfo; a disabled row behaves exactly like a type that is not listed
// at all.
struct MechanismEntry {
    CK_MECHANISM_TYPE type;
    CK_ULONG ulMinKeySize;
    CK_ULONG ulMaxKeySize;
    CK_FLAGS flags;
    bool enabled; // reported to the host
};

// Flag sets shared by many rows. kMac carries only sign and verify, so rows built with it report
// no encryption, digest or derive capability.
constexpr CK_FLAGS kCipher = CKF_ENCRYPT | CKF_DECRYPT | CKF_WRAP | CKF_UNWRAP;
constexpr CK_FLAGS kMac = CKF_SIGN | CKF_VERIFY;
constexpr CK_FLAGS kRsa = CKF_ENCRYPT | CKF_DECRYPT | CKF_SIGN | CKF_SIGN_RECOVER | CKF_VERIFY |
                          CKF_VERIFY_RECOVER | CKF_WRAP | CKF_UNWRAP;

// Builds a reported row with the given key-size range and flags; off below gives zero sizes and
// flags and enabled false, so its values are never seen by the host.
constexpr MechanismEntry on(CK_MECHANISM_TYPE type, CK_ULONG min, CK_ULONG max, CK_FLAGS flags) {
    return {type, min, max, flags, true};
}
// Listed for completeness but never reported.
constexpr MechanismEntry off(CK_MECHANISM_TYPE type) { return {type, 0, 0, 0, false}; }

// The enabled rows are written to the host in this order. Adding, removing or switching a row
// changes the counts pinned by the static_assert further down, which must be updated to match.
constexpr MechanismEntry kMechanismTable[] = {
    on(CKM_RSA_PKCS_KEY_PAIR_GEN, 1024, 1024, CKF_GENERATE_KEY_PAIR),
    on(CKM_RSA_PKCS, 1024, 1024, kRsa),
    off(CKM_RSA_9796),
    on(CKM_RSA_X_509, 512, 1024, kRsa),
    on(CKM_MD2_RSA_PKCS, 512, 1024, kMac),
    on(CKM_MD5_RSA_PKCS, 512, 1024, kMac),
    on(CKM_SHA1_RSA_PKCS, 512, 1024, kMac),
    off(CKM_DSA_KEY_PAIR_GEN),
    off(CKM_DSA),
    off(CKM_DSA_SHA1),
    off(CKM_DH_PKCS_KEY_PAIR_GEN),
    off(CKM_DH_PKCS_DERIVE),
    on(CKM_GENERIC_SECRET_KEY_GEN, 512, 1024, CKF_GENERATE_KEY_PAIR),
    on(CKM_RC2_KEY_GEN, 1, 1024, CKF_GENERATE),
    on(CKM_RC2_ECB, 16, 1024, kCipher),
    on(CKM_RC2_CBC, 16, 1024, kCipher),
    on(CKM_RC2_CBC_PAD, 16, 1024, kCipher),
    on(CKM_RC2_MAC_GENERAL, 512, 1024, kMac),
    on(CKM_RC2_MAC, 512, 1024, kMac),
    on(CKM_RC4_KEY_GEN, 16, 1024, CKF_GENERATE),
    on(CKM_RC4, 16, 1024, CKF_ENCRYPT | CKF_DECRYPT),
    on(CKM_DES_KEY_GEN, 8, 24, CKF_GENERATE),
    on(CKM_DES_ECB, 8, 24, kCipher),
    on(CKM_DES_CBC, 8, 24, kCipher),
    on(CKM_DES_CBC_PAD, 8, 24, kCipher),
    on(CKM_DES_MAC_GENERAL, 8, 24, kMac),
    on(CKM_DES_MAC, 8, 24, kMac),
    on(CKM_DES2_KEY_GEN, 8, 24, CKF_GENERATE),
    on(CKM_DES3_KEY_GEN, 8, 24, CKF_GENERATE),
    on(CKM_DES3_ECB, 8, 24, kCipher),
    on(CKM_DES3_CBC, 8, 24, kCipher),
    on(CKM_DES3_CBC_PAD, 8, 24, kCipher),
    on(CKM_DES3_MAC_GENERAL, 8, 24, kMac),
    on(CKM_DES3_MAC, 8, 24, kMac),
    off(CKM_CDMF_KEY_GEN),
    off(CKM_CDMF_ECB),
    off(CKM_CDMF_CBC),
    off(CKM_CDMF_MAC),
    off(CKM_CDMF_MAC_GENERAL),
    off(CKM_CDMF_CBC_PAD),
    off(CKM_CAST_KEY_GEN),
    off(CKM_CAST_ECB),
    off(CKM_CAST_CBC),
    off(CKM_CAST_MAC),
    off(CKM_CAST_MAC_GENERAL),
    off(CKM_CAST_CBC_PAD),
    off(CKM_CAST3_KEY_GEN),
    off(CKM_CAST3_ECB),
    off(CKM_CAST3_CBC),
    off(CKM_CAST3_MAC),
    off(CKM_CAST3_MAC_GENERAL),
    off(CKM_CAST3_CBC_PAD),
    off(CKM_CAST5_KEY_GEN),
    off(CKM_CAST5_ECB),
    off(CKM_CAST5_CBC),
    off(CKM_CAST5_MAC),
    off(CKM_CAST5_MAC_GENERAL),
    off(CKM_CAST5_CBC_PAD),
    off(CKM_RC5_KEY_GEN),
    off(CKM_RC5_ECB),
    off(CKM_RC5_CBC),
    off(CKM_RC5_MAC),
    off(CKM_RC5_MAC_GENERAL),
    off(CKM_RC5_CBC_PAD),
    on(CKM_IDEA_KEY_GEN, 16, 16, CKF_GENERATE),
    on(CKM_IDEA_ECB, 16, 16, kCipher),
    on(CKM_IDEA_CBC, 16, 16, kCipher),
    on(CKM_IDEA_CBC_PAD, 16, 16, kCipher),
    on(CKM_IDEA_MAC_GENERAL, 16, 16, kMac),
    on(CKM_IDEA_MAC, 16, 16, kMac),
    off(CKM_CONCATENATE_BASE_AND_KEY),
    off(CKM_CONCATENATE_BASE_AND_DATA),
    off(CKM_CONCATENATE_DATA_AND_BASE),
    off(CKM_XOR_BASE_AND_DATA),
    off(CKM_EXTRACT_KEY_FROM_KEY),
    on(CKM_MD2, 0, 0, CKF_DIGEST),
    on(CKM_MD2_HMAC_GENERAL, 512, 1024, kMac),
    on(CKM_MD2_HMAC, 512, 1024, kMac),
    on(CKM_MD2_KEY_DERIVATION, 512, 1024, kMac),
    // MD5 reports key sizes, unlike the other two digests.
    on(CKM_MD5, 512, 1024, CKF_DIGEST),
    on(CKM_MD5_HMAC_GENERAL, 512, 1024, kMac),
    on(CKM_MD5_HMAC, 512, 1024, kMac),
    on(CKM_MD5_KEY_DERIVATION, 512, 1024, kMac),
    on(CKM_SHA_1, 0, 0, CKF_DIGEST),
    on(CKM_SHA_1_HMAC_GENERAL, 512, 1024, kMac),
    on(CKM_SHA_1_HMAC, 512, 1024, kMac),
    on(CKM_SHA1_KEY_DERIVATION, 512, 1024, kMac),
    on(CKM_PBE_MD2_DES_CBC, 512, 1024, kMac),
    on(CKM_PBE_MD5_DES_CBC, 512, 1024, kMac),
    off(CKM_PBE_MD5_CAST_CBC),
    off(CKM_PBE_MD5_CAST3_CBC),
    off(CKM_PBE_MD5_CAST5_CBC),
    off(CKM_PBE_SHA1_CAST5_CBC),
    on(CKM_PBE_SHA1_RC4_128, 512, 1024, kMac),
    on(CKM_PBE_SHA1_RC4_40, 512, 1024, kMac),
    on(CKM_PBE_SHA1_DES3_EDE_CBC, 512, 1024, kMac),
    on(CKM_PBE_SHA1_DES2_EDE_CBC, 512, 1024, kMac),
    on(CKM_PBE_SHA1_RC2_128_CBC, 512, 1024, kMac),
    on(CKM_PBE_SHA1_RC2_40_CBC, 512, 1024, kMac),
    on(CKM_PBA_SHA1_WITH_SHA1_HMAC, 512, 1024, kMac),
    on(CKM_SSL3_PRE_MASTER_KEY_GEN, 48, 48, CKF_GENERATE),
    on(CKM_SSL3_MASTER_KEY_DERIVE, 8, 1024, CKF_DERIVE),
    on(CKM_SSL3_KEY_AND_MAC_DERIVE, 8, 1024, CKF_DERIVE),
    on(CKM_SSL3_MD5_MAC, 0, 0, kMac),
    on(CKM_SSL3_SHA1_MAC, 0, 0, kMac),
    off(CKM_KEY_WRAP_LYNKS),
    off(CKM_KEY_WRAP_SET_OAEP),
    off(CKM_SKIPJACK_KEY_GEN),
    off(CKM_SKIPJACK_ECB64),
    off(CKM_SKIPJACK_CBC64),
    off(CKM_SKIPJACK_OFB64),
    off(CKM_SKIPJACK_CFB64),
    off(CKM_SKIPJACK_CFB32),
    off(CKM_SKIPJACK_CFB16),
    off(CKM_SKIPJACK_CFB8),
    off(CKM_SKIPJACK_WRAP),
    off(CKM_SKIPJACK_PRIVATE_WRAP),
    off(CKM_SKIPJACK_RELAYX),
    off(CKM_KEA_KEY_PAIR_GEN),
    off(CKM_KEA_KEY_DERIVE),
    off(CKM_FORTEZZA_TIMESTAMP),
    off(CKM_BATON_KEY_GEN),
    off(CKM_BATON_ECB128),
    off(CKM_BATON_ECB96),
    off(CKM_BATON_CBC128),
    off(CKM_BATON_COUNTER),
    off(CKM_BATON_SHUFFLE),
    off(CKM_BATON_WRAP),
    off(CKM_ECDSA_KEY_PAIR_GEN),
    off(CKM_ECDSA),
    off(CKM_ECDSA_SHA1),
    off(CKM_JUNIPER_KEY_GEN),
    off(CKM_JUNIPER_ECB128),
    off(CKM_JUNIPER_CBC128),
    off(CKM_JUNIPER_COUNTER),
    off(CKM_JUNIPER_SHUFFLE),
    off(CKM_JUNIPER_WRAP),
    off(CKM_FASTHASH),
    on(CKM_MASKED_IDEA_KEY_GEN, 16, 16, CKF_GENERATE),
    on(CKM_MASKED_IDEA_ECB, 16, 16, kCipher),
    on(CKM_MASKED_IDEA_CBC, 16, 16, kCipher),
    on(CKM_MASKED_IDEA_CBC_PAD, 16, 16, kCipher),
    on(CKM_MASKED_IDEA_MAC_GENERAL, 16, 16, kMac),
    on(CKM_MASKED_IDEA_MAC, 16, 16, kMac),
    on(CKM_VENDOR_SIGN_7, 16, 16, kMac),
    on(CKM_VENDOR_SIGN_8, 16, 16, kMac),
};

// Counted at compile time by one pass over the table; the result is the count getMechanismList
// reports and the capacity it checks.
constexpr std::size_t countEnabled() {
    std::size_t n = 0;
    for (const auto &entry : kMechanismTable)
        n += entry.enabled ? 1 : 0;
    return n;
}

constexpr std::size_t kMechanismCount = std::size(kMechanismTable);
constexpr CK_ULONG kEnabledMechanismCount = countEnabled();
// Breaks the build whenever an edit changes the row count or the number of enabled rows, so the
// reported count cannot drift from the table unnoticed.
static_assert(kMechanismCount == 146 && kEnabledMechanismCount == 68);

} // namespace

// The table is fixed; building it only checks the slot.
CK_RV buildMechanismTable(CK_SLOT_ID slotID) {
    // No table is built or kept: only the single slot is accepted, and any other ID fails with
    // CKR_SLOT_ID_INVALID.
    return slotID == kSlotId ? CKR_OK : CKR_SLOT_ID_INVALID;
}

// Follows the two-call pattern: with a null list only the count, 68, is returned. With a list, a
// capacity below 68 (say 10) yields CKR_BUFFER_TOO_SMALL with *pulCount set to 68 and nothing
// written; otherwise all 68 types are written.
CK_RV getMechanismList(CK_SLOT_ID slotID, CK_MECHANISM_TYPE_PTR pMechanismList,
                       CK_ULONG_PTR pulCount) {
    // The slot is checked before the count pointer, so a wrong slot with a null pulCount reports
    // CKR_SLOT_ID_INVALID.
    if (slotID != kSlotId) return CKR_SLOT_ID_INVALID;
    if (pulCount == nullptr) return CKR_ARGUMENTS_BAD;
    if (pMechanismList != nullptr) {
        // A capacity larger than 68 is accepted; only the first 68 elements are written and the
        // count is reset to 68.
        if (*pulCount < kEnabledMechanismCount) {
            *pulCount = kEnabledMechanismCount;
            return CKR_BUFFER_TOO_SMALL;
        }
        // Cannot pass 68, because the capacity check above guarantees room for every enabled row.
        CK_ULONG written = 0;
        for (const auto &entry : kMechanismTable)
            if (entry.enabled) pMechanismList[written++] = entry.type;
    }
    *pulCount = kEnabledMechanismCount;
    return CKR_OK;
}

// Linear scan of the table, answering with the first enabled row whose type matches. For example,
// CKM_RSA_X_509 gives 512 to 1024 with the kRsa flags, and CKM_MD2 gives 0 and 0 with CKF_DIGEST.
CK_RV getMechanismInfo(CK_SLOT_ID slotID, CK_MECHANISM_TYPE type, CK_MECHANISM_INFO_PTR pInfo) {
    if (slotID != kSlotId) return CKR_SLOT_ID_INVALID;
    if (pInfo == nullptr) return CKR_ARGUMENTS_BAD;
    for (const auto &entry : kMechanismTable) {
        // Disabled rows are skipped here, so a listed but off type such as CKM_DSA ends in
        // CKR_MECHANISM_INVALID.
        if (entry.enabled && entry.type == type) {
            *pInfo = {entry.ulMinKeySize, entry.ulMaxKeySize, entry.flags};
            return CKR_OK;
        }
    }
    // Reached for unknown types and for disabled rows alike; *pInfo is left untouched.
    return CKR_MECHANISM_INVALID;
}

} // namespace qv
