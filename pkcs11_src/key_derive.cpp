// C_DeriveKey: the SSL 3.0 master secret from a pre-master secret, and the
// SSL 3.0 MAC secrets, keys and IVs from a master secret.
#include <algorithm>
#include <cstring>

#include "common/kdf.h"
#include "common/secure.h"
#include "pkcs11_src/key_mng.h"
#include "pkcs11_src/session.h"

namespace qv {
namespace {

using SecretSpan = std::span<const std::uint8_t, kdf::SSL3_SECRET_SIZE>;

// What both derivations start from: the base key's secret (the first 48
// bytes of its value) and the two randoms of the parameter.
struct Ssl3Input {
    SecretSpan secret{static_cast<const std::uint8_t *>(nullptr), kdf::SSL3_SECRET_SIZE};
    std::span<const std::uint8_t> clientRandom, serverRandom;
};

// Copies the parameter out of the host's memory and checks it with the base
// key: a missing parameter or base value is CKR_GENERAL_ERROR, a parameter
// shorter than its structure or a NULL random of non-zero length
// CKR_MECHANISM_PARAM_INVALID, a base value under 48 bytes CKR_KEY_SIZE_RANGE.
template <class Params>
CK_RV readSsl3Input(const CK_MECHANISM &mechanism, const ObjectRecord &baseKey, Params &params,
                    Ssl3Input &in) {
    if (mechanism.pParameter == nullptr) return CKR_GENERAL_ERROR;
    if (mechanism.ulParameterLen < sizeof(Params)) return CKR_MECHANISM_PARAM_INVALID;
    std::memcpy(&params, mechanism.pParameter, sizeof params);
    const AttributeNode *value = findAttribute(&baseKey, CKA_VALUE);
    if (value == nullptr) return CKR_GENERAL_ERROR;
    if (value->value.size() < kdf::SSL3_SECRET_SIZE) return CKR_KEY_SIZE_RANGE;
    const CK_SSL3_RANDOM_DATA &r = params.RandomInfo;
    if ((r.pClientRandom == nullptr && r.ulClientRandomLen != 0) ||
        (r.pServerRandom == nullptr && r.ulServerRandomLen != 0))
        return CKR_MECHANISM_PARAM_INVALID;
    in.secret = SecretSpan(value->value.data(), kdf::SSL3_SECRET_SIZE);
    in.clientRandom = hostBytes(r.pClientRandom, r.ulClientRandomLen);
    in.serverRandom = hostBytes(r.pServerRandom, r.ulServerRandomLen);
    return CKR_OK;
}

// A new secret key object from the template, holding value.
CK_RV newDerivedKey(CK_SESSION_HANDLE hSession, CK_MECHANISM_TYPE mechanism,
                    CK_ATTRIBUTE_PTR pTemplate, CK_ULONG ulCount, CK_OBJECT_HANDLE_PTR phKey,
                    std::span<const std::uint8_t> value) {
    ObjectRecord *record = nullptr;
    CK_RV rv = createKeyObject(hSession, pTemplate, ulCount, phKey, record);
    if (rv != CKR_OK) return rv;
    rv = addDefaultAttributes(*record, SECRET_KEY_DEFAULTS, mechanism);
    if (rv != CKR_OK) return rv;
    return storeKeyValue(*record, value);
}

CK_RV deriveMaster(CK_SESSION_HANDLE hSession, const CK_MECHANISM &mechanism,
                   const ObjectRecord &baseKey, CK_ATTRIBUTE_PTR pTemplate, CK_ULONG ulCount,
                   CK_OBJECT_HANDLE_PTR phKey) {
    CK_SSL3_MASTER_KEY_DERIVE_PARAMS params{};
    Ssl3Input in;
    const CK_RV rv = readSsl3Input(mechanism, baseKey, params, in);
    if (rv != CKR_OK) return rv;
    WipedArray<kdf::SSL3_SECRET_SIZE> master;
    kdf::ssl3MasterSecret(in.secret, in.clientRandom, in.serverRandom,
                          std::span<std::uint8_t, kdf::SSL3_SECRET_SIZE>(master.bytes));
    return newDerivedKey(hSession, mechanism.mechanism, pTemplate, ulCount, phKey,
                         std::span(master.data(), master.size()));
}

CK_RV deriveKeyMaterial(CK_SESSION_HANDLE hSession, const CK_MECHANISM &mechanism,
                        const ObjectRecord &baseKey, CK_ATTRIBUTE_PTR pTemplate, CK_ULONG ulCount) {
    CK_SSL3_KEY_MAT_PARAMS params{};
    Ssl3Input in;
    CK_RV rv = readSsl3Input(mechanism, baseKey, params, in);
    if (rv != CKR_OK) return rv;
    CK_SSL3_KEY_MAT_OUT *out = params.pReturnedKeyMaterial;
    const std::size_t ivLength = params.ulIVSizeInBits / 8;
    if (out == nullptr ||
        (ivLength != 0 && (out->pIVClient == nullptr || out->pIVServer == nullptr)))
        return CKR_MECHANISM_PARAM_INVALID;

    // Sizes calling for more key-block blocks than there are labels are
    // refused here, before any object is made.
    kdf::Ssl3KeyMaterial material;
    if (!kdf::ssl3KeyMaterial(in.secret, in.clientRandom, in.serverRandom, params.ulMacSizeInBits,
                              params.ulKeySizeInBits, params.ulIVSizeInBits,
                              params.bIsExport != CK_FALSE, material))
        return CKR_MECHANISM_PARAM_INVALID;

    const std::pair<CK_OBJECT_HANDLE *, const SecureBytes *> keys[] = {
        {&out->hClientMacSecret, &material.clientMac},
        {&out->hServerMacSecret, &material.serverMac},
        {&out->hClientKey, &material.clientKey},
        {&out->hServerKey, &material.serverKey},
    };
    for (const auto &[handle, value] : keys) {
        rv = newDerivedKey(hSession, mechanism.mechanism, pTemplate, ulCount, handle, *value);
        if (rv != CKR_OK) return rv;
    }
    std::copy(material.clientIv.begin(), material.clientIv.end(), out->pIVClient);
    std::copy(material.serverIv.begin(), material.serverIv.end(), out->pIVServer);
    return CKR_OK;
}

} // namespace

CK_RV deriveKey(CK_SESSION_HANDLE hSession, CK_MECHANISM_PTR pMechanism, CK_OBJECT_HANDLE hBaseKey,
                CK_ATTRIBUTE_PTR pTemplate, CK_ULONG ulAttributeCount, CK_OBJECT_HANDLE_PTR phKey) {
    SessionRecord *session = nullptr;
    CK_RV rv = findSession(hSession, session);
    if (rv != CKR_OK) return rv;
    if (pMechanism == nullptr) return CKR_ARGUMENTS_BAD;
    ObjectRecord *baseKey = nullptr;
    rv = findObject(hBaseKey, baseKey);
    if (rv != CKR_OK) return rv;
    switch (pMechanism->mechanism) {
    case CKM_SSL3_MASTER_KEY_DERIVE:
        if (phKey == nullptr) return CKR_ARGUMENTS_BAD;
        return deriveMaster(hSession, *pMechanism, *baseKey, pTemplate, ulAttributeCount, phKey);
    case CKM_SSL3_KEY_AND_MAC_DERIVE:
        // The four handles go into the parameter's output structure.
        return deriveKeyMaterial(hSession, *pMechanism, *baseKey, pTemplate, ulAttributeCount);
    default:
        return CKR_MECHANISM_INVALID;
    }
}

} // namespace qv
