// Library lifecycle: what C_Initialize brings up, what C_Finalize tears down,
// the CK_INFO description and the host's initialisation arguments.
#ifndef QV_PKCS11_LIBRARY_H
#define QV_PKCS11_LIBRARY_H

#include "pkcs11_src/cryptoki.h"

namespace qv {

CK_RV initializeLibrary(CK_VOID_PTR pInitArgs);
CK_RV finalizeLibrary(CK_VOID_PTR pReserved);
CK_RV getLibraryInfo(CK_INFO_PTR pInfo);

// CKR_OK while the library is initialised, CKR_GENERAL_ERROR otherwise.
CK_RV checkInitialized();

} // namespace qv

#endif
