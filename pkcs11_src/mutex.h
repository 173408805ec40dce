// Locking of the call guard and the mutex functions recorded at
// initialisation (the host's callbacks or the module's own).
#ifndef QV_PKCS11_MUTEX_H
#define QV_PKCS11_MUTEX_H

#include "pkcs11_src/cryptoki.h"

namespace qv {

// What one guarded call locked, so that it unlocks the same thing.
struct LockToken {
    bool ownLocked = false;
    CK_VOID_PTR hostMutex = nullptr;
};

// Takes the library lock. Returns false when a host lock callback failed
// (then nothing is held).
bool libraryLock(LockToken &token) noexcept;
// Releases what libraryLock took. Returns false when a host unlock callback
// failed.
bool libraryUnlock(LockToken &token) noexcept;

// Serialises C_Initialize, which runs outside the call guard.
class LifecycleLock {
  public:
    LifecycleLock() noexcept;
    ~LifecycleLock();
    LifecycleLock(const LifecycleLock &) = delete;
    LifecycleLock &operator=(const LifecycleLock &) = delete;
};

// Validates and records the host's CK_C_INITIALIZE_ARGS (null: no locking
// asked for). CKR_ARGUMENTS_BAD for a non-null pReserved or a partial set of
// callbacks.
CK_RV applyInitArgs(CK_VOID_PTR pInitArgs);
// Drops the recorded mutex functions; a host mutex is destroyed once the
// current guarded call has unlocked it.
void releaseMutexFunctions() noexcept;
// Destroys a host mutex released outside a guarded call (C_Initialize holds
// none).
void destroyRetiredMutex() noexcept;

} // namespace qv

#endif
