// The call guard every exported function (but C_Initialize and
// C_GetFunctionList) runs around its one internal operation: lock hook,
// initialised check, the entry layer's own argument checks, the operation,
// unlock hook. No exception crosses it.
#ifndef QV_PKCS11_GUARD_H
#define QV_PKCS11_GUARD_H

#include <new>

#include "pkcs11_src/cryptoki.h"
#include "pkcs11_src/library.h"
#include "pkcs11_src/mutex.h"
#include "pkcs11_src/slot_token.h"

namespace qv::guard {

enum Check : unsigned {
    kLockOnly = 0,
    kInitialized = 1u << 0,
    kSlot = 1u << 1,   // the slot identifier must name the slot
    kSerial = 1u << 2, // session flags must hold CKF_SERIAL_SESSION
    kLogout = 1u << 3, // every failure is reported as not initialised
};

struct Args {
    CK_SLOT_ID slot = 0;
    CK_FLAGS flags = 0;
};

template <class Op> CK_RV run(unsigned checks, Args args, Op &&op) noexcept {
    LockToken token;
    if (!libraryLock(token)) return CKR_GENERAL_ERROR;
    CK_RV rv = CKR_OK;
    if ((checks & kInitialized) != 0 && checkInitialized() != CKR_OK) {
        rv = CKR_CRYPTOKI_NOT_INITIALIZED;
    } else if ((checks & kSlot) != 0 && findSlot(args.slot) != CKR_OK) {
        rv = CKR_SLOT_ID_INVALID;
    } else if ((checks & kSerial) != 0 && (args.flags & CKF_SERIAL_SESSION) == 0) {
        rv = CKR_SESSION_PARALLEL_NOT_SUPPORTED;
    } else {
        try {
            rv = op();
        } catch (const std::bad_alloc &) {
            rv = CKR_HOST_MEMORY;
        } catch (...) {
            rv = CKR_GENERAL_ERROR;
        }
        if (rv != CKR_OK && (checks & kLogout) != 0) rv = CKR_CRYPTOKI_NOT_INITIALIZED;
        if (rv == CKR_OK) return libraryUnlock(token) ? CKR_OK : CKR_GENERAL_ERROR;
    }
    libraryUnlock(token);
    return rv;
}

template <class Op> CK_RV run(unsigned checks, Op &&op) noexcept {
    return run(checks, Args{}, static_cast<Op &&>(op));
}

} // namespace qv::guard

#endif
