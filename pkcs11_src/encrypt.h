// Encryption and decryption: the symmetric ciphers and the common frame the
// RSA mechanisms share.
#ifndef QV_PKCS11_ENCRYPT_H
#define QV_PKCS11_ENCRYPT_H

#include "pkcs11_src/cryptoki.h"
#include "pkcs11_src/session.h"

namespace qv {

CK_RV encryptInit(CK_SESSION_HANDLE hSession, CK_MECHANISM_PTR pMechanism, CK_OBJECT_HANDLE hKey);
CK_RV encrypt(CK_SESSION_HANDLE hSession, CK_BYTE_PTR pData, CK_ULONG ulDataLen,
              CK_BYTE_PTR pEncryptedData, CK_ULONG_PTR pulEncryptedDataLen);
CK_RV encryptUpdate(CK_SESSION_HANDLE hSession, CK_BYTE_PTR pPart, CK_ULONG ulPartLen,
                    CK_BYTE_PTR pEncryptedPart, CK_ULONG_PTR pulEncryptedPartLen);
CK_RV encryptFinal(CK_SESSION_HANDLE hSession, CK_BYTE_PTR pLastEncryptedPart,
                   CK_ULONG_PTR pulLastEncryptedPartLen);
CK_RV decryptInit(CK_SESSION_HANDLE hSession, CK_MECHANISM_PTR pMechanism, CK_OBJECT_HANDLE hKey);
CK_RV decrypt(CK_SESSION_HANDLE hSession, CK_BYTE_PTR pEncryptedData, CK_ULONG ulEncryptedDataLen,
              CK_BYTE_PTR pData, CK_ULONG_PTR pulDataLen);
CK_RV decryptUpdate(CK_SESSION_HANDLE hSession, CK_BYTE_PTR pEncryptedPart,
                    CK_ULONG ulEncryptedPartLen, CK_BYTE_PTR pPart, CK_ULONG_PTR pulPartLen);
CK_RV decryptFinal(CK_SESSION_HANDLE hSession, CK_BYTE_PTR pLastPart, CK_ULONG_PTR pulLastPartLen);

// Ends the encrypt or decrypt slot: releases its context and marks it idle.
// A slot without a context is left as it is; a slot holding a mechanism that
// is not an encryption mechanism answers CKR_MECHANISM_INVALID and stays.
CK_RV endEncrypt(SessionRecord &session);
CK_RV endDecrypt(SessionRecord &session);

// What one step of an operation answers, and whether it ends the slot.
struct StepResult {
    CK_RV rv = CKR_OK;
    bool endSlot = false;
};

// The output-length protocol of every call that produces data. Returns true,
// having stored `needed` in *outLen and set rv, when the call only asks for
// the length (null out: CKR_OK) or the buffer is too small
// (CKR_BUFFER_TOO_SMALL); the operation stays active in both cases. Returns
// false when out can take `needed` bytes.
bool lengthOnly(const CK_BYTE *out, CK_ULONG_PTR outLen, CK_ULONG needed, StepResult &rv) noexcept;

} // namespace qv

#endif
