#include "pkcs11_src/mutex.h"

#include <mutex>

namespace qv {
namespace {

// The mutex functions the host handed to C_Initialize.
struct HostMutexFunctions {
    CK_CREATEMUTEX create = nullptr;
    CK_DESTROYMUTEX destroy = nullptr;
    CK_LOCKMUTEX lock = nullptr;
    CK_UNLOCKMUTEX unlock = nullptr;
};

struct LockingState {
    // The module's own lock. Every guarded call and C_Initialize hold it, so
    // the library's state is never touched by two threads at once, whatever
    // the host asked for. It is always taken before the host mutex, and all
    // the fields below are read and written only while it is held.
    std::mutex own;
    // True when the host asked for no locking at all.
    bool lockingDisabled = true;
    // The host's callbacks and the mutex made with its CreateMutex; live only
    // when the host gave all four.
    HostMutexFunctions host;
    CK_VOID_PTR hostMutex = nullptr;
    bool hostMutexLive = false;
    // A guarded call holds the host mutex now.
    bool hostMutexHeld = false;
    // Destroy the host mutex when the call holding it unlocks it.
    bool retireOnUnlock = false;
};

LockingState &locking() {
    static LockingState s;
    return s;
}

void destroyHostMutex(LockingState &s) noexcept {
    if (s.hostMutexLive && s.host.destroy != nullptr) s.host.destroy(s.hostMutex);
    s.host = {};
    s.hostMutex = nullptr;
    s.hostMutexLive = false;
    s.hostMutexHeld = false;
    s.retireOnUnlock = false;
}

} // namespace

bool libraryLock(LockToken &token) noexcept {
    LockingState &s = locking();
    s.own.lock();
    token.ownLocked = true;
    if (s.hostMutexLive) {
        if (s.host.lock(s.hostMutex) != CKR_OK) {
            token.ownLocked = false;
            s.own.unlock();
            return false;
        }
        s.hostMutexHeld = true;
        token.hostLocked = true;
    }
    return true;
}

bool libraryUnlock(LockToken &token) noexcept {
    LockingState &s = locking();
    bool ok = true;
    if (token.hostLocked) {
        token.hostLocked = false;
        if (s.host.unlock(s.hostMutex) != CKR_OK) ok = false;
        s.hostMutexHeld = false;
        if (s.retireOnUnlock) destroyHostMutex(s);
    }
    if (token.ownLocked) {
        token.ownLocked = false;
        s.own.unlock();
    }
    return ok;
}

LifecycleLock::LifecycleLock() noexcept { locking().own.lock(); }
LifecycleLock::~LifecycleLock() { locking().own.unlock(); }

CK_RV applyInitArgs(CK_VOID_PTR pInitArgs) {
    LockingState &s = locking();
    if (pInitArgs == nullptr) {
        releaseMutexFunctions();
        s.lockingDisabled = true;
        return CKR_OK;
    }
    const auto *args = static_cast<const CK_C_INITIALIZE_ARGS *>(pInitArgs);
    if (args->pReserved != nullptr) return CKR_ARGUMENTS_BAD;
    const int given = (args->CreateMutex != nullptr) + (args->DestroyMutex != nullptr) +
                      (args->LockMutex != nullptr) + (args->UnlockMutex != nullptr);
    if (given != 0 && given != 4) return CKR_ARGUMENTS_BAD;
    if (given == 4) {
        CK_VOID_PTR mutex = nullptr;
        const CK_RV rv = args->CreateMutex(&mutex);
        if (rv != CKR_OK) return rv;
        releaseMutexFunctions();
        s.host = {args->CreateMutex, args->DestroyMutex, args->LockMutex, args->UnlockMutex};
        s.hostMutex = mutex;
        s.hostMutexLive = true;
        s.lockingDisabled = false;
        return CKR_OK;
    }
    // Without callbacks the module's own lock serves, whether or not the host
    // allowed OS locking.
    releaseMutexFunctions();
    s.lockingDisabled = (args->flags & CKF_OS_LOCKING_OK) == 0;
    return CKR_OK;
}

void releaseMutexFunctions() noexcept {
    LockingState &s = locking();
    if (s.hostMutexHeld) {
        s.retireOnUnlock = true;
    } else {
        destroyHostMutex(s);
    }
}

} // namespace qv
