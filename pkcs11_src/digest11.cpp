// Message digests (MD2, MD5, SHA-1) kept in a session's digest slot, and the
// byte image of a digest in progress that a host saves and restores.
#include "pkcs11_src/digest11.h"

#include <array>
#include <initializer_list>
#include <memory>

#include "common/bytes.h"
#include "common/md2.h"
#include "common/openssl.h"
#include "pkcs11_src/objects.h"

namespace qv {
namespace {

static_assert(sizeof(MD5_LONG) == 4 && sizeof(SHA_LONG) == 4);
static_assert(sizeof(Md2Context) >= sizeof(MD5_CTX) && sizeof(Md2Context) >= sizeof(SHA_CTX));

// The hash context of one digest, whatever its mechanism. The block is wiped
// when a digest ends and when the slot releases it.
struct DigestContext final : OperationContext {
    union {
        Md2Context md2;
        MD5_CTX md5;
        SHA_CTX sha1;
    };
    DigestContext() noexcept {} // the mechanism's init fills it
    // MD2's is the largest of the three: wiping it wipes them all.
    void clear() noexcept { wipe(&md2, sizeof md2); }
};

// Saved state: activeCode and mechanism, then the context's fields as
// little-endian 32-bit words (the MD2 buffer as raw bytes).
constexpr std::size_t kStateHeader = 8;
constexpr std::size_t kWord = 4;
constexpr std::size_t kMd2StateLength = kStateHeader + kWord + 16 + 32 * kWord;
constexpr std::size_t kMd5StateLength = kStateHeader + 6 * kWord + 16 * kWord + kWord;
constexpr std::size_t kSha1StateLength = kStateHeader + 7 * kWord + 16 * kWord + kWord;

bool putWords(ByteWriter &out, std::span<const std::uint32_t> words) noexcept {
    for (std::uint32_t w : words)
        if (!out.le32(w)) return false;
    return true;
}

bool getWords(ByteReader &in, std::span<std::uint32_t> words) noexcept {
    for (std::uint32_t &w : words)
        if (!in.le32(w)) return false;
    return true;
}

bool saveMd2(const DigestContext &ctx, ByteWriter &out) noexcept {
    const Md2Context &c = ctx.md2;
    return out.le32(c.num) && out.bytes(c.data) && putWords(out, c.cksm) && putWords(out, c.state);
}

bool restoreMd2(ByteReader &in, DigestContext &ctx) noexcept {
    Md2Context &c = ctx.md2;
    // Refused: a buffer count past the block, or checksum and state words
    // that do not hold one byte each.
    return in.le32(c.num) && in.copy(c.data) && getWords(in, c.cksm) && getWords(in, c.state) &&
           md2ContextValid(c);
}

bool saveMd5(const DigestContext &ctx, ByteWriter &out) noexcept {
    const MD5_CTX &c = ctx.md5;
    bool ok = true;
    for (std::uint32_t w : {c.A, c.B, c.C, c.D, c.Nl, c.Nh})
        ok = ok && out.le32(w);
    return ok && putWords(out, c.data) && out.le32(c.num);
}

// num counts the bytes buffered in data; 64 or more would run past it.
bool restoreMd5(ByteReader &in, DigestContext &ctx) noexcept {
    MD5_CTX &c = ctx.md5;
    bool ok = true;
    for (std::uint32_t *w : {&c.A, &c.B, &c.C, &c.D, &c.Nl, &c.Nh})
        ok = ok && in.le32(*w);
    return ok && getWords(in, c.data) && in.le32(c.num) && c.num < MD5_CBLOCK;
}

bool saveSha1(const DigestContext &ctx, ByteWriter &out) noexcept {
    const SHA_CTX &c = ctx.sha1;
    bool ok = true;
    for (std::uint32_t w : {c.h0, c.h1, c.h2, c.h3, c.h4, c.Nl, c.Nh})
        ok = ok && out.le32(w);
    return ok && putWords(out, c.data) && out.le32(c.num);
}

bool restoreSha1(ByteReader &in, DigestContext &ctx) noexcept {
    SHA_CTX &c = ctx.sha1;
    bool ok = true;
    for (std::uint32_t *w : {&c.h0, &c.h1, &c.h2, &c.h3, &c.h4, &c.Nl, &c.Nh})
        ok = ok && in.le32(*w);
    return ok && getWords(in, c.data) && in.le32(c.num) && c.num < SHA_CBLOCK;
}

struct DigestAlgorithm {
    CK_MECHANISM_TYPE mechanism;
    CK_ULONG digestLength;
    std::size_t stateLength;
    void (*init)(DigestContext &) noexcept;
    void (*update)(DigestContext &, const std::uint8_t *, std::size_t) noexcept;
    void (*final)(DigestContext &, std::uint8_t *) noexcept;
    bool (*save)(const DigestContext &, ByteWriter &) noexcept;
    bool (*restore)(ByteReader &, DigestContext &) noexcept;
};

constexpr std::array<DigestAlgorithm, 3> kAlgorithms{{
    {CKM_MD2, MD2_DIGEST_SIZE, kMd2StateLength, [](DigestContext &c) noexcept { md2Init(c.md2); },
     [](DigestContext &c, const std::uint8_t *p, std::size_t n) noexcept {
         md2Update(c.md2, p, n);
     },
     [](DigestContext &c, std::uint8_t *md) noexcept { md2Final(c.md2, md); }, saveMd2, restoreMd2},
    {CKM_MD5, MD5_DIGEST_LENGTH, kMd5StateLength,
     [](DigestContext &c) noexcept { MD5_Init(&c.md5); },
     [](DigestContext &c, const std::uint8_t *p, std::size_t n) noexcept {
         MD5_Update(&c.md5, p, n);
     },
     [](DigestContext &c, std::uint8_t *md) noexcept { MD5_Final(md, &c.md5); }, saveMd5,
     restoreMd5},
    {CKM_SHA_1, SHA_DIGEST_LENGTH, kSha1StateLength,
     [](DigestContext &c) noexcept { SHA1_Init(&c.sha1); },
     [](DigestContext &c, const std::uint8_t *p, std::size_t n) noexcept {
         SHA1_Update(&c.sha1, p, n);
     },
     [](DigestContext &c, std::uint8_t *md) noexcept { SHA1_Final(md, &c.sha1); }, saveSha1,
     restoreSha1},
}};

const DigestAlgorithm *findAlgorithm(CK_MECHANISM_TYPE mechanism) noexcept {
    for (const DigestAlgorithm &a : kAlgorithms)
        if (a.mechanism == mechanism) return &a;
    return nullptr;
}

// A digest is in progress when the slot is active; it then always holds a
// context.
bool inProgress(const OperationSlot &slot) noexcept {
    return slot.active() && slot.context != nullptr;
}

DigestContext &contextOf(const OperationSlot &slot) noexcept {
    return static_cast<DigestContext &>(*slot.context);
}

// The session and the algorithm of its digest in progress.
CK_RV activeDigest(CK_SESSION_HANDLE hSession, SessionRecord *&session,
                   const DigestAlgorithm *&algorithm) {
    CK_RV rv = findSession(hSession, session);
    if (rv != CKR_OK) return rv;
    if (!inProgress(session->digest)) return CKR_CRYPTOKI_NOT_INITIALIZED;
    algorithm = findAlgorithm(session->digest.mechanism);
    return algorithm != nullptr ? CKR_OK : CKR_MECHANISM_INVALID;
}

// The output protocol: a null buffer is answered with the digest length and
// CKR_OK, a short one with the length and CKR_BUFFER_TOO_SMALL; either way
// the digest stays in progress. `fits` tells whether the digest may go out.
CK_RV sizeOutput(const DigestAlgorithm &algorithm, const CK_BYTE *pDigest,
                 CK_ULONG_PTR pulDigestLen, bool &fits) noexcept {
    fits = pDigest != nullptr && *pulDigestLen >= algorithm.digestLength;
    if (fits) return CKR_OK;
    CK_RV rv = pDigest == nullptr ? CKR_OK : CKR_BUFFER_TOO_SMALL;
    *pulDigestLen = algorithm.digestLength;
    return rv;
}

// Writes the digest into the host's buffer and ends the operation.
CK_RV finish(SessionRecord &session, const DigestAlgorithm &algorithm, CK_BYTE_PTR pDigest,
             CK_ULONG_PTR pulDigestLen) {
    algorithm.final(contextOf(session.digest), pDigest);
    *pulDigestLen = algorithm.digestLength;
    return endDigest(session);
}

} // namespace

CK_RV digestInit(CK_SESSION_HANDLE hSession, CK_MECHANISM_PTR pMechanism) {
    SessionRecord *session = nullptr;
    CK_RV rv = findSession(hSession, session);
    if (rv != CKR_OK) return rv;
    OperationSlot &slot = session->digest;
    if (slot.active()) return CKR_OPERATION_ACTIVE;
    if (pMechanism == nullptr) return CKR_ARGUMENTS_BAD;
    const DigestAlgorithm *algorithm = findAlgorithm(pMechanism->mechanism);
    if (algorithm == nullptr) return CKR_MECHANISM_INVALID;

    // The block of the session's previous digest is used again: short digests
    // one after another cost no heap round trip.
    if (slot.context == nullptr) slot.context = std::make_unique<DigestContext>();
    algorithm->init(contextOf(slot));
    slot.activeCode = OP_DIGEST;
    slot.mechanism = algorithm->mechanism;
    return CKR_OK;
}

CK_RV digest(CK_SESSION_HANDLE hSession, CK_BYTE_PTR pData, CK_ULONG ulDataLen, CK_BYTE_PTR pDigest,
             CK_ULONG_PTR pulDigestLen) {
    SessionRecord *session = nullptr;
    const DigestAlgorithm *algorithm = nullptr;
    CK_RV rv = activeDigest(hSession, session, algorithm);
    if (rv != CKR_OK) return rv;
    if (pulDigestLen == nullptr || (pData == nullptr && ulDataLen != 0)) return CKR_ARGUMENTS_BAD;
    bool fits = false;
    rv = sizeOutput(*algorithm, pDigest, pulDigestLen, fits);
    if (!fits) return rv;

    if (ulDataLen != 0) algorithm->update(contextOf(session->digest), pData, ulDataLen);
    return finish(*session, *algorithm, pDigest, pulDigestLen);
}

CK_RV digestUpdate(CK_SESSION_HANDLE hSession, CK_BYTE_PTR pPart, CK_ULONG ulPartLen) {
    SessionRecord *session = nullptr;
    const DigestAlgorithm *algorithm = nullptr;
    CK_RV rv = activeDigest(hSession, session, algorithm);
    if (rv != CKR_OK) return rv;
    if (ulPartLen == 0) return CKR_OK;
    if (pPart == nullptr) return CKR_ARGUMENTS_BAD;
    algorithm->update(contextOf(session->digest), pPart, ulPartLen);
    return CKR_OK;
}

CK_RV digestKey(CK_SESSION_HANDLE hSession, CK_OBJECT_HANDLE hKey) {
    SessionRecord *session = nullptr;
    CK_RV rv = findSession(hSession, session);
    if (rv != CKR_OK) return rv;
    if (!inProgress(session->digest)) return CKR_CRYPTOKI_NOT_INITIALIZED;
    ObjectRecord *key = nullptr;
    rv = findObject(hKey, key);
    if (rv != CKR_OK) return rv;
    // Any object with a value will do: class, type and sensitivity are not
    // looked at.
    const AttributeNode *value = findAttribute(key, CKA_VALUE);
    if (value == nullptr) return CKR_GENERAL_ERROR;
    const DigestAlgorithm *algorithm = findAlgorithm(session->digest.mechanism);
    if (algorithm == nullptr) return CKR_MECHANISM_INVALID;
    if (!value->value.empty())
        algorithm->update(contextOf(session->digest), value->value.data(), value->value.size());
    return CKR_OK;
}

// Unlike the other calls, the recorded mechanism is judged before whether a
// digest is in progress: a finished digest still answers length queries, a
// session that never digested answers CKR_MECHANISM_INVALID.
CK_RV digestFinal(CK_SESSION_HANDLE hSession, CK_BYTE_PTR pDigest, CK_ULONG_PTR pulDigestLen) {
    SessionRecord *session = nullptr;
    CK_RV rv = findSession(hSession, session);
    if (rv != CKR_OK) return rv;
    const DigestAlgorithm *algorithm = findAlgorithm(session->digest.mechanism);
    if (algorithm == nullptr) return CKR_MECHANISM_INVALID;
    if (pulDigestLen == nullptr) return CKR_ARGUMENTS_BAD;
    bool fits = false;
    rv = sizeOutput(*algorithm, pDigest, pulDigestLen, fits);
    if (!fits) return rv;
    if (!inProgress(session->digest)) return CKR_CRYPTOKI_NOT_INITIALIZED;
    return finish(*session, *algorithm, pDigest, pulDigestLen);
}

CK_RV endDigest(SessionRecord &session) {
    OperationSlot &slot = session.digest;
    if (slot.context == nullptr) return CKR_OK;
    if (findAlgorithm(slot.mechanism) == nullptr) return CKR_MECHANISM_INVALID;
    // The wiped block stays with the slot for the session's next digest.
    contextOf(slot).clear();
    slot.activeCode = OP_IDLE;
    return CKR_OK;
}

CK_RV saveDigestState(const OperationSlot &slot, std::vector<std::uint8_t> &state) {
    if (!inProgress(slot)) return CKR_CRYPTOKI_NOT_INITIALIZED;
    const DigestAlgorithm *algorithm = findAlgorithm(slot.mechanism);
    if (algorithm == nullptr) return CKR_MECHANISM_INVALID;
    state.assign(algorithm->stateLength, 0);
    ByteWriter out(state);
    if (!out.le32(slot.activeCode) || !out.le32(static_cast<std::uint32_t>(slot.mechanism)) ||
        !algorithm->save(contextOf(slot), out))
        return CKR_GENERAL_ERROR;
    return CKR_OK;
}

CK_RV restoreDigestState(std::span<const std::uint8_t> state, OperationSlot &slot) {
    ByteReader in(state);
    std::uint32_t activeCode = 0;
    std::uint32_t mechanism = 0;
    if (!in.le32(activeCode) || !in.le32(mechanism)) return CKR_SAVED_STATE_INVALID;
    const DigestAlgorithm *algorithm = findAlgorithm(mechanism);
    if (algorithm == nullptr) return CKR_MECHANISM_INVALID;
    if (state.size() < algorithm->stateLength) return CKR_SAVED_STATE_INVALID;

    auto context = std::make_unique<DigestContext>();
    if (!algorithm->restore(in, *context)) return CKR_SAVED_STATE_INVALID;
    // The code word is taken as saved; a context already in the slot is
    // released by the replacement.
    slot.context = std::move(context);
    slot.activeCode = activeCode;
    slot.mechanism = mechanism;
    return CKR_OK;
}

} // namespace qv
