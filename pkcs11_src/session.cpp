#include "pkcs11_src/session.h"

#include <algorithm>
#include <cstdint>
#include <memory>
#include <new>
#include <span>
#include <unordered_map>
#include <vector>

#include "pkcs11_src/digest11.h"
#include "pkcs11_src/encrypt.h"
#include "pkcs11_src/slot_token.h"

namespace qv {
namespace {

// The open sessions by handle, and the next handle to hand out. Handles run
// 1, 2, 3, ... in opening order, wrap from 0xFFFFFFFF to 1, are never 0 and
// never name two open sessions.
struct SessionTable {
    std::unordered_map<CK_SESSION_HANDLE, std::unique_ptr<SessionRecord>> sessions;
    std::uint32_t nextHandle = 1;
    // The session found last: hosts mostly call on one session in a row.
    SessionRecord *last = nullptr;
};

SessionTable &table() {
    static SessionTable s;
    return s;
}

CK_SESSION_HANDLE allocateHandle() {
    SessionTable &t = table();
    for (;;) {
        const std::uint32_t candidate = t.nextHandle;
        t.nextHandle = candidate == 0xFFFFFFFFu ? 1u : candidate + 1u;
        if (t.sessions.find(candidate) == t.sessions.end()) return candidate;
    }
}

} // namespace

CK_RV findSession(CK_SESSION_HANDLE hSession, SessionRecord *&session) {
    SessionTable &t = table();
    if (t.last != nullptr && t.last->handle == hSession) {
        session = t.last;
        return CKR_OK;
    }
    const auto it = t.sessions.find(hSession);
    if (it == t.sessions.end()) return CKR_SESSION_HANDLE_INVALID;
    session = t.last = it->second.get();
    return CKR_OK;
}

CK_RV initSessionTable() {
    SessionTable &t = table();
    t.last = nullptr;
    t.sessions.clear();
    t.nextHandle = 1;
    return CKR_OK;
}

// Releasing a record releases the contexts of all its operation slots.
CK_RV freeAllSessions() {
    table().last = nullptr;
    table().sessions.clear();
    return CKR_OK;
}

CK_RV openSession(CK_SLOT_ID slotID, CK_FLAGS flags, CK_VOID_PTR pApplication, CK_NOTIFY Notify,
                  CK_SESSION_HANDLE_PTR phSession) {
    if ((flags & CKF_SERIAL_SESSION) == 0) return CKR_SESSION_PARALLEL_NOT_SUPPORTED;
    SessionCounts counts{};
    if (getSessionCounts(slotID, counts) != CKR_OK) return CKR_SLOT_ID_INVALID;
    if (phSession == nullptr) return CKR_ARGUMENTS_BAD;
    // A failed open still uses up its handle and leaves it in *phSession.
    *phSession = allocateHandle();
    const bool rw = (flags & CKF_RW_SESSION) != 0;
    // Read-write sessions are bounded by the read-write limit, read-only ones
    // by the overall limit.
    if (rw ? counts.rwSessions >= counts.maxRwSessions : counts.sessions >= counts.maxSessions)
        return CKR_SESSION_COUNT;
    auto &sessions = table().sessions;
    SessionRecord *record = nullptr;
    try {
        record =
            sessions.emplace(*phSession, std::make_unique<SessionRecord>()).first->second.get();
    } catch (const std::bad_alloc &) {
        return CKR_GENERAL_ERROR;
    }
    record->handle = *phSession;
    record->pApplication = pApplication;
    record->Notify = Notify;
    record->info.slotID = slotID;
    record->info.flags = flags;
    record->info.state = rw ? CKS_RW_PUBLIC_SESSION : CKS_RO_PUBLIC_SESSION;
    adjustSessionCounts(rw, +1);
    return CKR_OK;
}

CK_RV closeSession(CK_SESSION_HANDLE hSession) {
    SessionRecord *session = nullptr;
    CK_RV rv = findSession(hSession, session);
    if (rv != CKR_OK) return rv;
    // An encryption in progress is ended first; if that fails the session
    // stays open.
    if ((rv = endEncrypt(*session)) != CKR_OK) return rv;
    adjustSessionCounts((session->info.flags & CKF_RW_SESSION) != 0, -1);
    if (table().last == session) table().last = nullptr;
    table().sessions.erase(hSession);
    return CKR_OK;
}

CK_RV closeAllSessions(CK_SLOT_ID slotID) {
    SessionCounts counts{};
    if (getSessionCounts(slotID, counts) != CKR_OK) return CKR_SLOT_ID_INVALID;
    freeAllSessions();
    resetSessionCounts();
    return CKR_OK;
}

CK_RV getSessionInfo(CK_SESSION_HANDLE hSession, CK_SESSION_INFO_PTR pInfo) {
    SessionRecord *session = nullptr;
    const CK_RV rv = findSession(hSession, session);
    if (rv != CKR_OK) return rv;
    if (pInfo == nullptr) return CKR_ARGUMENTS_BAD;
    *pInfo = session->info;
    return CKR_OK;
}

// The card checks the user's PIN; the security officer is let in without a
// check. No login state is kept.
CK_RV login(CK_SESSION_HANDLE hSession, CK_USER_TYPE userType, CK_UTF8CHAR_PTR pPin,
            CK_ULONG ulPinLen) {
    SessionRecord *session = nullptr;
    const CK_RV rv = findSession(hSession, session);
    if (rv != CKR_OK) return rv;
    if (userType == CKU_SO) return CKR_OK;
    return checkUserPin(pPin, ulPinLen);
}

CK_RV logout(CK_SESSION_HANDLE hSession) {
    SessionRecord *session = nullptr;
    return findSession(hSession, session);
}

// Only a digest in progress can be saved. Without one the answer is the code
// this module gives for an operation that was not initialised.
CK_RV getOperationState(CK_SESSION_HANDLE hSession, CK_BYTE_PTR pOperationState,
                        CK_ULONG_PTR pulOperationStateLen) {
    SessionRecord *session = nullptr;
    CK_RV rv = findSession(hSession, session);
    if (rv != CKR_OK) return rv;
    if (pulOperationStateLen == nullptr) return CKR_ARGUMENTS_BAD;
    if (!session->digest.active()) return CKR_CRYPTOKI_NOT_INITIALIZED;
    std::vector<std::uint8_t> state;
    rv = saveDigestState(session->digest, state);
    if (rv == CKR_OK) {
        const CK_ULONG length = state.size();
        if (pOperationState != nullptr) {
            if (*pulOperationStateLen < length) {
                rv = CKR_BUFFER_TOO_SMALL;
            } else {
                std::copy(state.begin(), state.end(), pOperationState);
            }
        }
        *pulOperationStateLen = length;
    }
    // The state carries the digest's running hash of the data so far.
    wipe(state.data(), state.size());
    return rv;
}

CK_RV setOperationState(CK_SESSION_HANDLE hSession, CK_BYTE_PTR pOperationState,
                        CK_ULONG ulOperationStateLen, CK_OBJECT_HANDLE, CK_OBJECT_HANDLE) {
    SessionRecord *session = nullptr;
    const CK_RV rv = findSession(hSession, session);
    if (rv != CKR_OK) return rv;
    if (pOperationState == nullptr) return CKR_ARGUMENTS_BAD;
    return restoreDigestState(std::span<const std::uint8_t>(pOperationState, ulOperationStateLen),
                              session->digest);
}

} // namespace qv
