// Sessions: the session table, handles, login and the operation slots in
// which every cryptographic operation keeps its state.
#ifndef QV_PKCS11_SESSION_H
#define QV_PKCS11_SESSION_H

#include <cstdint>
#include <memory>

#include "common/secure.h"
#include "pkcs11_src/cryptoki.h"

namespace qv {

enum OperationCode : std::uint32_t {
    OP_IDLE = 0,
    OP_ENCRYPT = 1,
    OP_DECRYPT = 3,
    OP_DIGEST = 5,
    OP_SIGN_RECOVER = 7,
    OP_VERIFY = 9,
};

// The state of one operation in progress. Each operation area derives its own
// context; the memory is wiped when the context is released.
struct OperationContext : Wiped {
    virtual ~OperationContext() = default;
};

struct OperationSlot {
    std::uint32_t activeCode = OP_IDLE;
    CK_MECHANISM_TYPE mechanism = 0;
    std::unique_ptr<OperationContext> context;

    bool active() const noexcept { return activeCode != OP_IDLE; }
    // Releases the context and marks the slot idle; the mechanism stays.
    void release() noexcept {
        context.reset();
        activeCode = OP_IDLE;
    }
};

struct SessionRecord {
    CK_SESSION_INFO info{};
    CK_SESSION_HANDLE handle = 0;
    CK_VOID_PTR pApplication = nullptr;
    CK_NOTIFY Notify = nullptr;
    // The key object of the active sign-recover, verify or verify-recover.
    CK_OBJECT_HANDLE operationKey = 0;
    OperationSlot digest, encrypt, decrypt, sign, verify;
};

// The session with that handle, or CKR_SESSION_HANDLE_INVALID.
CK_RV findSession(CK_SESSION_HANDLE hSession, SessionRecord *&session);

CK_RV initSessionTable();
CK_RV freeAllSessions();

CK_RV openSession(CK_SLOT_ID slotID, CK_FLAGS flags, CK_VOID_PTR pApplication, CK_NOTIFY Notify,
                  CK_SESSION_HANDLE_PTR phSession);
CK_RV closeSession(CK_SESSION_HANDLE hSession);
CK_RV closeAllSessions(CK_SLOT_ID slotID);
CK_RV getSessionInfo(CK_SESSION_HANDLE hSession, CK_SESSION_INFO_PTR pInfo);
CK_RV getOperationState(CK_SESSION_HANDLE hSession, CK_BYTE_PTR pOperationState,
                        CK_ULONG_PTR pulOperationStateLen);
CK_RV setOperationState(CK_SESSION_HANDLE hSession, CK_BYTE_PTR pOperationState,
                        CK_ULONG ulOperationStateLen, CK_OBJECT_HANDLE hEncryptionKey,
                        CK_OBJECT_HANDLE hAuthenticationKey);
CK_RV login(CK_SESSION_HANDLE hSession, CK_USER_TYPE userType, CK_UTF8CHAR_PTR pPin,
            CK_ULONG ulPinLen);
CK_RV logout(CK_SESSION_HANDLE hSession);

} // namespace qv

#endif
