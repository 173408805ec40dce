// Message digests (MD2, MD5, SHA-1) and the saved state of a digest.
#ifndef QV_PKCS11_DIGEST11_H
#define QV_PKCS11_DIGEST11_H

#include <cstdint>
#include <span>
#include <vector>

#include "pkcs11_src/cryptoki.h"
#include "pkcs11_src/session.h"

namespace qv {

CK_RV digestInit(CK_SESSION_HANDLE hSession, CK_MECHANISM_PTR pMechanism);
CK_RV digest(CK_SESSION_HANDLE hSession, CK_BYTE_PTR pData, CK_ULONG ulDataLen, CK_BYTE_PTR pDigest,
             CK_ULONG_PTR pulDigestLen);
CK_RV digestUpdate(CK_SESSION_HANDLE hSession, CK_BYTE_PTR pPart, CK_ULONG ulPartLen);
CK_RV digestKey(CK_SESSION_HANDLE hSession, CK_OBJECT_HANDLE hKey);
CK_RV digestFinal(CK_SESSION_HANDLE hSession, CK_BYTE_PTR pDigest, CK_ULONG_PTR pulDigestLen);

// Ends the digest slot of a session: wipes its context and marks it idle; the
// mechanism stays recorded, and the wiped block stays for the session's next
// digest (it goes when the slot is released).
CK_RV endDigest(SessionRecord &session);

// The saved state of the digest slot: the byte image of its code,
// mechanism and hash context (156 bytes for MD2, 100 for MD5, 104 for
// SHA-1). With no digest in progress: CKR_CRYPTOKI_NOT_INITIALIZED.
CK_RV saveDigestState(const OperationSlot &slot, std::vector<std::uint8_t> &state);
// Rebuilds the digest slot from a saved state, replacing (and releasing) any
// digest in progress. Bytes beyond the mechanism's state length are ignored.
// An unknown mechanism: CKR_MECHANISM_INVALID; a state too short for its
// mechanism, or with fields no context can hold: CKR_SAVED_STATE_INVALID.
// The slot is changed only on success.
CK_RV restoreDigestState(std::span<const std::uint8_t> state, OperationSlot &slot);

} // namespace qv

#endif
