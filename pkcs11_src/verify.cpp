// Verification in software: RSA signatures with public keys of the object
// store (raw, PKCS#1 and DigestInfo over MD2, MD5 or SHA-1), CBC-MACs with
// secret keys, and recovery of the data in a PKCS#1 signature.
#include <array>
#include <cstring>
#include <memory>
#include <span>

#include "common/md2.h"
#include "common/openssl.h"
#include "common/pkcs1.h"
#include "common/rsa_blocks.h"
#include "pkcs11_src/objects.h"
#include "pkcs11_src/sign.h"

namespace qv {

namespace {

// Raw RSA verification collects the data of C_VerifyUpdate here.
constexpr std::size_t RSA_DATA_BUFFER = 256;

enum class VerifyKind { RsaRaw, RsaDigest, Mac };

struct VerifyMechanism {
    CK_MECHANISM_TYPE type;
    VerifyKind kind;
    int padding;       // RSA: the library's padding mode
    DigestKind digest; // digest-with-RSA: the hash
};

constexpr VerifyMechanism RSA_MECHANISMS[] = {
    {CKM_RSA_PKCS, VerifyKind::RsaRaw, RSA_PKCS1_PADDING, DigestKind::Sha1},
    {CKM_RSA_X_509, VerifyKind::RsaRaw, RSA_NO_PADDING, DigestKind::Sha1},
    {CKM_MD2_RSA_PKCS, VerifyKind::RsaDigest, RSA_PKCS1_PADDING, DigestKind::Md2},
    {CKM_MD5_RSA_PKCS, VerifyKind::RsaDigest, RSA_PKCS1_PADDING, DigestKind::Md5},
    {CKM_SHA1_RSA_PKCS, VerifyKind::RsaDigest, RSA_PKCS1_PADDING, DigestKind::Sha1},
};

const VerifyMechanism *findRsaMechanism(CK_MECHANISM_TYPE type) noexcept {
    for (const auto &m : RSA_MECHANISMS)
        if (m.type == type) return &m;
    return nullptr;
}

// One of the three hashes of the digest-with-RSA mechanisms.
struct DigestState {
    DigestKind kind = DigestKind::Sha1;
    Md2Context md2{};
    MD5_CTX md5{};
    SHA_CTX sha{};

    void init(DigestKind k) noexcept {
        kind = k;
        switch (kind) {
        case DigestKind::Md2: md2Init(md2); break;
        case DigestKind::Md5: MD5_Init(&md5); break;
        case DigestKind::Sha1: SHA1_Init(&sha); break;
        }
    }
    void update(std::span<const std::uint8_t> data) noexcept {
        if (data.empty()) return;
        switch (kind) {
        case DigestKind::Md2: md2Update(md2, data.data(), data.size()); break;
        case DigestKind::Md5: MD5_Update(&md5, data.data(), data.size()); break;
        case DigestKind::Sha1: SHA1_Update(&sha, data.data(), data.size()); break;
        }
    }
    // Writes the DigestInfo of the finished hash; returns its length.
    std::size_t finishInfo(std::span<std::uint8_t, DIGEST_INFO_MAX> info) noexcept {
        std::array<std::uint8_t, SHA_DIGEST_LENGTH> hash{};
        switch (kind) {
        case DigestKind::Md2: md2Final(md2, hash.data()); break;
        case DigestKind::Md5: MD5_Final(hash.data(), &md5); break;
        case DigestKind::Sha1: SHA1_Final(hash.data(), &sha); break;
        }
        return buildDigestInfo(kind, std::span(hash).first(digestLength(kind)), info);
    }
};

// The context of an RSA verification or verification with recovery.
struct RsaVerifyContext : OperationContext {
    CK_OBJECT_CLASS keyClass = CKO_PUBLIC_KEY;
    RsaPublicKeyBlock block{};
    RsaKey key;
    int padding = RSA_PKCS1_PADDING;
    DigestState digest;
    std::uint8_t data[RSA_DATA_BUFFER]{};
    std::size_t count = 0;
};

// Builds the public-key context of an RSA mechanism from the key object's
// modulus and public exponent. Keys beyond 1024 bits do not fit the key
// block and are refused.
CK_RV makeRsaContext(const ObjectRecord *key, const VerifyMechanism &mechanism,
                     std::unique_ptr<OperationContext> &out) {
    auto context = std::make_unique<RsaVerifyContext>();
    const AttributeNode *modulus = findAttribute(key, CKA_MODULUS);
    const AttributeNode *exponent = findAttribute(key, CKA_PUBLIC_EXPONENT);
    if (modulus == nullptr || exponent == nullptr) return CKR_GENERAL_ERROR;
    if (!fillPublicBlock(modulus->value, exponent->value, context->block))
        return CKR_GENERAL_ERROR;
    context->key = rsaFromPublicBlock(context->block);
    if (context->key == nullptr) return CKR_HOST_MEMORY;
    context->padding = mechanism.padding;
    if (mechanism.kind == VerifyKind::RsaDigest) context->digest.init(mechanism.digest);
    out = std::move(context);
    return CKR_OK;
}

// The data in a signature, recovered with the public key into out (which
// holds the largest modulus). Returns its length, or 0 or less when the
// library refuses the signature.
int recoverData(const RsaVerifyContext &context, std::span<const std::uint8_t> signature,
                std::span<std::uint8_t, RSA_MAX_MODULUS_BYTES> out) {
    // A signature is never longer than the modulus; the library would refuse
    // it too, but its length argument is an int.
    if (signature.empty() || signature.size() > RSA_MAX_MODULUS_BYTES) return -1;
    return RSA_public_decrypt(static_cast<int>(signature.size()), signature.data(), out.data(),
                              context.key.get(), context.padding);
}

// Recovers the signature's data and compares it with the expected bytes.
CK_RV checkRsaSignature(const RsaVerifyContext &context, std::span<const std::uint8_t> signature,
                        std::span<const std::uint8_t> expected) {
    std::array<std::uint8_t, RSA_MAX_MODULUS_BYTES> recovered{};
    const int length = recoverData(context, signature, recovered);
    if (length <= 0) return CKR_GENERAL_ERROR;
    if (static_cast<std::size_t>(length) != expected.size() ||
        CRYPTO_memcmp(recovered.data(), expected.data(), expected.size()) != 0)
        return CKR_SIGNATURE_INVALID;
    return CKR_OK;
}

CK_RV finishRsa(RsaVerifyContext &context, CK_MECHANISM_TYPE mechanism,
                std::span<const std::uint8_t> signature) {
    const VerifyMechanism *m = findRsaMechanism(mechanism);
    if (m->kind == VerifyKind::RsaRaw)
        return checkRsaSignature(context, signature, std::span(context.data, context.count));
    std::array<std::uint8_t, DIGEST_INFO_MAX> info{};
    const std::size_t infoLength = context.digest.finishInfo(info);
    return checkRsaSignature(context, signature, std::span(info).first(infoLength));
}

// Ends the verify slot when it leaves scope.
struct EndsVerify {
    SessionRecord &session;
    ~EndsVerify() { endVerify(session); }
};

CK_RV startVerify(SessionRecord &session, CK_MECHANISM_TYPE mechanism,
                  std::unique_ptr<OperationContext> context, CK_OBJECT_HANDLE hKey) {
    session.verify.context = std::move(context);
    session.verify.mechanism = mechanism;
    session.verify.activeCode = OP_VERIFY;
    session.operationKey = hKey;
    return CKR_OK;
}

} // namespace

CK_RV verifyInit(CK_SESSION_HANDLE hSession, CK_MECHANISM_PTR pMechanism, CK_OBJECT_HANDLE hKey) {
    SessionRecord *session = nullptr;
    if (CK_RV rv = findSession(hSession, session); rv != CKR_OK) return rv;
    if (pMechanism == nullptr) return CKR_ARGUMENTS_BAD;
    if (session->verify.active()) return CKR_OPERATION_ACTIVE;
    ObjectRecord *key = nullptr;
    if (CK_RV rv = findObject(hKey, key); rv != CKR_OK) return rv;
    const AttributeNode *canVerify = findAttribute(key, CKA_VERIFY);
    if (canVerify == nullptr || canVerify->value.empty() || canVerify->value[0] != 1)
        return CKR_GENERAL_ERROR;

    std::unique_ptr<OperationContext> context;
    CK_RV rv = CKR_MECHANISM_INVALID;
    if (const VerifyMechanism *m = findRsaMechanism(pMechanism->mechanism))
        rv = makeRsaContext(key, *m, context);
    if (rv != CKR_OK) return rv;
    return startVerify(*session, pMechanism->mechanism, std::move(context), hKey);
}

CK_RV verify(CK_SESSION_HANDLE hSession, CK_BYTE_PTR pData, CK_ULONG ulDataLen,
             CK_BYTE_PTR pSignature, CK_ULONG ulSignatureLen) {
    SessionRecord *session = nullptr;
    if (CK_RV rv = findSession(hSession, session); rv != CKR_OK) return rv;
    if (!presentOrEmpty(pData, ulDataLen) || !presentOrEmpty(pSignature, ulSignatureLen))
        return CKR_ARGUMENTS_BAD;
    if (!session->verify.active()) return CKR_CRYPTOKI_NOT_INITIALIZED;
    EndsVerify ends{*session};
    const std::span<const std::uint8_t> data(pData, ulDataLen);
    const std::span<const std::uint8_t> signature(pSignature, ulSignatureLen);
    OperationSlot &slot = session->verify;
    if (auto *rsa = dynamic_cast<RsaVerifyContext *>(slot.context.get())) {
        const VerifyMechanism *m = findRsaMechanism(slot.mechanism);
        if (m->kind == VerifyKind::RsaRaw) return checkRsaSignature(*rsa, signature, data);
        rsa->digest.update(data);
        return finishRsa(*rsa, slot.mechanism, signature);
    }
    return CKR_MECHANISM_INVALID;
}

CK_RV verifyUpdate(CK_SESSION_HANDLE hSession, CK_BYTE_PTR pPart, CK_ULONG ulPartLen) {
    SessionRecord *session = nullptr;
    if (CK_RV rv = findSession(hSession, session); rv != CKR_OK) return rv;
    if (!presentOrEmpty(pPart, ulPartLen)) return CKR_ARGUMENTS_BAD;
    OperationSlot &slot = session->verify;
    if (!slot.active()) {
        endVerify(*session);
        return CKR_CRYPTOKI_NOT_INITIALIZED;
    }
    const std::span<const std::uint8_t> part(pPart, ulPartLen);
    if (auto *rsa = dynamic_cast<RsaVerifyContext *>(slot.context.get())) {
        if (findRsaMechanism(slot.mechanism)->kind == VerifyKind::RsaDigest) {
            rsa->digest.update(part);
            return CKR_OK;
        }
        // Raw RSA collects the data to compare with the signature's; more
        // than the buffer holds can never match and ends the operation.
        if (part.size() > RSA_DATA_BUFFER - rsa->count) {
            endVerify(*session);
            return CKR_DATA_LEN_RANGE;
        }
        if (!part.empty()) std::memcpy(rsa->data + rsa->count, part.data(), part.size());
        rsa->count += part.size();
        return CKR_OK;
    }
    endVerify(*session);
    return CKR_MECHANISM_INVALID;
}

CK_RV verifyFinal(CK_SESSION_HANDLE hSession, CK_BYTE_PTR pSignature, CK_ULONG ulSignatureLen) {
    SessionRecord *session = nullptr;
    if (CK_RV rv = findSession(hSession, session); rv != CKR_OK) return rv;
    if (!presentOrEmpty(pSignature, ulSignatureLen)) return CKR_ARGUMENTS_BAD;
    OperationSlot &slot = session->verify;
    EndsVerify ends{*session};
    if (!slot.active()) return CKR_CRYPTOKI_NOT_INITIALIZED;
    const std::span<const std::uint8_t> signature(pSignature, ulSignatureLen);
    if (auto *rsa = dynamic_cast<RsaVerifyContext *>(slot.context.get()))
        return finishRsa(*rsa, slot.mechanism, signature);
    return CKR_MECHANISM_INVALID;
}

CK_RV verifyRecoverInit(CK_SESSION_HANDLE hSession, CK_MECHANISM_PTR pMechanism,
                        CK_OBJECT_HANDLE hKey) {
    SessionRecord *session = nullptr;
    if (CK_RV rv = findSession(hSession, session); rv != CKR_OK) return rv;
    if (pMechanism == nullptr) return CKR_ARGUMENTS_BAD;
    if (session->verify.active()) return CKR_OPERATION_ACTIVE;
    ObjectRecord *key = nullptr;
    if (CK_RV rv = findObject(hKey, key); rv != CKR_OK) return rv;
    if (pMechanism->mechanism != CKM_RSA_PKCS) return CKR_MECHANISM_INVALID;
    std::unique_ptr<OperationContext> context;
    if (CK_RV rv = makeRsaContext(key, *findRsaMechanism(CKM_RSA_PKCS), context); rv != CKR_OK)
        return rv;
    return startVerify(*session, CKM_RSA_PKCS, std::move(context), hKey);
}

CK_RV verifyRecover(CK_SESSION_HANDLE hSession, CK_BYTE_PTR pSignature, CK_ULONG ulSignatureLen,
                    CK_BYTE_PTR pData, CK_ULONG_PTR pulDataLen) {
    SessionRecord *session = nullptr;
    if (CK_RV rv = findSession(hSession, session); rv != CKR_OK) return rv;
    if (pulDataLen == nullptr || !presentOrEmpty(pSignature, ulSignatureLen))
        return CKR_ARGUMENTS_BAD;
    OperationSlot &slot = session->verify;
    if (!slot.active()) {
        endVerify(*session);
        return CKR_CRYPTOKI_NOT_INITIALIZED;
    }
    auto *rsa = dynamic_cast<RsaVerifyContext *>(slot.context.get());
    if (slot.mechanism != CKM_RSA_PKCS || rsa == nullptr) {
        endVerify(*session);
        return CKR_MECHANISM_INVALID;
    }
    std::array<std::uint8_t, RSA_MAX_MODULUS_BYTES> recovered{};
    const int length = recoverData(*rsa, {pSignature, ulSignatureLen}, recovered);
    if (length <= 0) {
        endVerify(*session);
        return CKR_GENERAL_ERROR;
    }
    // A length query or a short buffer keeps the operation: the next call
    // recovers the data again.
    const auto needed = static_cast<CK_ULONG>(length);
    if (pData == nullptr || *pulDataLen < needed) {
        *pulDataLen = needed;
        return pData == nullptr ? CKR_OK : CKR_BUFFER_TOO_SMALL;
    }
    std::memcpy(pData, recovered.data(), needed);
    *pulDataLen = needed;
    endVerify(*session);
    return CKR_OK;
}

CK_RV endVerify(SessionRecord &session) {
    // The context's destructor releases the library RSA key it holds.
    if (session.verify.context != nullptr) session.verify.release();
    return CKR_OK;
}

} // namespace qv
