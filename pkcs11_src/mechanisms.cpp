// Placeholder bodies until this area is built.
#include "pkcs11_src/slot_token.h"

namespace qv {
CK_RV buildMechanismTable(CK_SLOT_ID) { return CKR_FUNCTION_NOT_SUPPORTED; }
CK_RV getMechanismList(CK_SLOT_ID, CK_MECHANISM_TYPE_PTR, CK_ULONG_PTR) { return CKR_FUNCTION_NOT_SUPPORTED; }
CK_RV getMechanismInfo(CK_SLOT_ID, CK_MECHANISM_TYPE, CK_MECHANISM_INFO_PTR) { return CKR_FUNCTION_NOT_SUPPORTED; }

} // namespace qv
