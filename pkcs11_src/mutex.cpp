#include "pkcs11_src/mutex.h"

#include <mutex>

namespace qv {
namespace {

// The module's own lock. Every guarded call and C_Initialize hold it, so the
// library's state is never touched by two threads at once, whatever the host
// asked for.
std::mutex &ownMutex() {
    static std::mutex m;
    return m;
}

// The mutex functions recorded at initialisation.
struct MutexFunctions {
    CK_CREATEMUTEX create = nullptr;
    CK_DESTROYMUTEX destroy = nullptr;
    CK_LOCKMUTEX lock = nullptr;
    CK_UNLOCKMUTEX unlock = nullptr;
};

struct LockingState {
    bool lockingDisabled = true;
    // Host callbacks, when the host gave them; hostMutex is made with its
    // CreateMutex at initialisation.
    MutexFunctions host;
    CK_VOID_PTR hostMutex = nullptr;
    // A host mutex to destroy once the call that finalised has unlocked it.
    CK_VOID_PTR retiredMutex = nullptr;
    CK_DESTROYMUTEX retiredDestroy = nullptr;
};

LockingState &locking() {
    static LockingState s;
    return s;
}

} // namespace

bool libraryLock(LockToken &token) noexcept {
    LockingState &s = locking();
    // The host mutex is read without the own lock: it only changes inside
    // C_Initialize and C_Finalize, which the host must not overlap with
    // other calls.
    if (s.host.lock != nullptr && s.hostMutex != nullptr) {
        if (s.host.lock(s.hostMutex) != CKR_OK) return false;
        token.hostMutex = s.hostMutex;
    }
    ownMutex().lock();
    token.ownLocked = true;
    return true;
}

bool libraryUnlock(LockToken &token) noexcept {
    LockingState &s = locking();
    bool ok = true;
    CK_VOID_PTR retired = nullptr;
    CK_DESTROYMUTEX retiredDestroy = nullptr;
    CK_UNLOCKMUTEX unlock = s.host.unlock;
    if (token.hostMutex != nullptr && token.hostMutex == s.retiredMutex) {
        retired = s.retiredMutex;
        retiredDestroy = s.retiredDestroy;
        unlock = s.host.unlock;
        s.retiredMutex = nullptr;
        s.retiredDestroy = nullptr;
        s.host = {};
    }
    if (token.ownLocked) {
        ownMutex().unlock();
        token.ownLocked = false;
    }
    if (token.hostMutex != nullptr) {
        if (unlock == nullptr || unlock(token.hostMutex) != CKR_OK) ok = false;
        token.hostMutex = nullptr;
    }
    if (retired != nullptr && retiredDestroy != nullptr) retiredDestroy(retired);
    return ok;
}

LifecycleLock::LifecycleLock() noexcept { ownMutex().lock(); }
LifecycleLock::~LifecycleLock() { ownMutex().unlock(); }

CK_RV applyInitArgs(CK_VOID_PTR pInitArgs) {
    LockingState &s = locking();
    if (pInitArgs == nullptr) {
        s.lockingDisabled = true;
        return CKR_OK;
    }
    const auto *args = static_cast<const CK_C_INITIALIZE_ARGS *>(pInitArgs);
    if (args->pReserved != nullptr) return CKR_ARGUMENTS_BAD;
    const int given = (args->CreateMutex != nullptr) + (args->DestroyMutex != nullptr) +
                      (args->LockMutex != nullptr) + (args->UnlockMutex != nullptr);
    if (given == 4) {
        CK_VOID_PTR mutex = nullptr;
        if (args->CreateMutex(&mutex) != CKR_OK) return CKR_GENERAL_ERROR;
        releaseMutexFunctions();
        destroyRetiredMutex();
        s.host = {args->CreateMutex, args->DestroyMutex, args->LockMutex, args->UnlockMutex};
        s.hostMutex = mutex;
        s.lockingDisabled = false;
        return CKR_OK;
    }
    if (given != 0) return CKR_ARGUMENTS_BAD;
    // Without callbacks the module's own lock serves either way.
    s.lockingDisabled = (args->flags & CKF_OS_LOCKING_OK) == 0;
    return CKR_OK;
}

void releaseMutexFunctions() noexcept {
    LockingState &s = locking();
    if (s.hostMutex != nullptr) {
        // The calling thread may hold this mutex through the guard; it is
        // destroyed after that call unlocks it.
        s.retiredMutex = s.hostMutex;
        s.retiredDestroy = s.host.destroy;
        s.hostMutex = nullptr;
    } else {
        s.host = {};
    }
}

void destroyRetiredMutex() noexcept {
    LockingState &s = locking();
    if (s.retiredMutex != nullptr && s.retiredDestroy != nullptr) s.retiredDestroy(s.retiredMutex);
    s.retiredMutex = nullptr;
    s.retiredDestroy = nullptr;
}

} // namespace qv
