// The exported Cryptoki 2.0 surface: one thin entry per function, each
// passing through the call guard to one internal operation.
#include "pkcs11_src/cryptoki.h"
#include "pkcs11_src/digest11.h"
#include "pkcs11_src/encrypt.h"
#include "pkcs11_src/guard.h"
#include "pkcs11_src/key_mng.h"
#include "pkcs11_src/library.h"
#include "pkcs11_src/mutex.h"
#include "pkcs11_src/objects.h"
#include "pkcs11_src/session.h"
#include "pkcs11_src/sign.h"
#include "pkcs11_src/slot_token.h"

// Gives each entry C linkage, so its symbol is the plain C_ name a Cryptoki host looks up, and
// default visibility, so the symbol is exported from the shared library.
#define QV_EXPORT extern "C" __attribute__((visibility("default")))

using namespace qv;
using guard::kInitialized;
using guard::kLockOnly;
using guard::kLogout;
using guard::kSerial;
using guard::kSlot;

namespace {
// Runs the guard with the initialised check only, the common case.
template <class Op> CK_RV guarded(Op &&op) noexcept {
    // Passes op on unchanged with an empty Args, so the slot and flags checks are never asked for
    // here. guard::run takes the library lock, and if that fails it answers CKR_GENERAL_ERROR. It
    // answers CKR_CRYPTOKI_NOT_INITIALIZED when checkInitialized fails. Otherwise it runs op and
    // turns a thrown bad_alloc into CKR_HOST_MEMORY and anything else into CKR_GENERAL_ERROR.
    return guard::run(kInitialized, static_cast<Op &&>(op));
}
} // namespace

// C_Initialize does not go through guard::run, so no initialised check applies to it. It holds a
// LifecycleLock instead and maps exceptions itself, in the same way the guard does, so nothing
// thrown crosses the C boundary.
QV_EXPORT CK_RV C_Initialize(CK_VOID_PTR pInitArgs) {
    try {
        // The lock object lives until initializeLibrary has returned or thrown, so the whole
        // initialisation runs inside its scope.
        LifecycleLock lock;
        return initializeLibrary(pInitArgs);
    } catch (const std::bad_alloc &) {
        // An allocation failure during initialisation is reported as CKR_HOST_MEMORY. Any other
        // exception reaches the next handler and becomes CKR_GENERAL_ERROR.
        return CKR_HOST_MEMORY;
    } catch (...) {
        return CKR_GENERAL_ERROR;
    }
}

// Finalizing a library that checkInitialized rejects answers CKR_CRYPTOKI_NOT_INITIALIZED without
// ever reaching finalizeLibrary.
QV_EXPORT CK_RV C_Finalize(CK_VOID_PTR pReserved) {
    return guarded([&] { return finalizeLibrary(pReserved); });
}

QV_EXPORT CK_RV C_GetInfo(CK_INFO_PTR pInfo) {
    return guarded([&] { return getLibraryInfo(pInfo); });
}

QV_EXPORT CK_RV C_GetSlotList(CK_BBOOL tokenPresent, CK_SLOT_ID_PTR pSlotList,
                              CK_ULONG_PTR pulCount) {
    // kLockOnly is zero, so no check runs. getSlotList is reached even when the library is not
    // initialised, with only the lock hooks and exception mapping around it.
    return guard::run(kLockOnly, [&] { return getSlotList(tokenPresent, pSlotList, pulCount); });
}

QV_EXPORT CK_RV C_GetSlotInfo(CK_SLOT_ID slotID, CK_SLOT_INFO_PTR pInfo) {
    // Only the slot check is asked for here. If findSlot fails the answer is CKR_SLOT_ID_INVALID,
    // and no initialised check comes before it.
    return guard::run(kSlot, {slotID}, [&] { return getSlotInfo(slotID, pInfo); });
}

QV_EXPORT CK_RV C_GetTokenInfo(CK_SLOT_ID slotID, CK_TOKEN_INFO_PTR pInfo) {
    return guard::run(kSlot, {slotID}, [&] { return getTokenInfo(slotID, pInfo); });
}

QV_EXPORT CK_RV C_GetMechanismList(CK_SLOT_ID slotID, CK_MECHANISM_TYPE_PTR pMechanismList,
                                   CK_ULONG_PTR pulCount) {
    // The guard tests its checks in a fixed order, initialised before slot. So an uninitialised
    // library called with an unknown slot answers CKR_CRYPTOKI_NOT_INITIALIZED, not
    // CKR_SLOT_ID_INVALID.
    return guard::run(kInitialized | kSlot, {slotID},
                      [&] { return getMechanismList(slotID, pMechanismList, pulCount); });
}

QV_EXPORT CK_RV C_GetMechanismInfo(CK_SLOT_ID slotID, CK_MECHANISM_TYPE type,
                                   CK_MECHANISM_INFO_PTR pInfo) {
    return guard::run(kInitialized | kSlot, {slotID},
                      [&] { return getMechanismInfo(slotID, type, pInfo); });
}

QV_EXPORT CK_RV C_InitToken(CK_SLOT_ID slotID, CK_UTF8CHAR_PTR pPin, CK_ULONG ulPinLen,
                            CK_UTF8CHAR_PTR pLabel) {
    return guard::run(kInitialized | kSlot, {slotID},
                      [&] { return initToken(slotID, pPin, ulPinLen, pLabel); });
}

// Entries that take a session handle use guarded. The guard's Args carry only a slot and flags, so
// hSession reaches initPIN without any check by the guard.
QV_EXPORT CK_RV C_InitPIN(CK_SESSION_HANDLE hSession, CK_UTF8CHAR_PTR pPin, CK_ULONG ulPinLen) {
    return guarded([&] { return initPIN(hSession, pPin, ulPinLen); });
}

QV_EXPORT CK_RV C_SetPIN(CK_SESSION_HANDLE hSession, CK_UTF8CHAR_PTR pOldPin, CK_ULONG ulOldLen,
                         CK_UTF8CHAR_PTR pNewPin, CK_ULONG ulNewLen) {
    return guarded([&] { return setPIN(hSession, pOldPin, ulOldLen, pNewPin, ulNewLen); });
}

QV_EXPORT CK_RV C_OpenSession(CK_SLOT_ID slotID, CK_FLAGS flags, CK_VOID_PTR pApplication,
                              CK_NOTIFY Notify, CK_SESSION_HANDLE_PTR phSession) {
    // Three checks run in order: initialised, slot, then flags. For example, flags holding only
    // CKF_RW_SESSION lack CKF_SERIAL_SESSION, so the call returns
    // CKR_SESSION_PARALLEL_NOT_SUPPORTED before openSession runs. The same flags go to the guard
    // in Args and again, unchanged, to openSession.
    return guard::run(kInitialized | kSlot | kSerial, {slotID, flags},
                      [&] { return openSession(slotID, flags, pApplication, Notify, phSession); });
}

QV_EXPORT CK_RV C_CloseSession(CK_SESSION_HANDLE hSession) {
    return guarded([&] { return closeSession(hSession); });
}

QV_EXPORT CK_RV C_CloseAllSessions(CK_SLOT_ID slotID) {
    // The slot is checked before closeAllSessions is called, so an unknown slot answers
    // CKR_SLOT_ID_INVALID and no session of any slot is touched.
    return guard::run(kInitialized | kSlot, {slotID}, [&] { return closeAllSessions(slotID); });
}

QV_EXPORT CK_RV C_GetSessionInfo(CK_SESSION_HANDLE hSession, CK_SESSION_INFO_PTR pInfo) {
    return guarded([&] { return getSessionInfo(hSession, pInfo); });
}

QV_EXPORT CK_RV C_GetOperationState(CK_SESSION_HANDLE hSession, CK_BYTE_PTR pOperationState,
                                    CK_ULONG_PTR pulOperationStateLen) {
    return guarded(
        [&] { return getOperationState(hSession, pOperationState, pulOperationStateLen); });
}

QV_EXPORT CK_RV C_SetOperationState(CK_SESSION_HANDLE hSession, CK_BYTE_PTR pOperationState,
                                    CK_ULONG ulOperationStateLen, CK_OBJECT_HANDLE hEncryptionKey,
                                    CK_OBJECT_HANDLE hAuthenticationKey) {
    return guarded([&] {
        return setOperationState(hSession, pOperationState, ulOperationStateLen, hEncryptionKey,
                                 hAuthenticationKey);
    });
}

QV_EXPORT CK_RV C_Login(CK_SESSION_HANDLE hSession, CK_USER_TYPE userType, CK_UTF8CHAR_PTR pPin,
                        CK_ULONG ulPinLen) {
    return guarded([&] { return login(hSession, userType, pPin, ulPinLen); });
}

QV_EXPORT CK_RV C_Logout(CK_SESSION_HANDLE hSession) {
    // kLogout makes the guard replace every non-CKR_OK answer from logout with
    // CKR_CRYPTOKI_NOT_INITIALIZED, including one produced by a caught exception. A failed library
    // lock still returns CKR_GENERAL_ERROR, because the guard returns before that mapping.
    return guard::run(kInitialized | kLogout, [&] { return logout(hSession); });
}

QV_EXPORT CK_RV C_CreateObject(CK_SESSION_HANDLE hSession, CK_ATTRIBUTE_PTR pTemplate,
                               CK_ULONG ulCount, CK_OBJECT_HANDLE_PTR phObject) {
    return guarded([&] { return createObject(hSession, pTemplate, ulCount, phObject); });
}

QV_EXPORT CK_RV C_CopyObject(CK_SESSION_HANDLE hSession, CK_OBJECT_HANDLE hObject,
                             CK_ATTRIBUTE_PTR pTemplate, CK_ULONG ulCount,
                             CK_OBJECT_HANDLE_PTR phNewObject) {
    return guarded([&] { return copyObject(hSession, hObject, pTemplate, ulCount, phNewObject); });
}

QV_EXPORT CK_RV C_DestroyObject(CK_SESSION_HANDLE hSession, CK_OBJECT_HANDLE hObject) {
    return guarded([&] { return destroyObject(hSession, hObject); });
}

QV_EXPORT CK_RV C_GetObjectSize(CK_SESSION_HANDLE hSession, CK_OBJECT_HANDLE hObject,
                                CK_ULONG_PTR pulSize) {
    return guarded([&] { return getObjectSize(hSession, hObject, pulSize); });
}

QV_EXPORT CK_RV C_GetAttributeValue(CK_SESSION_HANDLE hSession, CK_OBJECT_HANDLE hObject,
                                    CK_ATTRIBUTE_PTR pTemplate, CK_ULONG ulCount) {
    return guarded([&] { return getAttributeValue(hSession, hObject, pTemplate, ulCount); });
}

QV_EXPORT CK_RV C_SetAttributeValue(CK_SESSION_HANDLE hSession, CK_OBJECT_HANDLE hObject,
                                    CK_ATTRIBUTE_PTR pTemplate, CK_ULONG ulCount) {
    return guarded([&] { return setAttributeValue(hSession, hObject, pTemplate, ulCount); });
}

QV_EXPORT CK_RV C_FindObjectsInit(CK_SESSION_HANDLE hSession, CK_ATTRIBUTE_PTR pTemplate,
                                  CK_ULONG ulCount) {
    return guarded([&] { return findObjectsInit(hSession, pTemplate, ulCount); });
}

QV_EXPORT CK_RV C_FindObjects(CK_SESSION_HANDLE hSession, CK_OBJECT_HANDLE_PTR phObject,
                              CK_ULONG ulMaxObjectCount, CK_ULONG_PTR pulObjectCount) {
    return guarded(
        [&] { return findObjects(hSession, phObject, ulMaxObjectCount, pulObjectCount); });
}

QV_EXPORT CK_RV C_FindObjectsFinal(CK_SESSION_HANDLE hSession) {
    return guarded([&] { return findObjectsFinal(hSession); });
}

// The encrypt and decrypt entries only forward. The operation layer owns the session's encrypt and
// decrypt slots and the output-length protocol, in which a null output only asks for the length
// and a short buffer gives CKR_BUFFER_TOO_SMALL, with the operation kept active in both cases.
QV_EXPORT CK_RV C_EncryptInit(CK_SESSION_HANDLE hSession, CK_MECHANISM_PTR pMechanism,
                              CK_OBJECT_HANDLE hKey) {
    return guarded([&] { return encryptInit(hSession, pMechanism, hKey); });
}

QV_EXPORT CK_RV C_Encrypt(CK_SESSION_HANDLE hSession, CK_BYTE_PTR pData, CK_ULONG ulDataLen,
                          CK_BYTE_PTR pEncryptedData, CK_ULONG_PTR pulEncryptedDataLen) {
    return guarded([&] {
        // The call is qualified with qv:: so that it names this library's operation rather than
        // any other function called encrypt visible at global scope.
        return qv::encrypt(hSession, pData, ulDataLen, pEncryptedData, pulEncryptedDataLen);
    });
}

QV_EXPORT CK_RV C_EncryptUpdate(CK_SESSION_HANDLE hSession, CK_BYTE_PTR pPart, CK_ULONG ulPartLen,
                                CK_BYTE_PTR pEncryptedPart, CK_ULONG_PTR pulEncryptedPartLen) {
    return guarded([&] {
        return encryptUpdate(hSession, pPart, ulPartLen, pEncryptedPart, pulEncryptedPartLen);
    });
}

QV_EXPORT CK_RV C_EncryptFinal(CK_SESSION_HANDLE hSession, CK_BYTE_PTR pLastEncryptedPart,
                               CK_ULONG_PTR pulLastEncryptedPartLen) {
    return guarded(
        [&] { return encryptFinal(hSession, pLastEncryptedPart, pulLastEncryptedPartLen); });
}

QV_EXPORT CK_RV C_DecryptInit(CK_SESSION_HANDLE hSession, CK_MECHANISM_PTR pMechanism,
                              CK_OBJECT_HANDLE hKey) {
    return guarded([&] { return decryptInit(hSession, pMechanism, hKey); });
}

QV_EXPORT CK_RV C_Decrypt(CK_SESSION_HANDLE hSession, CK_BYTE_PTR pEncryptedData,
                          CK_ULONG ulEncryptedDataLen, CK_BYTE_PTR pData, CK_ULONG_PTR pulDataLen) {
    return guarded(
        [&] { return decrypt(hSession, pEncryptedData, ulEncryptedDataLen, pData, pulDataLen); });
}

QV_EXPORT CK_RV C_DecryptUpdate(CK_SESSION_HANDLE hSession, CK_BYTE_PTR pEncryptedPart,
                                CK_ULONG ulEncryptedPartLen, CK_BYTE_PTR pPart,
                                CK_ULONG_PTR pulPartLen) {
    return guarded([&] {
        return decryptUpdate(hSession, pEncryptedPart, ulEncryptedPartLen, pPart, pulPartLen);
    });
}

QV_EXPORT CK_RV C_DecryptFinal(CK_SESSION_HANDLE hSession, CK_BYTE_PTR pLastPart,
                               CK_ULONG_PTR pulLastPartLen) {
    return guarded([&] { return decryptFinal(hSession, pLastPart, pulLastPartLen); });
}

QV_EXPORT CK_RV C_DigestInit(CK_SESSION_HANDLE hSession, CK_MECHANISM_PTR pMechanism) {
    return guarded([&] { return digestInit(hSession, pMechanism); });
}

QV_EXPORT CK_RV C_Digest(CK_SESSION_HANDLE hSession, CK_BYTE_PTR pData, CK_ULONG ulDataLen,
                         CK_BYTE_PTR pDigest, CK_ULONG_PTR pulDigestLen) {
    return guarded([&] { return digest(hSession, pData, ulDataLen, pDigest, pulDigestLen); });
}

QV_EXPORT CK_RV C_DigestUpdate(CK_SESSION_HANDLE hSession, CK_BYTE_PTR pPart, CK_ULONG ulPartLen) {
    return guarded([&] { return digestUpdate(hSession, pPart, ulPartLen); });
}

QV_EXPORT CK_RV C_DigestKey(CK_SESSION_HANDLE hSession, CK_OBJECT_HANDLE hKey) {
    return guarded([&] { return digestKey(hSession, hKey); });
}

QV_EXPORT CK_RV C_DigestFinal(CK_SESSION_HANDLE hSession, CK_BYTE_PTR pDigest,
                              CK_ULONG_PTR pulDigestLen) {
    return guarded([&] { return digestFinal(hSession, pDigest, pulDigestLen); });
}

QV_EXPORT CK_RV C_SignInit(CK_SESSION_HANDLE hSession, CK_MECHANISM_PTR pMechanism,
                           CK_OBJECT_HANDLE hKey) {
    return guarded([&] { return signInit(hSession, pMechanism, hKey); });
}

QV_EXPORT CK_RV C_Sign(CK_SESSION_HANDLE hSession, CK_BYTE_PTR pData, CK_ULONG ulDataLen,
                       CK_BYTE_PTR pSignature, CK_ULONG_PTR pulSignatureLen) {
    return guarded([&] { return sign(hSession, pData, ulDataLen, pSignature, pulSignatureLen); });
}

QV_EXPORT CK_RV C_SignUpdate(CK_SESSION_HANDLE hSession, CK_BYTE_PTR pPart, CK_ULONG ulPartLen) {
    return guarded([&] { return signUpdate(hSession, pPart, ulPartLen); });
}

QV_EXPORT CK_RV C_SignFinal(CK_SESSION_HANDLE hSession, CK_BYTE_PTR pSignature,
                            CK_ULONG_PTR pulSignatureLen) {
    return guarded([&] { return signFinal(hSession, pSignature, pulSignatureLen); });
}

QV_EXPORT CK_RV C_SignRecoverInit(CK_SESSION_HANDLE hSession, CK_MECHANISM_PTR pMechanism,
                                  CK_OBJECT_HANDLE hKey) {
    return guarded([&] { return signRecoverInit(hSession, pMechanism, hKey); });
}

QV_EXPORT CK_RV C_SignRecover(CK_SESSION_HANDLE hSession, CK_BYTE_PTR pData, CK_ULONG ulDataLen,
                              CK_BYTE_PTR pSignature, CK_ULONG_PTR pulSignatureLen) {
    return guarded(
        [&] { return signRecover(hSession, pData, ulDataLen, pSignature, pulSignatureLen); });
}

QV_EXPORT CK_RV C_VerifyInit(CK_SESSION_HANDLE hSession, CK_MECHANISM_PTR pMechanism,
                             CK_OBJECT_HANDLE hKey) {
    return guarded([&] { return verifyInit(hSession, pMechanism, hKey); });
}

QV_EXPORT CK_RV C_Verify(CK_SESSION_HANDLE hSession, CK_BYTE_PTR pData, CK_ULONG ulDataLen,
                         CK_BYTE_PTR pSignature, CK_ULONG ulSignatureLen) {
    return guarded([&] { return verify(hSession, pData, ulDataLen, pSignature, ulSignatureLen); });
}

QV_EXPORT CK_RV C_VerifyUpdate(CK_SESSION_HANDLE hSession, CK_BYTE_PTR pPart, CK_ULONG ulPartLen) {
    return guarded([&] { return verifyUpdate(hSession, pPart, ulPartLen); });
}

QV_EXPORT CK_RV C_VerifyFinal(CK_SESSION_HANDLE hSession, CK_BYTE_PTR pSignature,
                              CK_ULONG ulSignatureLen) {
    return guarded([&] { return verifyFinal(hSession, pSignature, ulSignatureLen); });
}

QV_EXPORT CK_RV C_VerifyRecoverInit(CK_SESSION_HANDLE hSession, CK_MECHANISM_PTR pMechanism,
                                    CK_OBJECT_HANDLE hKey) {
    return guarded([&] { return verifyRecoverInit(hSession, pMechanism, hKey); });
}

QV_EXPORT CK_RV C_VerifyRecover(CK_SESSION_HANDLE hSession, CK_BYTE_PTR pSignature,
                                CK_ULONG ulSignatureLen, CK_BYTE_PTR pData,
                                CK_ULONG_PTR pulDataLen) {
    return guarded(
        [&] { return verifyRecover(hSession, pSignature, ulSignatureLen, pData, pulDataLen); });
}

// The four dual-function updates share one entry that touches no argument.
QV_EXPORT CK_RV qv_dualUpdateStub(CK_SESSION_HANDLE, CK_BYTE_PTR, CK_ULONG, CK_BYTE_PTR,
                                  CK_ULONG_PTR) {
    // The guard still runs, so an uninitialised library gives CKR_CRYPTOKI_NOT_INITIALIZED and a
    // failed lock gives CKR_GENERAL_ERROR. Otherwise the answer is CKR_OK, with no output written
    // and no length stored.
    return guarded([] { return CKR_OK; });
}
// Each alias is a second name for the code of qv_dualUpdateStub, so its declared signature must
// match the stub's. The alias target must also be defined in this same translation unit.
QV_EXPORT CK_RV C_DigestEncryptUpdate(CK_SESSION_HANDLE, CK_BYTE_PTR, CK_ULONG, CK_BYTE_PTR,
                                      CK_ULONG_PTR) __attribute__((alias("qv_dualUpdateStub")));
QV_EXPORT CK_RV C_DecryptDigestUpdate(CK_SESSION_HANDLE, CK_BYTE_PTR, CK_ULONG, CK_BYTE_PTR,
                                      CK_ULONG_PTR) __attribute__((alias("qv_dualUpdateStub")));
QV_EXPORT CK_RV C_SignEncryptUpdate(CK_SESSION_HANDLE, CK_BYTE_PTR, CK_ULONG, CK_BYTE_PTR,
                                    CK_ULONG_PTR) __attribute__((alias("qv_dualUpdateStub")));
QV_EXPORT CK_RV C_DecryptVerifyUpdate(CK_SESSION_HANDLE, CK_BYTE_PTR, CK_ULONG, CK_BYTE_PTR,
                                      CK_ULONG_PTR) __attribute__((alias("qv_dualUpdateStub")));

QV_EXPORT CK_RV C_GenerateKey(CK_SESSION_HANDLE hSession, CK_MECHANISM_PTR pMechanism,
                              CK_ATTRIBUTE_PTR pTemplate, CK_ULONG ulCount,
                              CK_OBJECT_HANDLE_PTR phKey) {
    return guarded([&] { return generateKey(hSession, pMechanism, pTemplate, ulCount, phKey); });
}

QV_EXPORT CK_RV C_GenerateKeyPair(CK_SESSION_HANDLE hSession, CK_MECHANISM_PTR pMechanism,
                                  CK_ATTRIBUTE_PTR pPublicKeyTemplate,
                                  CK_ULONG ulPublicKeyAttributeCount,
                                  CK_ATTRIBUTE_PTR pPrivateKeyTemplate,
                                  CK_ULONG ulPrivateKeyAttributeCount,
                                  CK_OBJECT_HANDLE_PTR phPublicKey,
                                  CK_OBJECT_HANDLE_PTR phPrivateKey) {
    return guarded([&] {
        return generateKeyPair(hSession, pMechanism, pPublicKeyTemplate, ulPublicKeyAttributeCount,
                               pPrivateKeyTemplate, ulPrivateKeyAttributeCount, phPublicKey,
                               phPrivateKey);
    });
}

QV_EXPORT CK_RV C_WrapKey(CK_SESSION_HANDLE hSession, CK_MECHANISM_PTR pMechanism,
                          CK_OBJECT_HANDLE hWrappingKey, CK_OBJECT_HANDLE hKey,
                          CK_BYTE_PTR pWrappedKey, CK_ULONG_PTR pulWrappedKeyLen) {
    return guarded([&] {
        return wrapKey(hSession, pMechanism, hWrappingKey, hKey, pWrappedKey, pulWrappedKeyLen);
    });
}

QV_EXPORT CK_RV C_UnwrapKey(CK_SESSION_HANDLE hSession, CK_MECHANISM_PTR pMechanism,
                            CK_OBJECT_HANDLE hUnwrappingKey, CK_BYTE_PTR pWrappedKey,
                            CK_ULONG ulWrappedKeyLen, CK_ATTRIBUTE_PTR pTemplate,
                            CK_ULONG ulAttributeCount, CK_OBJECT_HANDLE_PTR phKey) {
    return guarded([&] {
        return unwrapKey(hSession, pMechanism, hUnwrappingKey, pWrappedKey, ulWrappedKeyLen,
                         pTemplate, ulAttributeCount, phKey);
    });
}

// deriveKey looks up the session and base key itself. For CKM_SSL3_KEY_AND_MAC_DERIVE it does not
// use phKey, because the four new handles are written into the mechanism parameter's output
// structure instead.
QV_EXPORT CK_RV C_DeriveKey(CK_SESSION_HANDLE hSession, CK_MECHANISM_PTR pMechanism,
                            CK_OBJECT_HANDLE hBaseKey, CK_ATTRIBUTE_PTR pTemplate,
                            CK_ULONG ulAttributeCount, CK_OBJECT_HANDLE_PTR phKey) {
    return guarded([&] {
        return deriveKey(hSession, pMechanism, hBaseKey, pTemplate, ulAttributeCount, phKey);
    });
}

QV_EXPORT CK_RV C_SeedRandom(CK_SESSION_HANDLE hSession, CK_BYTE_PTR pSeed, CK_ULONG ulSeedLen) {
    return guarded([&] { return seedRandom(hSession, pSeed, ulSeedLen); });
}

QV_EXPORT CK_RV C_GenerateRandom(CK_SESSION_HANDLE hSession, CK_BYTE_PTR pRandomData,
                                 CK_ULONG ulRandomLen) {
    return guarded([&] { return generateRandom(hSession, pRandomData, ulRandomLen); });
}

// C_GetFunctionStatus and C_CancelFunction share one entry.
QV_EXPORT CK_RV qv_parallelStub(CK_SESSION_HANDLE) {
    // Like the dual-function stub, this returns CKR_OK once the guard's lock and initialised check
    // pass, and it never reads the session handle.
    return guarded([] { return CKR_OK; });
}
// Both names are aliases of qv_parallelStub, so they share its single-handle signature and its
// answers.
QV_EXPORT CK_RV C_GetFunctionStatus(CK_SESSION_HANDLE) __attribute__((alias("qv_parallelStub")));
QV_EXPORT CK_RV C_CancelFunction(CK_SESSION_HANDLE) __attribute__((alias("qv_parallelStub")));

// Returns CKR_OK after the guard without reading the flags or writing through the slot pointer.
QV_EXPORT CK_RV C_WaitForSlotEvent(CK_FLAGS, CK_SLOT_ID_PTR, CK_VOID_PTR) {
    return guarded([] { return CKR_OK; });
}

// This entry is not guarded: it takes no lock and runs no initialised check, so a host can fetch
// the table before calling C_Initialize.
QV_EXPORT CK_RV C_GetFunctionList(CK_FUNCTION_LIST_PTR_PTR ppFunctionList) {
    // The table is filled by position in CK_FUNCTION_LIST order, so adding, dropping or moving one
    // entry shifts every later pointer onto the wrong field. The first member is the version {2,
    // 0}. The four dual-function fields and the two parallel-function fields hold the stubs
    // directly, the same code their C_ aliases name. Being static, the table is built once and
    // outlives every call.
    static CK_FUNCTION_LIST functionList = {
        {2, 0},
        C_Initialize,
        C_Finalize,
        C_GetInfo,
        C_GetFunctionList,
        C_GetSlotList,
        C_GetSlotInfo,
        C_GetTokenInfo,
        C_GetMechanismList,
        C_GetMechanismInfo,
        C_InitToken,
        C_InitPIN,
        C_SetPIN,
        C_OpenSession,
        C_CloseSession,
        C_CloseAllSessions,
        C_GetSessionInfo,
        C_GetOperationState,
        C_SetOperationState,
        C_Login,
        C_Logout,
        C_CreateObject,
        C_CopyObject,
        C_DestroyObject,
        C_GetObjectSize,
        C_GetAttributeValue,
        C_SetAttributeValue,
        C_FindObjectsInit,
        C_FindObjects,
        C_FindObjectsFinal,
        C_EncryptInit,
        C_Encrypt,
        C_EncryptUpdate,
        C_EncryptFinal,
        C_DecryptInit,
        C_Decrypt,
        C_DecryptUpdate,
        C_DecryptFinal,
        C_DigestInit,
        C_Digest,
        C_DigestUpdate,
        C_DigestKey,
        C_DigestFinal,
        C_SignInit,
        C_Sign,
        C_SignUpdate,
        C_SignFinal,
        C_SignRecoverInit,
        C_SignRecover,
        C_VerifyInit,
        C_Verify,
        C_VerifyUpdate,
        C_VerifyFinal,
        C_VerifyRecoverInit,
        C_VerifyRecover,
        qv_dualUpdateStub,
        qv_dualUpdateStub,
        qv_dualUpdateStub,
        qv_dualUpdateStub,
        C_GenerateKey,
        C_GenerateKeyPair,
        C_WrapKey,
        C_UnwrapKey,
        C_DeriveKey,
        C_SeedRandom,
        C_GenerateRandom,
        qv_parallelStub,
        qv_parallelStub,
        C_WaitForSlotEvent,
    };
    // A null out pointer answers CKR_ARGUMENTS_BAD. Otherwise every caller receives the address of
    // the same static table.
    if (ppFunctionList == nullptr) return CKR_ARGUMENTS_BAD;
    *ppFunctionList = &functionList;
    return CKR_OK;
}
