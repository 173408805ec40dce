// Placeholder bodies until this area is built.
#include "pkcs11_src/library.h"

namespace qv {
CK_RV initializeLibrary(CK_VOID_PTR) { return CKR_FUNCTION_NOT_SUPPORTED; }
CK_RV finalizeLibrary(CK_VOID_PTR) { return CKR_FUNCTION_NOT_SUPPORTED; }
CK_RV getLibraryInfo(CK_INFO_PTR) { return CKR_FUNCTION_NOT_SUPPORTED; }
CK_RV checkInitialized() { return CKR_FUNCTION_NOT_SUPPORTED; }

} // namespace qv
