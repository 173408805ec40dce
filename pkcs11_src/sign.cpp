// Signing. Every signature is a raw RSA private-key operation of the card
// over a PKCS#1 type-1 block that the module formats; multi-part signing
// hashes the data with SHA-1 first, in one context shared by the whole module.
#include "pkcs11_src/sign.h"

#include <array>
#include <cstring>
#include <memory>

#include "common/openssl.h"
#include "common/pkcs1.h"
#include "pkcs11_src/encrypt.h"
#include "pkcs11_src/objects.h"
#include "pkcs11_src/rsa.h"

namespace qv {

namespace {

// The card key is 1024 bits: every block handed to it, and every signature,
// is 128 bytes, so at most 117 bytes of data can be signed.
constexpr std::size_t SIGNATURE_BYTES = 128;
constexpr std::uint32_t CARD_MODULUS_BITS = 1024;
// Room for the card's output: twice what it may write for a 128-byte block,
// so a misbehaving card cannot reach past the buffer before its reported
// length is checked.
constexpr std::size_t CARD_OUTPUT_ROOM = 2 * SIGNATURE_BYTES;
// The name under which the card holds its signing key.
constexpr std::uint8_t CARD_SIGNING_KEY_NAME[] = {'g', 'v', 'b', 'J', 'g', 'a'};

// The module-wide context of multi-part signing: an RSA operation on the
// card's private key, with the SHA-1 state of the data.
struct SignContext : RsaOpContext {
    SHA_CTX sha{};
};

// Fills in an operation on a private key that the card alone holds.
void cardKeyOperation(RsaOpContext &context) noexcept {
    context.keyClass = CKO_PRIVATE_KEY;
    context.privateBlock.bits = CARD_MODULUS_BITS;
}

struct SignState {
    std::unique_ptr<SignContext> context;
};

SignState &signState() noexcept {
    static SignState state;
    return state;
}

// Formats data into a 128-byte type-1 block and has the card sign it with the
// named key. The card writes into a buffer of the module's; the signature is
// copied to the host only after the reported length has been checked against
// that buffer and against the host's.
CK_RV cardSign(std::span<const std::uint8_t> data, std::span<const std::uint8_t> keyName,
               CK_BYTE_PTR pSignature, CK_ULONG_PTR pulSignatureLen) {
    std::array<std::uint8_t, SIGNATURE_BYTES> block{};
    if (data.size() > SIGNATURE_BYTES || !formatPkcs1Block(1, data, block, 1))
        return CKR_GENERAL_ERROR;
    std::array<std::uint8_t, CARD_OUTPUT_ROOM> output{};
    std::size_t outputLength = 0;
    if (CK_RV rv = cardPrivateTransform(block, keyName, output, outputLength); rv != CKR_OK)
        return rv;
    if (outputLength > *pulSignatureLen) {
        *pulSignatureLen = outputLength;
        return CKR_BUFFER_TOO_SMALL;
    }
    std::memcpy(pSignature, output.data(), outputLength);
    *pulSignatureLen = outputLength;
    return CKR_OK;
}

} // namespace

std::size_t buildDigestInfo(DigestKind kind, std::span<const std::uint8_t> hash,
                            std::span<std::uint8_t> out) noexcept {
    const auto prefix = digestInfoPrefix(kind);
    if (hash.size() != digestLength(kind) || out.size() < prefix.size() + hash.size()) return 0;
    std::memcpy(out.data(), prefix.data(), prefix.size());
    std::memcpy(out.data() + prefix.size(), hash.data(), hash.size());
    return prefix.size() + hash.size();
}

CK_RV beginKeyOperation(CK_SESSION_HANDLE hSession, const CK_MECHANISM *pMechanism,
                        CK_OBJECT_HANDLE hKey, OperationSlot SessionRecord::*slot,
                        SessionRecord *&session, ObjectRecord *&key) {
    if (CK_RV rv = findSession(hSession, session); rv != CKR_OK) return rv;
    if (pMechanism == nullptr) return CKR_ARGUMENTS_BAD;
    if ((session->*slot).active()) return CKR_OPERATION_ACTIVE;
    return findObject(hKey, key);
}

void startKeyOperation(SessionRecord &session, OperationSlot SessionRecord::*slot,
                       std::uint32_t code, CK_MECHANISM_TYPE mechanism,
                       std::unique_ptr<OperationContext> context, CK_OBJECT_HANDLE hKey) {
    OperationSlot &s = session.*slot;
    s.context = std::move(context);
    s.mechanism = mechanism;
    s.activeCode = code;
    session.operationKey = hKey;
}

CK_RV signInit(CK_SESSION_HANDLE hSession, CK_MECHANISM_PTR pMechanism, CK_OBJECT_HANDLE hKey) {
    SessionRecord *session = nullptr;
    if (CK_RV rv = findSession(hSession, session); rv != CKR_OK) return rv;
    if (pMechanism == nullptr) return CKR_ARGUMENTS_BAD;
    // Only the card's own key signs; the mechanism is not looked at, since
    // multi-part signing always makes a SHA-1 signature.
    if (hKey != CARD_PRIVATE_KEY_HANDLE) return CKR_CANCEL;
    auto context = std::make_unique<SignContext>();
    cardKeyOperation(*context);
    SHA1_Init(&context->sha);
    signState().context = std::move(context);
    return CKR_OK;
}

CK_RV sign(CK_SESSION_HANDLE hSession, CK_BYTE_PTR pData, CK_ULONG ulDataLen,
           CK_BYTE_PTR pSignature, CK_ULONG_PTR pulSignatureLen) {
    SessionRecord *session = nullptr;
    if (CK_RV rv = findSession(hSession, session); rv != CKR_OK) return rv;
    if (pulSignatureLen == nullptr || !presentOrEmpty(pData, ulDataLen)) return CKR_ARGUMENTS_BAD;
    if (StepResult r; lengthOnly(pSignature, pulSignatureLen, SIGNATURE_BYTES, r)) return r.rv;
    // The host supplies the bytes to sign (normally a DigestInfo) whole.
    return cardSign({pData, ulDataLen}, CARD_SIGNING_KEY_NAME, pSignature, pulSignatureLen);
}

CK_RV signUpdate(CK_SESSION_HANDLE hSession, CK_BYTE_PTR pPart, CK_ULONG ulPartLen) {
    SessionRecord *session = nullptr;
    if (CK_RV rv = findSession(hSession, session); rv != CKR_OK) return rv;
    if (!presentOrEmpty(pPart, ulPartLen)) return CKR_ARGUMENTS_BAD;
    SignContext *context = signState().context.get();
    if (context == nullptr) return CKR_CRYPTOKI_NOT_INITIALIZED;
    if (ulPartLen != 0) SHA1_Update(&context->sha, pPart, ulPartLen);
    return CKR_OK;
}

CK_RV signFinal(CK_SESSION_HANDLE hSession, CK_BYTE_PTR pSignature, CK_ULONG_PTR pulSignatureLen) {
    SessionRecord *session = nullptr;
    if (CK_RV rv = findSession(hSession, session); rv != CKR_OK) return rv;
    if (pulSignatureLen == nullptr) return CKR_ARGUMENTS_BAD;
    auto &state = signState();
    if (state.context == nullptr) return CKR_CRYPTOKI_NOT_INITIALIZED;
    if (StepResult r; lengthOnly(pSignature, pulSignatureLen, SIGNATURE_BYTES, r)) return r.rv;

    std::array<std::uint8_t, SHA_DIGEST_LENGTH> hash{};
    SHA1_Final(hash.data(), &state.context->sha);
    std::array<std::uint8_t, DIGEST_INFO_MAX> info{};
    const std::size_t infoLength = buildDigestInfo(DigestKind::Sha1, hash, info);
    const CK_RV rv = cardSign(std::span(info).first(infoLength), CARD_SIGNING_KEY_NAME, pSignature,
                              pulSignatureLen);
    if (rv != CKR_OK) endSign(*session);
    // The hash is finished either way: a failed signature cannot be retried
    // from this context, so it goes too and a new C_SignInit is needed.
    state.context.reset();
    return rv;
}

CK_RV signRecoverInit(CK_SESSION_HANDLE hSession, CK_MECHANISM_PTR pMechanism,
                      CK_OBJECT_HANDLE hKey) {
    SessionRecord *session = nullptr;
    ObjectRecord *key = nullptr;
    if (CK_RV rv =
            beginKeyOperation(hSession, pMechanism, hKey, &SessionRecord::sign, session, key);
        rv != CKR_OK)
        return rv;
    if (pMechanism->mechanism != CKM_RSA_PKCS) return CKR_MECHANISM_INVALID;

    auto context = std::make_unique<RsaOpContext>();
    cardKeyOperation(*context);
    // The card names the key by the first four bytes of its identifier; a
    // shorter identifier names no card key.
    context->hasCardKeyId = cardKeyIdFromObject(*key, context->cardKeyId);
    if (!context->hasCardKeyId) return CKR_GENERAL_ERROR;

    startKeyOperation(*session, &SessionRecord::sign, OP_SIGN_RECOVER, CKM_RSA_PKCS,
                      std::move(context), hKey);
    return CKR_OK;
}

CK_RV signRecover(CK_SESSION_HANDLE hSession, CK_BYTE_PTR pData, CK_ULONG ulDataLen,
                  CK_BYTE_PTR pSignature, CK_ULONG_PTR pulSignatureLen) {
    SessionRecord *session = nullptr;
    if (CK_RV rv = findSession(hSession, session); rv != CKR_OK) return rv;
    if (pulSignatureLen == nullptr || !presentOrEmpty(pData, ulDataLen)) return CKR_ARGUMENTS_BAD;
    OperationSlot &slot = session->sign;
    if (!slot.active()) return CKR_CRYPTOKI_NOT_INITIALIZED;
    auto *context = dynamic_cast<RsaOpContext *>(slot.context.get());
    if (slot.mechanism != CKM_RSA_PKCS || context == nullptr) {
        endSign(*session);
        return CKR_MECHANISM_INVALID;
    }
    // Length queries and short buffers keep the operation.
    if (StepResult r; lengthOnly(pSignature, pulSignatureLen, context->modulusBytes(), r))
        return r.rv;
    const CK_RV rv = cardSign({pData, ulDataLen}, context->cardKeyId, pSignature, pulSignatureLen);
    endSign(*session);
    return rv;
}

CK_RV endSign(SessionRecord &session) {
    if (session.sign.context != nullptr) session.sign.release();
    return CKR_OK;
}

void releaseSignContext() noexcept { signState().context.reset(); }

} // namespace qv
