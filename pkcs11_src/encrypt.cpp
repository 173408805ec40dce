// Encryption and decryption: the session slots, the mechanisms and their
// parameters, the symmetric ciphers, and the frame the RSA mechanisms share.
#include "pkcs11_src/encrypt.h"

#include <algorithm>
#include <cstring>
#include <limits>
#include <memory>
#include <span>

#include "common/block_cipher.h"
#include "common/openssl.h"
#include "pkcs11_src/objects.h"
#include "pkcs11_src/rsa.h"

namespace qv {

namespace {

using cipher::BLOCK_SIZE;
using cipher::Direction;

// Picks the key schedule that newCipherContext runs; Rsa keys are routed by operationInit to
// newRsaContext instead and never reach that switch.
enum class Family : std::uint8_t { Rsa, Rc4, Des, TripleDes, Idea, MaskedIdea, Rc2 };
// Picks the step routine in operationStep: CbcPad goes to the padding routines, Stream, Ecb and
// Cbc to cipherSameLength.
enum class Mode : std::uint8_t { Rsa, Stream, Ecb, Cbc, CbcPad };
// What the mechanism parameter holds.
enum class Param : std::uint8_t { None, Iv, Rc2Bits, Rc2BitsIv };

struct Mechanism {
    CK_MECHANISM_TYPE type;
    Family family;
    Mode mode;
    Param param;
};

// Looked up by linear scan; a type missing here is refused at init with CKR_MECHANISM_INVALID, and
// endSlot will not release a slot recording such a type.
constexpr Mechanism MECHANISMS[] = {
    {CKM_RSA_PKCS, Family::Rsa, Mode::Rsa, Param::None},
    {CKM_RSA_X_509, Family::Rsa, Mode::Rsa, Param::None},
    {CKM_RC2_ECB, Family::Rc2, Mode::Ecb, Param::Rc2Bits},
    {CKM_RC2_CBC, Family::Rc2, Mode::Cbc, Param::Rc2BitsIv},
    {CKM_RC2_CBC_PAD, Family::Rc2, Mode::CbcPad, Param::Rc2BitsIv},
    {CKM_RC4, Family::Rc4, Mode::Stream, Param::None},
    {CKM_DES_ECB, Family::Des, Mode::Ecb, Param::None},
    {CKM_DES_CBC, Family::Des, Mode::Cbc, Param::Iv},
    {CKM_DES_CBC_PAD, Family::Des, Mode::CbcPad, Param::Iv},
    {CKM_DES3_ECB, Family::TripleDes, Mode::Ecb, Param::None},
    {CKM_DES3_CBC, Family::TripleDes, Mode::Cbc, Param::Iv},
    {CKM_DES3_CBC_PAD, Family::TripleDes, Mode::CbcPad, Param::Iv},
    {CKM_IDEA_ECB, Family::Idea, Mode::Ecb, Param::None},
    {CKM_IDEA_CBC, Family::Idea, Mode::Cbc, Param::Iv},
    {CKM_IDEA_CBC_PAD, Family::Idea, Mode::CbcPad, Param::Iv},
    {CKM_MASKED_IDEA_ECB, Family::MaskedIdea, Mode::Ecb, Param::None},
    {CKM_MASKED_IDEA_CBC, Family::MaskedIdea, Mode::Cbc, Param::Iv},
    {CKM_MASKED_IDEA_CBC_PAD, Family::MaskedIdea, Mode::CbcPad, Param::Iv},
};

const Mechanism *findMechanism(CK_MECHANISM_TYPE type) noexcept {
    for (const Mechanism &m : MECHANISMS) {
        if (m.type == type) return &m;
    }
    return nullptr;
}

// The context of a symmetric operation: the keyed cipher, the RC4 state, and
// the CBC chain with the partial block the padding mechanisms hold back.
struct CipherContext final : OperationContext {
    // Copied from the mechanism row at init, so the step routines need not look the mechanism up
    // again.
    Mode mode = Mode::Ecb;
    cipher::BlockCipher block;
    // Used only in Stream mode; the other modes key `block` instead.
    RC4_KEY rc4{};
    // Holds the IV that links the parts of a CBC operation, plus the held-back bytes and their
    // count.
    cipher::CbcStream chain;
};

// Longest data the padding arithmetic takes without overflowing CK_ULONG.
constexpr std::size_t MAX_DATA = std::numeric_limits<CK_ULONG>::max() - 2 * BLOCK_SIZE;

// Stands in for a null data pointer of length 0.
constexpr std::uint8_t NO_BYTES[1] = {0};

// The attribute must exist, be non-empty and have 1 as its first byte; an absent usage attribute
// refuses the key.
bool usageAllowed(const ObjectRecord &key, CK_ATTRIBUTE_TYPE usage) {
    const AttributeNode *node = findAttribute(&key, usage);
    return node != nullptr && !node->value.empty() && node->value[0] == 1;
}

// Reads the mechanism parameter into the context; CKR_MECHANISM_PARAM_INVALID
// when it is missing or short, or names impossible RC2 effective bits.
CK_RV readParameter(const Mechanism &m, const CK_MECHANISM &mech, CipherContext &ctx,
                    CK_ULONG &effectiveBits) {
    // Minimum parameter length for each kind; Param::None returns before the pointer check, so a
    // parameter given with ECB or RC4 is ignored.
    std::size_t need = 0;
    switch (m.param) {
    case Param::None:
        return CKR_OK;
    case Param::Iv:
        need = BLOCK_SIZE;
        break;
    case Param::Rc2Bits:
        need = sizeof(CK_RC2_PARAMS);
        break;
    case Param::Rc2BitsIv:
        need = sizeof(CK_RC2_CBC_PARAMS);
        break;
    }
    // Only a lower bound: a longer parameter is accepted and its extra bytes are never read.
    if (mech.pParameter == nullptr || mech.ulParameterLen < need) {
        return CKR_MECHANISM_PARAM_INVALID;
    }
    const auto *p = static_cast<const std::uint8_t *>(mech.pParameter);
    if (m.param == Param::Iv) {
        std::memcpy(ctx.chain.iv.data(), p, BLOCK_SIZE);
        return CKR_OK;
    }
    if (m.param == Param::Rc2Bits) {
        // For RC2 ECB the parameter is itself a CK_ULONG holding the effective bits.
        std::memcpy(&effectiveBits, p, sizeof effectiveBits);
    } else {
        // Copying into a local struct avoids reading fields through a possibly unaligned host
        // pointer.
        CK_RC2_CBC_PARAMS params;
        std::memcpy(&params, p, sizeof params);
        effectiveBits = params.ulEffectiveBits;
        std::memcpy(ctx.chain.iv.data(), params.iv, BLOCK_SIZE);
    }
    // Only the RC2 kinds get here; 1 to 1024 bits pass, so 0 or 2048 are refused.
    return effectiveBits >= 1 && effectiveBits <= 1024 ? CKR_OK : CKR_MECHANISM_PARAM_INVALID;
}

// `out` is written only on success, so a failed parameter or key leaves the caller's context
// untouched.
CK_RV newCipherContext(const Mechanism &m, const CK_MECHANISM &mech, const ObjectRecord &key,
                       std::unique_ptr<OperationContext> &out) {
    auto ctx = std::make_unique<CipherContext>();
    ctx->mode = m.mode;
    CK_ULONG effectiveBits = 0;
    if (CK_RV rv = readParameter(m, mech, *ctx, effectiveBits); rv != CKR_OK) return rv;
    const AttributeNode *value = findAttribute(&key, CKA_VALUE);
    if (value == nullptr) return CKR_GENERAL_ERROR;
    const std::span<const std::uint8_t> k(value->value.data(), value->value.size());
    bool keyed = false;
    switch (m.family) {
    case Family::Des:
        keyed = ctx->block.setDes(k);
        break;
    case Family::TripleDes:
        keyed = ctx->block.setTripleDes(k);
        break;
    case Family::Idea:
        keyed = ctx->block.setIdea(k);
        break;
    case Family::MaskedIdea:
        keyed = ctx->block.setMaskedIdea(k);
        break;
    case Family::Rc2:
        keyed = ctx->block.setRc2(k, effectiveBits);
        break;
    case Family::Rc4:
        // Any key but the empty one; the schedule reads 256 bytes at most.
        keyed = !k.empty();
        if (keyed) {
            // Clamping keeps the int cast in range for any key length; a 300-byte key is scheduled
            // from its first 256 bytes.
            RC4_set_key(&ctx->rc4, static_cast<int>(std::min<std::size_t>(k.size(), 256)),
                        k.data());
        }
        break;
    // Unreachable through operationInit; `keyed` stays false, which would give CKR_GENERAL_ERROR.
    case Family::Rsa:
        break;
    }
    if (!keyed) return CKR_GENERAL_ERROR;
    out = std::move(ctx);
    return CKR_OK;
}

OperationSlot &slotOf(SessionRecord &s, Direction d) noexcept {
    return d == Direction::Encrypt ? s.encrypt : s.decrypt;
}

// Checks run in this order: session, slot already active, null mechanism, key lookup, key usage,
// then mechanism type, so a key lacking the usage answers CKR_GENERAL_ERROR even for an unknown
// mechanism.
CK_RV operationInit(CK_SESSION_HANDLE hSession, CK_MECHANISM_PTR pMechanism, CK_OBJECT_HANDLE hKey,
                    Direction d) {
    SessionRecord *session = nullptr;
    if (CK_RV rv = findSession(hSession, session); rv != CKR_OK) return rv;
    OperationSlot &slot = slotOf(*session, d);
    if (slot.active()) return CKR_OPERATION_ACTIVE;
    if (pMechanism == nullptr) return CKR_ARGUMENTS_BAD;
    ObjectRecord *key = nullptr;
    if (CK_RV rv = findObject(hKey, key); rv != CKR_OK) return rv;
    if (!usageAllowed(*key, d == Direction::Encrypt ? CKA_ENCRYPT : CKA_DECRYPT)) {
        return CKR_GENERAL_ERROR;
    }
    const Mechanism *m = findMechanism(pMechanism->mechanism);
    if (m == nullptr) return CKR_MECHANISM_INVALID;

    std::unique_ptr<OperationContext> context;
    if (m->family == Family::Rsa) {
        std::unique_ptr<RsaOpContext> rsa;
        if (CK_RV rv = newRsaContext(*key, rsa); rv != CKR_OK) return rv;
        context = std::move(rsa);
    } else if (CK_RV rv = newCipherContext(*m, *pMechanism, *key, context); rv != CKR_OK) {
        return rv;
    }
    // The slot is written only after the context was built; every earlier return leaves it as it
    // was.
    slot.context = std::move(context);
    slot.mechanism = m->type;
    slot.activeCode = d == Direction::Encrypt ? OP_ENCRYPT : OP_DECRYPT;
    // One field per session, shared by both directions: a decrypt init after an encrypt init
    // overwrites it.
    session->operationKey = hKey;
    return CKR_OK;
}

// With no context there is nothing to end; an unknown recorded mechanism answers
// CKR_MECHANISM_INVALID and keeps the context.
CK_RV endSlot(OperationSlot &slot) noexcept {
    if (!slot.context) return CKR_OK;
    if (findMechanism(slot.mechanism) == nullptr) return CKR_MECHANISM_INVALID;
    slot.release();
    return CKR_OK;
}

// The three kinds of call on an active slot.
enum class Call : std::uint8_t { Whole, Part, Final };

// RC4, ECB and CBC without padding: as many bytes out as in, in one call or
// by parts; the single-part call ends the operation.
StepResult cipherSameLength(CipherContext &c, Direction d, Call call,
                            std::span<const std::uint8_t> in, CK_BYTE_PTR out,
                            CK_ULONG_PTR outLen) {
    StepResult r;
    // Checked before any length query, and the refusal ends the slot; when BLOCK_SIZE is 8, 20
    // bytes leave 4 over and give CKR_DATA_LEN_RANGE.
    if (c.mode != Mode::Stream && in.size() % BLOCK_SIZE != 0) {
        return StepResult{CKR_DATA_LEN_RANGE, true};
    }
    if (lengthOnly(out, outLen, in.size(), r)) return r;
    switch (c.mode) {
    case Mode::Stream:
        RC4(&c.rc4, in.size(), in.data(), out);
        break;
    case Mode::Ecb:
        c.block.ecb(d, in, out);
        break;
    case Mode::Cbc:
        c.block.cbc(d, in, out, c.chain.iv);
        break;
    case Mode::CbcPad:
    // operationStep sends CbcPad elsewhere, and Rsa mode belongs to no CipherContext.
    case Mode::Rsa:
        return StepResult{CKR_GENERAL_ERROR, false};
    }
    *outLen = in.size();
    // Part calls keep the slot active; final calls go to cipherFinal, never here.
    r.endSlot = call == Call::Whole;
    return r;
}

// CBC with padding in one call.
StepResult cipherPadWhole(CipherContext &c, Direction d, std::span<const std::uint8_t> in,
                          CK_BYTE_PTR out, CK_ULONG_PTR outLen) {
    StepResult r;
    std::size_t produced = 0;
    if (d == Direction::Encrypt) {
        // MAX_DATA keeps paddedLength from overflowing CK_ULONG.
        if (in.size() > MAX_DATA) return StepResult{CKR_DATA_LEN_RANGE, true};
        produced = cipher::paddedLength(in.size());
        if (lengthOnly(out, outLen, produced, r)) return r;
        cipher::cbcPadEncrypt(c.block, in, out, c.chain.iv);
    } else {
        // Padded ciphertext is at least one whole block, so empty or ragged input is refused and
        // the slot ends.
        if (in.empty() || in.size() % BLOCK_SIZE != 0) return StepResult{CKR_DATA_LEN_RANGE, true};
        // A length query answers the ciphertext's length, an upper bound.
        if (out == nullptr && lengthOnly(out, outLen, in.size(), r)) return r;
        // Finds the exact plaintext length from the padding; a failure leaves the slot active.
        if (!cipher::cbcPadPlainLength(c.block, in, c.chain.iv, produced)) {
            return StepResult{CKR_GENERAL_ERROR, false};
        }
        // With a buffer given, a short one is answered with the exact length rather than the upper
        // bound.
        if (lengthOnly(out, outLen, produced, r)) return r;
        cipher::cbcPadDecrypt(c.block, in, out, c.chain.iv);
    }
    *outLen = produced;
    r.endSlot = true;
    return r;
}

// CBC with padding by parts: whole blocks go out, the rest waits.
StepResult cipherPadPart(CipherContext &c, Direction d, std::span<const std::uint8_t> in,
                         CK_BYTE_PTR out, CK_ULONG_PTR outLen) {
    StepResult r;
    if (in.size() > MAX_DATA) return StepResult{CKR_DATA_LEN_RANGE, true};
    // Example with 8-byte blocks: 5 held plus 20 new gives 25; encryption sends out 24 and holds
    // 1, decryption also 24; at 24 decryption sends out only 16 and holds the last 8.
    const std::size_t total = c.chain.count + in.size();
    // Decryption always holds back the last whole block for the final call,
    // which strips the padding from it.
    std::size_t produced = total - total % BLOCK_SIZE;
    if (d == Direction::Decrypt && total % BLOCK_SIZE == 0 && total > 0) produced -= BLOCK_SIZE;
    // A length query or short buffer returns before cbcStream, so the held bytes and IV are
    // unchanged.
    if (lengthOnly(out, outLen, produced, r)) return r;
    cipher::cbcStream(c.block, d, c.chain, in, out, produced / BLOCK_SIZE);
    *outLen = produced;
    // Part calls never end the slot; only cipherFinal does.
    return r;
}

StepResult cipherFinal(CipherContext &c, Direction d, CK_BYTE_PTR out, CK_ULONG_PTR outLen) {
    StepResult r;
    // Non-padding modes hold nothing back: the final call yields 0 bytes, and a length query
    // leaves the slot active.
    if (c.mode != Mode::CbcPad) {
        if (lengthOnly(out, outLen, 0, r)) return r;
        *outLen = 0;
        r.endSlot = true;
        return r;
    }
    if (d == Direction::Encrypt) {
        // Encryption holds fewer than BLOCK_SIZE bytes here, so the padded last block is always
        // exactly one block.
        if (lengthOnly(out, outLen, BLOCK_SIZE, r)) return r;
        cipher::Block last = cipher::padBlock(std::span(c.chain.pending).first(c.chain.count));
        c.block.cbc(Direction::Encrypt, last, out, c.chain.iv);
        wipe(last.data(), last.size());
        *outLen = BLOCK_SIZE;
    } else {
        // Decryption held back exactly one block unless no whole block ever arrived; otherwise the
        // slot stays active.
        if (c.chain.count != BLOCK_SIZE) return StepResult{CKR_GENERAL_ERROR, false};
        // Decrypted with a copy of the chain, so that a length query or a
        // refusal leaves the block to be decrypted again.
        cipher::Block iv = c.chain.iv;
        cipher::Block last;
        c.block.cbc(Direction::Decrypt, c.chain.pending, last.data(), iv);
        // 0 means the decrypted block has no valid padding.
        const std::size_t pad = cipher::padCount(last);
        if (pad == 0) {
            wipe(last.data(), last.size());
            return StepResult{CKR_GENERAL_ERROR, false};
        }
        // `answered` is true for a length query or a short buffer; the plaintext is copied only
        // otherwise, and the copy is wiped either way.
        const bool answered = lengthOnly(out, outLen, BLOCK_SIZE - pad, r);
        if (!answered) {
            std::memcpy(out, last.data(), BLOCK_SIZE - pad);
            *outLen = BLOCK_SIZE - pad;
        }
        wipe(last.data(), last.size());
        if (answered) return r;
    }
    // Reached only when output was written; clearing the count before ending keeps no stale bytes
    // counted.
    c.chain.count = 0;
    r.endSlot = true;
    return r;
}

// RSA goes through its own routines; the final call, whether encrypting or decrypting, yields
// nothing.
StepResult rsaStep(RsaOpContext &ctx, CK_MECHANISM_TYPE mechanism, Direction d, Call call,
                   std::span<const std::uint8_t> in, CK_BYTE_PTR out, CK_ULONG_PTR outLen) {
    if (call == Call::Final) {
        // RSA holds nothing back: the final call produces nothing.
        StepResult r;
        if (lengthOnly(out, outLen, 0, r)) return r;
        *outLen = 0;
        r.endSlot = true;
        return r;
    }
    const bool part = call == Call::Part;
    // Encryption passes the part flag into rsaEncrypt; decryption has a separate routine for
    // parts.
    if (d == Direction::Encrypt) return rsaEncrypt(ctx, mechanism, part, in, out, outLen);
    return part ? rsaDecryptPart(ctx, mechanism, in, out, outLen)
                : rsaDecrypt(ctx, mechanism, false, in, out, outLen);
}

// One call on an active slot: finds the session and the slot, checks the
// host's pointers, runs the step and ends the slot when the step says so.
CK_RV operationStep(CK_SESSION_HANDLE hSession, Direction d, Call call, CK_BYTE_PTR in,
                    CK_ULONG inLen, CK_BYTE_PTR out, CK_ULONG_PTR outLen) {
    SessionRecord *session = nullptr;
    if (CK_RV rv = findSession(hSession, session); rv != CKR_OK) return rv;
    OperationSlot &slot = slotOf(*session, d);
    // Both conditions are needed: an active code without a context is treated as not initialized.
    if (!slot.active() || !slot.context) return CKR_CRYPTOKI_NOT_INITIALIZED;
    // The length pointer is required even for a length query; a null data pointer is allowed only
    // with length 0.
    if (outLen == nullptr || (in == nullptr && inLen != 0)) return CKR_ARGUMENTS_BAD;
    // NO_BYTES gives the span a non-null address when the host passes null with length 0.
    const std::span<const std::uint8_t> data(in != nullptr ? in : NO_BYTES, inLen);

    // Stays CKR_GENERAL_ERROR if the context is of neither type.
    StepResult r{CKR_GENERAL_ERROR, false};
    // The step is chosen by the context's dynamic type, not by the recorded mechanism.
    if (auto *c = dynamic_cast<CipherContext *>(slot.context.get())) {
        if (call == Call::Final) {
            r = cipherFinal(*c, d, out, outLen);
        } else if (c->mode != Mode::CbcPad) {
            r = cipherSameLength(*c, d, call, data, out, outLen);
        } else {
            r = call == Call::Whole ? cipherPadWhole(*c, d, data, out, outLen)
                                    : cipherPadPart(*c, d, data, out, outLen);
        }
    } else if (auto *rsa = dynamic_cast<RsaOpContext *>(slot.context.get())) {
        r = rsaStep(*rsa, slot.mechanism, d, call, data, out, outLen);
    }
    // endSlot's result is not returned: the step's code is what the host sees.
    if (r.endSlot) endSlot(slot);
    return r.rv;
}

} // namespace

// True when the caller must return `r` now: a null buffer gets the needed length with CKR_OK, a
// short one the length with CKR_BUFFER_TOO_SMALL, e.g. needed 16 and *outLen 8 sets 16; neither
// ends the operation.
bool lengthOnly(const CK_BYTE *out, CK_ULONG_PTR outLen, CK_ULONG needed, StepResult &r) noexcept {
    if (out == nullptr) {
        *outLen = needed;
        r = StepResult{CKR_OK, false};
        return true;
    }
    if (*outLen < needed) {
        *outLen = needed;
        r = StepResult{CKR_BUFFER_TOO_SMALL, false};
        return true;
    }
    return false;
}

CK_RV encryptInit(CK_SESSION_HANDLE hSession, CK_MECHANISM_PTR pMechanism, CK_OBJECT_HANDLE hKey) {
    return operationInit(hSession, pMechanism, hKey, Direction::Encrypt);
}

// Single-part call: on success the operation ends, while a length query or short buffer leaves it
// active.
CK_RV encrypt(CK_SESSION_HANDLE hSession, CK_BYTE_PTR pData, CK_ULONG ulDataLen,
              CK_BYTE_PTR pEncryptedData, CK_ULONG_PTR pulEncryptedDataLen) {
    return operationStep(hSession, Direction::Encrypt, Call::Whole, pData, ulDataLen,
                         pEncryptedData, pulEncryptedDataLen);
}

CK_RV encryptUpdate(CK_SESSION_HANDLE hSession, CK_BYTE_PTR pPart, CK_ULONG ulPartLen,
                    CK_BYTE_PTR pEncryptedPart, CK_ULONG_PTR pulEncryptedPartLen) {
    return operationStep(hSession, Direction::Encrypt, Call::Part, pPart, ulPartLen, pEncryptedPart,
                         pulEncryptedPartLen);
}

// Flushes what encryptUpdate held back; only CBC with padding holds anything.
CK_RV encryptFinal(CK_SESSION_HANDLE hSession, CK_BYTE_PTR pLastEncryptedPart,
                   CK_ULONG_PTR pulLastEncryptedPartLen) {
    return operationStep(hSession, Direction::Encrypt, Call::Final, nullptr, 0, pLastEncryptedPart,
                         pulLastEncryptedPartLen);
}

CK_RV decryptInit(CK_SESSION_HANDLE hSession, CK_MECHANISM_PTR pMechanism, CK_OBJECT_HANDLE hKey) {
    return operationInit(hSession, pMechanism, hKey, Direction::Decrypt);
}

CK_RV decrypt(CK_SESSION_HANDLE hSession, CK_BYTE_PTR pEncryptedData, CK_ULONG ulEncryptedDataLen,
              CK_BYTE_PTR pData, CK_ULONG_PTR pulDataLen) {
    return operationStep(hSession, Direction::Decrypt, Call::Whole, pEncryptedData,
                         ulEncryptedDataLen, pData, pulDataLen);
}

CK_RV decryptUpdate(CK_SESSION_HANDLE hSession, CK_BYTE_PTR pEncryptedPart,
                    CK_ULONG ulEncryptedPartLen, CK_BYTE_PTR pPart, CK_ULONG_PTR pulPartLen) {
    return operationStep(hSession, Direction::Decrypt, Call::Part, pEncryptedPart,
                         ulEncryptedPartLen, pPart, pulPartLen);
}

CK_RV decryptFinal(CK_SESSION_HANDLE hSession, CK_BYTE_PTR pLastPart, CK_ULONG_PTR pulLastPartLen) {
    return operationStep(hSession, Direction::Decrypt, Call::Final, nullptr, 0, pLastPart,
                         pulLastPartLen);
}

// Ends the encrypt slot without producing output; used when a session drops its operation.
CK_RV endEncrypt(SessionRecord &session) { return endSlot(session.encrypt); }

CK_RV endDecrypt(SessionRecord &session) { return endSlot(session.decrypt); }

} // namespace qv
