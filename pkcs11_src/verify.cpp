// Verification in software: RSA signatures with public keys of the object
// store (raw, PKCS#1 and DigestInfo over MD2, MD5 or SHA-1), CBC-MACs with
// secret keys, and recovery of the data in a PKCS#1 signature.
#include <array>
#include <cstring>
#include <memory>
#include <span>

#include "common/block_cipher.h"
#include "common/md2.h"
#include "common/openssl.h"
#include "common/pkcs1.h"
#include "common/rsa_blocks.h"
#include "pkcs11_src/encrypt.h"
#include "pkcs11_src/objects.h"
#include "pkcs11_src/rsa.h"
#include "pkcs11_src/sign.h"

namespace qv {

namespace {

using cipher::BLOCK_SIZE;

// ---- RSA ----

// Raw RSA verification collects the data of C_VerifyUpdate here.
constexpr std::size_t RSA_DATA_BUFFER = 256;

struct RsaMechanism {
    CK_MECHANISM_TYPE type;
    int padding;
    bool hashed;       // the signature holds a DigestInfo of the data
    DigestKind digest; // its hash
};

constexpr RsaMechanism RSA_MECHANISMS[] = {
    {CKM_RSA_PKCS, RSA_PKCS1_PADDING, false, DigestKind::Sha1},
    {CKM_RSA_X_509, RSA_NO_PADDING, false, DigestKind::Sha1},
    {CKM_MD2_RSA_PKCS, RSA_PKCS1_PADDING, true, DigestKind::Md2},
    {CKM_MD5_RSA_PKCS, RSA_PKCS1_PADDING, true, DigestKind::Md5},
    {CKM_SHA1_RSA_PKCS, RSA_PKCS1_PADDING, true, DigestKind::Sha1},
};

const RsaMechanism *findRsaMechanism(CK_MECHANISM_TYPE type) noexcept {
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
        case DigestKind::Md2:
            md2Init(md2);
            break;
        case DigestKind::Md5:
            MD5_Init(&md5);
            break;
        case DigestKind::Sha1:
            SHA1_Init(&sha);
            break;
        }
    }
    void update(std::span<const std::uint8_t> data) noexcept {
        if (data.empty()) return;
        switch (kind) {
        case DigestKind::Md2:
            md2Update(md2, data.data(), data.size());
            break;
        case DigestKind::Md5:
            MD5_Update(&md5, data.data(), data.size());
            break;
        case DigestKind::Sha1:
            SHA1_Update(&sha, data.data(), data.size());
            break;
        }
    }
    // Writes the DigestInfo of the finished hash; returns its length.
    std::size_t finishInfo(std::span<std::uint8_t, DIGEST_INFO_MAX> info) noexcept {
        std::array<std::uint8_t, SHA_DIGEST_LENGTH> hash{};
        switch (kind) {
        case DigestKind::Md2:
            md2Final(md2, hash.data());
            break;
        case DigestKind::Md5:
            MD5_Final(hash.data(), &md5);
            break;
        case DigestKind::Sha1:
            SHA1_Final(hash.data(), &sha);
            break;
        }
        return buildDigestInfo(kind, std::span(hash).first(digestLength(kind)), info);
    }
};

// An RSA verification or verification with recovery: the public key, and
// what the signature is compared with, collected by C_VerifyUpdate.
struct RsaVerifyContext : RsaOpContext {
    const RsaMechanism *mechanism = nullptr;
    DigestState digest;
    std::uint8_t data[RSA_DATA_BUFFER]{};
    std::size_t count = 0;
};

// The public-key context of an RSA mechanism from the key object's modulus
// and public exponent. Keys beyond 1024 bits do not fit the key block and
// are refused.
CK_RV newRsaVerifyContext(const ObjectRecord &key, const RsaMechanism &mechanism,
                          std::unique_ptr<OperationContext> &out) {
    auto context = std::make_unique<RsaVerifyContext>();
    context->keyClass = CKO_PUBLIC_KEY;
    if (CK_RV rv = publicBlockFromObject(key, context->publicBlock); rv != CKR_OK) return rv;
    context->key = rsaFromPublicBlock(context->publicBlock);
    if (context->key == nullptr) return CKR_GENERAL_ERROR;
    context->mechanism = &mechanism;
    if (mechanism.hashed) context->digest.init(mechanism.digest);
    out = std::move(context);
    return CKR_OK;
}

// The data in a signature, recovered with the public key into out (which
// holds the largest modulus). Returns its length, or 0 or less when the
// library refuses the signature.
int recoverData(const RsaVerifyContext &context, std::span<const std::uint8_t> signature,
                std::span<std::uint8_t, RSA_MAX_MODULUS_BYTES> out) {
    // A signature is never longer than the modulus; the library would refuse
    // it too, but takes its length as an int.
    if (signature.empty() || signature.size() > RSA_MAX_MODULUS_BYTES) return -1;
    return RSA_public_decrypt(static_cast<int>(signature.size()), signature.data(), out.data(),
                              context.key.get(), context.mechanism->padding);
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

// Compares the signature with the data collected so far, or with the
// DigestInfo of the data hashed so far.
CK_RV finishRsa(RsaVerifyContext &context, std::span<const std::uint8_t> signature) {
    if (!context.mechanism->hashed)
        return checkRsaSignature(context, signature, std::span(context.data, context.count));
    std::array<std::uint8_t, DIGEST_INFO_MAX> info{};
    const std::size_t infoLength = context.digest.finishInfo(info);
    return checkRsaSignature(context, signature, std::span(info).first(infoLength));
}

// Raw RSA collects the data to compare with the signature's. More than the
// buffer holds could never match a signature and is refused.
CK_RV collect(RsaVerifyContext &context, std::span<const std::uint8_t> part) {
    if (context.mechanism->hashed) {
        context.digest.update(part);
        return CKR_OK;
    }
    if (part.size() > RSA_DATA_BUFFER - context.count) return CKR_DATA_LEN_RANGE;
    if (!part.empty()) std::memcpy(context.data + context.count, part.data(), part.size());
    context.count += part.size();
    return CKR_OK;
}

// ---- CBC-MAC ----

enum class MacCipher : std::uint8_t { Des, TripleDes, Idea, MaskedIdea, Rc2 };
// What the mechanism parameter holds: nothing, RC2 effective bits, RC2
// effective bits and the MAC length, or the MAC length.
enum class MacParam : std::uint8_t { None, Rc2Bits, Rc2BitsLength, Length };

struct MacMechanism {
    CK_MECHANISM_TYPE type;
    MacCipher cipher;
    MacParam param;
};

constexpr MacMechanism MAC_MECHANISMS[] = {
    {CKM_RC2_MAC, MacCipher::Rc2, MacParam::Rc2Bits},
    {CKM_RC2_MAC_GENERAL, MacCipher::Rc2, MacParam::Rc2BitsLength},
    {CKM_DES_MAC, MacCipher::Des, MacParam::None},
    {CKM_DES_MAC_GENERAL, MacCipher::Des, MacParam::Length},
    {CKM_DES3_MAC, MacCipher::TripleDes, MacParam::None},
    {CKM_DES3_MAC_GENERAL, MacCipher::TripleDes, MacParam::Length},
    {CKM_IDEA_MAC, MacCipher::Idea, MacParam::None},
    {CKM_IDEA_MAC_GENERAL, MacCipher::Idea, MacParam::Length},
    {CKM_MASKED_IDEA_MAC, MacCipher::MaskedIdea, MacParam::None},
    {CKM_MASKED_IDEA_MAC_GENERAL, MacCipher::MaskedIdea, MacParam::Length},
};

const MacMechanism *findMacMechanism(CK_MECHANISM_TYPE type) noexcept {
    for (const auto &m : MAC_MECHANISMS)
        if (m.type == type) return &m;
    return nullptr;
}

// The fixed-length MACs are half a block.
constexpr std::size_t HALF_BLOCK_MAC = BLOCK_SIZE / 2;

// A CBC-MAC under way: C = E(C XOR P) for each block P of the data, which is
// followed by 8 - (n mod 8) zero bytes; the MAC is the first macLength bytes
// of the last C.
struct MacContext : OperationContext {
    cipher::BlockCipher cipher;
    cipher::Block chain{};
    cipher::Block partial{};
    std::size_t count = 0; // bytes waiting in partial (0 to 7)
    std::size_t macLength = HALF_BLOCK_MAC;

    void reset() noexcept {
        chain = {};
        count = 0;
    }
    void absorb(std::span<const std::uint8_t> in) noexcept {
        if (count + in.size() < BLOCK_SIZE) {
            if (!in.empty()) std::memcpy(partial.data() + count, in.data(), in.size());
            count += in.size();
            return;
        }
        const std::size_t fill = BLOCK_SIZE - count;
        std::memcpy(partial.data() + count, in.data(), fill);
        cipher.cbcMac(partial, chain);
        in = in.subspan(fill);
        const std::size_t whole = in.size() - in.size() % BLOCK_SIZE;
        cipher.cbcMac(in.first(whole), chain);
        count = in.size() - whole;
        if (count != 0) std::memcpy(partial.data(), in.data() + whole, count);
    }
    // Processes the zero-padded last block and compares the MAC with the
    // signature's first macLength bytes.
    CK_RV finish(std::span<const std::uint8_t> signature) noexcept {
        if (signature.size() < macLength) return CKR_SIGNATURE_INVALID;
        std::memset(partial.data() + count, 0, BLOCK_SIZE - count);
        cipher.cbcMac(partial, chain);
        count = 0;
        return CRYPTO_memcmp(chain.data(), signature.data(), macLength) == 0
                   ? CKR_OK
                   : CKR_SIGNATURE_INVALID;
    }
};

// Reads the parameter words of a MAC mechanism. A MAC is at most one block:
// a length of 0 (which would accept any signature) or above 8 is refused, as
// are RC2 effective bits outside 1 to 1024.
CK_RV readMacParameter(const MacMechanism &m, const CK_MECHANISM &mech, CK_ULONG &effectiveBits,
                       std::size_t &macLength) {
    macLength = HALF_BLOCK_MAC;
    if (m.param == MacParam::None) return CKR_OK;
    const std::size_t words = m.param == MacParam::Rc2BitsLength ? 2 : 1;
    if (mech.pParameter == nullptr || mech.ulParameterLen < words * sizeof(CK_ULONG))
        return CKR_MECHANISM_PARAM_INVALID;
    CK_ULONG value[2] = {};
    std::memcpy(value, mech.pParameter, words * sizeof(CK_ULONG));
    if (m.param == MacParam::Rc2Bits || m.param == MacParam::Rc2BitsLength) {
        effectiveBits = value[0];
        if (effectiveBits == 0 || effectiveBits > 1024) return CKR_MECHANISM_PARAM_INVALID;
    }
    if (m.param == MacParam::Rc2Bits) return CKR_OK;
    const CK_ULONG length = value[words - 1];
    if (length == 0 || length > BLOCK_SIZE) return CKR_MECHANISM_PARAM_INVALID;
    macLength = length;
    return CKR_OK;
}

bool keyCipher(cipher::BlockCipher &c, MacCipher kind, std::span<const std::uint8_t> key,
               CK_ULONG effectiveBits) noexcept {
    switch (kind) {
    case MacCipher::Des:
        return c.setDes(key);
    case MacCipher::TripleDes:
        return c.setTripleDes(key);
    case MacCipher::Idea:
        return c.setIdea(key);
    case MacCipher::MaskedIdea:
        return c.setMaskedIdea(key);
    case MacCipher::Rc2:
        return c.setRc2(key, effectiveBits);
    }
    return false;
}

// The MAC context from the key's value. A value that does not suit the
// cipher (DES not 8 bytes, triple DES not 16 or 24, IDEA under 16, an empty
// RC2 key) is refused.
CK_RV newMacContext(const ObjectRecord &key, const MacMechanism &m, const CK_MECHANISM &mech,
                    std::unique_ptr<OperationContext> &out) {
    const AttributeNode *value = findAttribute(&key, CKA_VALUE);
    if (value == nullptr) return CKR_GENERAL_ERROR;
    auto context = std::make_unique<MacContext>();
    CK_ULONG effectiveBits = 0;
    if (CK_RV rv = readMacParameter(m, mech, effectiveBits, context->macLength); rv != CKR_OK)
        return rv;
    if (!keyCipher(context->cipher, m.cipher, value->value, effectiveBits))
        return CKR_GENERAL_ERROR;
    out = std::move(context);
    return CKR_OK;
}

// ---- the verify slot ----

// Ends the verify slot when it leaves scope.
struct EndsVerify {
    SessionRecord &session;
    ~EndsVerify() { endVerify(session); }
};

bool canVerify(const ObjectRecord &key) {
    const AttributeNode *node = findAttribute(&key, CKA_VERIFY);
    return node != nullptr && !node->value.empty() && node->value[0] == 1;
}

} // namespace

CK_RV verifyInit(CK_SESSION_HANDLE hSession, CK_MECHANISM_PTR pMechanism, CK_OBJECT_HANDLE hKey) {
    SessionRecord *session = nullptr;
    ObjectRecord *key = nullptr;
    if (CK_RV rv =
            beginKeyOperation(hSession, pMechanism, hKey, &SessionRecord::verify, session, key);
        rv != CKR_OK)
        return rv;
    if (!canVerify(*key)) return CKR_GENERAL_ERROR;

    std::unique_ptr<OperationContext> context;
    CK_RV rv = CKR_MECHANISM_INVALID;
    if (const RsaMechanism *rsa = findRsaMechanism(pMechanism->mechanism))
        rv = newRsaVerifyContext(*key, *rsa, context);
    else if (const MacMechanism *mac = findMacMechanism(pMechanism->mechanism))
        rv = newMacContext(*key, *mac, *pMechanism, context);
    if (rv != CKR_OK) return rv;
    startKeyOperation(*session, &SessionRecord::verify, OP_VERIFY, pMechanism->mechanism,
                      std::move(context), hKey);
    return CKR_OK;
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
    OperationContext *context = session->verify.context.get();
    if (auto *rsa = dynamic_cast<RsaVerifyContext *>(context)) {
        // Raw RSA compares this data alone; a digest also covers what
        // C_VerifyUpdate has fed it.
        if (!rsa->mechanism->hashed) return checkRsaSignature(*rsa, signature, data);
        rsa->digest.update(data);
        return finishRsa(*rsa, signature);
    }
    if (auto *mac = dynamic_cast<MacContext *>(context)) {
        mac->reset();
        mac->absorb(data);
        return mac->finish(signature);
    }
    return CKR_MECHANISM_INVALID;
}

CK_RV verifyUpdate(CK_SESSION_HANDLE hSession, CK_BYTE_PTR pPart, CK_ULONG ulPartLen) {
    SessionRecord *session = nullptr;
    if (CK_RV rv = findSession(hSession, session); rv != CKR_OK) return rv;
    if (!presentOrEmpty(pPart, ulPartLen)) return CKR_ARGUMENTS_BAD;
    if (!session->verify.active()) {
        endVerify(*session);
        return CKR_CRYPTOKI_NOT_INITIALIZED;
    }
    const std::span<const std::uint8_t> part(pPart, ulPartLen);
    OperationContext *context = session->verify.context.get();
    CK_RV rv = CKR_MECHANISM_INVALID;
    if (auto *rsa = dynamic_cast<RsaVerifyContext *>(context)) {
        rv = collect(*rsa, part);
    } else if (auto *mac = dynamic_cast<MacContext *>(context)) {
        mac->absorb(part);
        rv = CKR_OK;
    }
    if (rv != CKR_OK) endVerify(*session);
    return rv;
}

CK_RV verifyFinal(CK_SESSION_HANDLE hSession, CK_BYTE_PTR pSignature, CK_ULONG ulSignatureLen) {
    SessionRecord *session = nullptr;
    if (CK_RV rv = findSession(hSession, session); rv != CKR_OK) return rv;
    if (!presentOrEmpty(pSignature, ulSignatureLen)) return CKR_ARGUMENTS_BAD;
    EndsVerify ends{*session};
    if (!session->verify.active()) return CKR_CRYPTOKI_NOT_INITIALIZED;
    const std::span<const std::uint8_t> signature(pSignature, ulSignatureLen);
    OperationContext *context = session->verify.context.get();
    if (auto *rsa = dynamic_cast<RsaVerifyContext *>(context)) return finishRsa(*rsa, signature);
    if (auto *mac = dynamic_cast<MacContext *>(context)) return mac->finish(signature);
    return CKR_MECHANISM_INVALID;
}

CK_RV verifyRecoverInit(CK_SESSION_HANDLE hSession, CK_MECHANISM_PTR pMechanism,
                        CK_OBJECT_HANDLE hKey) {
    SessionRecord *session = nullptr;
    ObjectRecord *key = nullptr;
    if (CK_RV rv =
            beginKeyOperation(hSession, pMechanism, hKey, &SessionRecord::verify, session, key);
        rv != CKR_OK)
        return rv;
    if (pMechanism->mechanism != CKM_RSA_PKCS) return CKR_MECHANISM_INVALID;
    std::unique_ptr<OperationContext> context;
    if (CK_RV rv = newRsaVerifyContext(*key, *findRsaMechanism(CKM_RSA_PKCS), context);
        rv != CKR_OK)
        return rv;
    startKeyOperation(*session, &SessionRecord::verify, OP_VERIFY, CKM_RSA_PKCS, std::move(context),
                      hKey);
    return CKR_OK;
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
    if (StepResult r; lengthOnly(pData, pulDataLen, needed, r)) return r.rv;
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
