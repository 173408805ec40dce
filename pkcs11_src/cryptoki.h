// Cryptoki 2.x names and values for this module: the standard header with
// the platform's ABI, plus what it lacks (mechanism parameter structures of
// the older mechanisms and this module's vendor codes).
#ifndef QV_PKCS11_CRYPTOKI_H
#define QV_PKCS11_CRYPTOKI_H

#include <p11-kit/pkcs11.h>

// Vendor-defined attributes.
#define CKA_OBJECT_SERIAL (CKA_VENDOR_DEFINED + 1UL)
#define CKA_CARD_KEY_ID (CKA_VENDOR_DEFINED + 2UL)

// Vendor-defined key type and mechanisms of the masked IDEA cipher.
#define CKK_MASKED_IDEA (CKK_VENDOR_DEFINED + 1UL)
#define CKM_MASKED_IDEA_KEY_GEN (CKM_VENDOR_DEFINED + 1UL)
#define CKM_MASKED_IDEA_ECB (CKM_VENDOR_DEFINED + 2UL)
#define CKM_MASKED_IDEA_CBC (CKM_VENDOR_DEFINED + 3UL)
#define CKM_MASKED_IDEA_MAC (CKM_VENDOR_DEFINED + 4UL)
#define CKM_MASKED_IDEA_MAC_GENERAL (CKM_VENDOR_DEFINED + 5UL)
#define CKM_MASKED_IDEA_CBC_PAD (CKM_VENDOR_DEFINED + 6UL)
// Listed in the mechanism table but served by no operation.
#define CKM_VENDOR_SIGN_7 (CKM_VENDOR_DEFINED + 7UL)
#define CKM_VENDOR_SIGN_8 (CKM_VENDOR_DEFINED + 8UL)

extern "C" {

typedef CK_ULONG CK_RC2_PARAMS;
typedef CK_RC2_PARAMS *CK_RC2_PARAMS_PTR;

typedef struct CK_RC2_CBC_PARAMS {
    CK_ULONG ulEffectiveBits;
    CK_BYTE iv[8];
} CK_RC2_CBC_PARAMS;

typedef struct CK_RC2_MAC_GENERAL_PARAMS {
    CK_ULONG ulEffectiveBits;
    CK_ULONG ulMacLength;
} CK_RC2_MAC_GENERAL_PARAMS;

typedef CK_ULONG CK_MAC_GENERAL_PARAMS;

typedef struct CK_PBE_PARAMS {
    CK_BYTE_PTR pInitVector;
    CK_UTF8CHAR_PTR pPassword;
    CK_ULONG ulPasswordLen;
    CK_BYTE_PTR pSalt;
    CK_ULONG ulSaltLen;
    CK_ULONG ulIteration;
} CK_PBE_PARAMS;

typedef struct CK_SSL3_RANDOM_DATA {
    CK_BYTE_PTR pClientRandom;
    CK_ULONG ulClientRandomLen;
    CK_BYTE_PTR pServerRandom;
    CK_ULONG ulServerRandomLen;
} CK_SSL3_RANDOM_DATA;

typedef struct CK_SSL3_MASTER_KEY_DERIVE_PARAMS {
    CK_SSL3_RANDOM_DATA RandomInfo;
    CK_VERSION_PTR pVersion;
} CK_SSL3_MASTER_KEY_DERIVE_PARAMS;

typedef struct CK_SSL3_KEY_MAT_OUT {
    CK_OBJECT_HANDLE hClientMacSecret;
    CK_OBJECT_HANDLE hServerMacSecret;
    CK_OBJECT_HANDLE hClientKey;
    CK_OBJECT_HANDLE hServerKey;
    CK_BYTE_PTR pIVClient;
    CK_BYTE_PTR pIVServer;
} CK_SSL3_KEY_MAT_OUT;

typedef struct CK_SSL3_KEY_MAT_PARAMS {
    CK_ULONG ulMacSizeInBits;
    CK_ULONG ulKeySizeInBits;
    CK_ULONG ulIVSizeInBits;
    CK_BBOOL bIsExport;
    CK_SSL3_RANDOM_DATA RandomInfo;
    CK_SSL3_KEY_MAT_OUT *pReturnedKeyMaterial;
} CK_SSL3_KEY_MAT_PARAMS;

} // extern "C"

#endif
