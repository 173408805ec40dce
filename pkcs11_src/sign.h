// Signing by the card, and verification in software.
#ifndef QV_PKCS11_SIGN_H
#define QV_PKCS11_SIGN_H

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>

#include "common/pkcs1.h"
#include "pkcs11_src/cryptoki.h"
#include "pkcs11_src/session.h"

namespace qv {

struct ObjectRecord;

CK_RV signInit(CK_SESSION_HANDLE hSession, CK_MECHANISM_PTR pMechanism, CK_OBJECT_HANDLE hKey);
CK_RV sign(CK_SESSION_HANDLE hSession, CK_BYTE_PTR pData, CK_ULONG ulDataLen,
           CK_BYTE_PTR pSignature, CK_ULONG_PTR pulSignatureLen);
CK_RV signUpdate(CK_SESSION_HANDLE hSession, CK_BYTE_PTR pPart, CK_ULONG ulPartLen);
CK_RV signFinal(CK_SESSION_HANDLE hSession, CK_BYTE_PTR pSignature, CK_ULONG_PTR pulSignatureLen);
CK_RV signRecoverInit(CK_SESSION_HANDLE hSession, CK_MECHANISM_PTR pMechanism,
                      CK_OBJECT_HANDLE hKey);
CK_RV signRecover(CK_SESSION_HANDLE hSession, CK_BYTE_PTR pData, CK_ULONG ulDataLen,
                  CK_BYTE_PTR pSignature, CK_ULONG_PTR pulSignatureLen);
CK_RV endSign(SessionRecord &session);
// Releases the module-wide multi-part signing context (at finalisation).
void releaseSignContext() noexcept;

CK_RV verifyInit(CK_SESSION_HANDLE hSession, CK_MECHANISM_PTR pMechanism, CK_OBJECT_HANDLE hKey);
CK_RV verify(CK_SESSION_HANDLE hSession, CK_BYTE_PTR pData, CK_ULONG ulDataLen,
             CK_BYTE_PTR pSignature, CK_ULONG ulSignatureLen);
CK_RV verifyUpdate(CK_SESSION_HANDLE hSession, CK_BYTE_PTR pPart, CK_ULONG ulPartLen);
CK_RV verifyFinal(CK_SESSION_HANDLE hSession, CK_BYTE_PTR pSignature, CK_ULONG ulSignatureLen);
CK_RV verifyRecoverInit(CK_SESSION_HANDLE hSession, CK_MECHANISM_PTR pMechanism,
                        CK_OBJECT_HANDLE hKey);
CK_RV verifyRecover(CK_SESSION_HANDLE hSession, CK_BYTE_PTR pSignature, CK_ULONG ulSignatureLen,
                    CK_BYTE_PTR pData, CK_ULONG_PTR pulDataLen);
CK_RV endVerify(SessionRecord &session);

// The first steps of the Init of an operation on a key (sign-recover, verify,
// verify-recover): the session, a mechanism given, the session's slot idle,
// the key object.
CK_RV beginKeyOperation(CK_SESSION_HANDLE hSession, const CK_MECHANISM *pMechanism,
                        CK_OBJECT_HANDLE hKey, OperationSlot SessionRecord::*slot,
                        SessionRecord *&session, ObjectRecord *&key);
// Makes the context the slot's active operation and records its key.
void startKeyOperation(SessionRecord &session, OperationSlot SessionRecord::*slot,
                       std::uint32_t code, CK_MECHANISM_TYPE mechanism,
                       std::unique_ptr<OperationContext> context, CK_OBJECT_HANDLE hKey);

// A host's input buffer: a null pointer is acceptable only with length 0.
inline bool presentOrEmpty(const void *p, CK_ULONG length) noexcept {
    return p != nullptr || length == 0;
}

// The longest DigestInfo (SHA-1: 15-byte prefix and 20-byte hash).
inline constexpr std::size_t DIGEST_INFO_MAX = 35;

// Writes the DigestInfo of a finished hash (prefix, then the hash) into out
// and returns its length: 34 for MD2 and MD5, 35 for SHA-1. Returns 0,
// writing nothing, when the hash has the wrong length or out is too small.
std::size_t buildDigestInfo(DigestKind kind, std::span<const std::uint8_t> hash,
                            std::span<std::uint8_t> out) noexcept;

} // namespace qv

#endif
