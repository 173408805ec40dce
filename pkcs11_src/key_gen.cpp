// C_GenerateKey: random secret keys, the SSL 3.0 pre-master secret and
// password-based keys. Each key is first an object made from the caller's
// template; its defaults and value are added to it afterwards, so a failure
// after creation leaves the object in the store.
#include <algorithm>
#include <array>
#include <cstring>

#include "common/kdf.h"
#include "common/openssl.h"
#include "common/secure.h"
#include "pkcs11_src/key_mng.h"
#include "pkcs11_src/session.h"

namespace qv {
namespace {

enum class Source : std::uint8_t {
    Random,         // fixed length
    RandomValueLen, // length from the template's CKA_VALUE_LEN
    PreMaster,      // 03 00 and 46 random bytes
    Pkcs5,          // fixed length
    Pkcs5ValueLen,  // CKA_VALUE_LEN, `length` when absent
    Pkcs12,
};

struct GenMechanism {
    CK_MECHANISM_TYPE type;
    Source source;
    std::size_t length;
    kdf::PbeHash hash = kdf::PbeHash::Md5;
};

constexpr GenMechanism GEN_MECHANISMS[] = {
    {CKM_RC2_KEY_GEN, Source::RandomValueLen, 0},
    {CKM_RC4_KEY_GEN, Source::RandomValueLen, 0},
    {CKM_DES_KEY_GEN, Source::Random, 8},
    {CKM_DES2_KEY_GEN, Source::Random, 16},
    {CKM_DES3_KEY_GEN, Source::Random, 24},
    {CKM_IDEA_KEY_GEN, Source::Random, 16},
    {CKM_GENERIC_SECRET_KEY_GEN, Source::RandomValueLen, 0},
    {CKM_MASKED_IDEA_KEY_GEN, Source::Random, 16},
    {CKM_SSL3_PRE_MASTER_KEY_GEN, Source::PreMaster, kdf::SSL3_SECRET_SIZE},
    // The CAST-named mechanisms derive a key like the DES one.
    {CKM_PBE_MD2_DES_CBC, Source::Pkcs5, 8, kdf::PbeHash::Md2},
    {CKM_PBE_MD5_DES_CBC, Source::Pkcs5, 8, kdf::PbeHash::Md5},
    {CKM_PBE_MD5_CAST_CBC, Source::Pkcs5, 8, kdf::PbeHash::Md5},
    {CKM_PBE_MD5_CAST3_CBC, Source::Pkcs5, 8, kdf::PbeHash::Md5},
    {CKM_PBE_SHA1_CAST128_CBC, Source::Pkcs5ValueLen, 16, kdf::PbeHash::Sha1},
    {CKM_PBE_SHA1_DES3_EDE_CBC, Source::Pkcs12, 24},
    {CKM_PBE_SHA1_RC2_40_CBC, Source::Pkcs12, 5},
};

const GenMechanism *findGenMechanism(CK_MECHANISM_TYPE type) noexcept {
    for (const GenMechanism &m : GEN_MECHANISMS)
        if (m.type == type) return &m;
    return nullptr;
}

bool isPasswordBased(Source s) noexcept {
    return s == Source::Pkcs5 || s == Source::Pkcs5ValueLen || s == Source::Pkcs12;
}

CK_RV randomBytes(std::span<std::uint8_t> out) {
    if (out.empty()) return CKR_OK;
    return RAND_bytes(out.data(), static_cast<int>(out.size())) == 1 ? CKR_OK : CKR_GENERAL_ERROR;
}

// The PBE parameter, checked before any object is made: present and whole,
// with its password and salt where their lengths say. PKCS #5 derivation
// places both in a 256-byte work buffer, so together they must fit it.
CK_RV checkPbeParams(const CK_MECHANISM &mechanism, Source source, CK_PBE_PARAMS &params) {
    if (mechanism.pParameter == nullptr || mechanism.ulParameterLen < sizeof(CK_PBE_PARAMS))
        return CKR_MECHANISM_PARAM_INVALID;
    std::memcpy(&params, mechanism.pParameter, sizeof params);
    if ((params.pPassword == nullptr && params.ulPasswordLen != 0) ||
        (params.pSalt == nullptr && params.ulSaltLen != 0))
        return CKR_MECHANISM_PARAM_INVALID;
    if (source != Source::Pkcs12 && (params.ulPasswordLen > kdf::PBE_WORK_SIZE ||
                                     params.ulSaltLen > kdf::PBE_WORK_SIZE - params.ulPasswordLen))
        return CKR_MECHANISM_PARAM_INVALID;
    return CKR_OK;
}

// Random keys: RC2, RC4, DES, DES2, DES3, IDEA, generic secret, masked IDEA.
CK_RV generateRandomKey(CK_SESSION_HANDLE hSession, const GenMechanism &m, ObjectRecord &record) {
    CK_RV rv = addDefaultAttributes(record, SECRET_KEY_DEFAULTS, m.type);
    if (rv != CKR_OK) return rv;
    CK_ULONG length = m.length;
    if (m.source == Source::RandomValueLen) {
        bool present = false;
        rv = readValueLen(record, present, length);
        if (rv != CKR_OK) return rv;
        if (!present) return CKR_ATTRIBUTE_TYPE_INVALID;
        if (length > MAX_RANDOM_KEY_LEN) return CKR_KEY_SIZE_RANGE;
    }
    WipedArray<MAX_RANDOM_KEY_LEN> value;
    rv = randomBytes(std::span(value.data(), length));
    if (rv != CKR_OK) return rv;
    return setKeyValue(hSession, record.handle, std::span(value.data(), length));
}

CK_RV generatePreMaster(const GenMechanism &m, ObjectRecord &record) {
    CK_RV rv = addDefaultAttributes(record, SECRET_KEY_DEFAULTS, m.type);
    if (rv != CKR_OK) return rv;
    WipedArray<kdf::SSL3_SECRET_SIZE> drawn, value;
    rv = randomBytes(std::span(drawn.data(), drawn.size()));
    if (rv != CKR_OK) return rv;
    // Protocol version 3.0 whatever the parameter says.
    value.bytes[0] = 3;
    value.bytes[1] = 0;
    std::copy_n(drawn.data(), kdf::SSL3_SECRET_SIZE - 2, value.data() + 2);
    return storeKeyValue(record, std::span(value.data(), value.size()));
}

CK_RV generatePasswordKey(const GenMechanism &m, const CK_PBE_PARAMS &params,
                          ObjectRecord &record) {
    const auto password = hostBytes(params.pPassword, params.ulPasswordLen);
    const auto salt = hostBytes(params.pSalt, params.ulSaltLen);
    CK_ULONG length = m.length;
    if (m.source == Source::Pkcs5ValueLen) {
        bool present = false;
        CK_RV rv = readValueLen(record, present, length);
        if (rv != CKR_OK) return rv;
        if (!present) length = m.length;
        if (length > kdf::pbeDigestSize(m.hash)) return CKR_KEY_SIZE_RANGE;
    }

    std::array<std::uint8_t, kdf::PBE_IV_SIZE> iv{};
    WipedArray<kdf::SSL3_SECRET_SIZE> key; // longer than any PBE key
    const std::span keySpan(key.data(), length);
    if (m.source == Source::Pkcs12) {
        kdf::pkcs12DeriveSha1(password, salt, kdf::PKCS12_ID_KEY, params.ulIteration, keySpan);
        kdf::pkcs12DeriveSha1(password, salt, kdf::PKCS12_ID_IV, params.ulIteration, iv);
    } else if (!kdf::pkcs5Derive(m.hash, password, salt, params.ulIteration, keySpan, iv)) {
        return CKR_MECHANISM_PARAM_INVALID;
    }
    // The IV goes into the caller's 8-byte buffer, when there is one.
    if (params.pInitVector != nullptr) std::copy(iv.begin(), iv.end(), params.pInitVector);
    return storeKeyValue(record, keySpan);
}

} // namespace

CK_RV generateKey(CK_SESSION_HANDLE hSession, CK_MECHANISM_PTR pMechanism,
                  CK_ATTRIBUTE_PTR pTemplate, CK_ULONG ulCount, CK_OBJECT_HANDLE_PTR phKey) {
    SessionRecord *session = nullptr;
    CK_RV rv = findSession(hSession, session);
    if (rv != CKR_OK) return rv;
    if (pMechanism == nullptr || phKey == nullptr) return CKR_ARGUMENTS_BAD;
    const GenMechanism *m = findGenMechanism(pMechanism->mechanism);
    if (m == nullptr) return CKR_MECHANISM_INVALID;

    CK_PBE_PARAMS params{};
    if (isPasswordBased(m->source)) {
        rv = checkPbeParams(*pMechanism, m->source, params);
        if (rv != CKR_OK) return rv;
    }

    ObjectRecord *record = nullptr;
    rv = createKeyObject(hSession, pTemplate, ulCount, phKey, record);
    if (rv != CKR_OK) return rv;
    switch (m->source) {
    case Source::Random:
    case Source::RandomValueLen:
        return generateRandomKey(hSession, *m, *record);
    case Source::PreMaster:
        return generatePreMaster(*m, *record);
    default:
        return generatePasswordKey(*m, params, *record);
    }
}

} // namespace qv
