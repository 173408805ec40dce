// Locking of the call guard and the mutex functions recorded at
// initialisation (the host's callbacks or the module's own lock).
#ifndef QV_PKCS11_MUTEX_H
#define QV_PKCS11_MUTEX_H

#include "pkcs11_src/cryptoki.h"

namespace qv {

// What one guarded call locked, so that it unlocks the same things.
struct LockToken {
    bool ownLocked = false;
    bool hostLocked = false;
};

// Takes the module's own lock and then, when the host gave its callbacks,
// the host mutex. Returns false, holding nothing, when the host's LockMutex
// failed.
bool libraryLock(LockToken &token) noexcept;
// Releases what libraryLock took. Returns false when the host's UnlockMutex
// failed (the own lock is released all the same).
bool libraryUnlock(LockToken &token) noexcept;

// Holds the module's own lock around C_Initialize, which runs outside the
// call guard.
class LifecycleLock {
  public:
    LifecycleLock() noexcept;
    ~LifecycleLock();
    LifecycleLock(const LifecycleLock &) = delete;
    LifecycleLock &operator=(const LifecycleLock &) = delete;
};

// Validates and records the host's CK_C_INITIALIZE_ARGS (null: no locking
// asked for). CKR_ARGUMENTS_BAD for a non-null pReserved or a partial set of
// callbacks, recording nothing. With all four callbacks a host mutex is made
// with CreateMutex; its failure code is returned as is.
CK_RV applyInitArgs(CK_VOID_PTR pInitArgs);
// Drops the recorded mutex functions and destroys the host mutex, at once or,
// when the current guarded call holds it, as that call unlocks it.
void releaseMutexFunctions() noexcept;

} // namespace qv

#endif
