// Placeholder bodies until this area is built.
#include "pkcs11_src/slot_token.h"

namespace qv {
CK_RV initSlotTable() { return CKR_FUNCTION_NOT_SUPPORTED; }
CK_RV finalizeSlotTable() { return CKR_FUNCTION_NOT_SUPPORTED; }
CK_RV findSlot(CK_SLOT_ID) { return CKR_FUNCTION_NOT_SUPPORTED; }
CK_RV getSessionCounts(CK_SLOT_ID, SessionCounts &) { return CKR_FUNCTION_NOT_SUPPORTED; }
void adjustSessionCounts(bool, int) { }
void resetSessionCounts() { }
CK_RV getSlotList(CK_BBOOL, CK_SLOT_ID_PTR, CK_ULONG_PTR) { return CKR_FUNCTION_NOT_SUPPORTED; }
CK_RV getSlotInfo(CK_SLOT_ID, CK_SLOT_INFO_PTR) { return CKR_FUNCTION_NOT_SUPPORTED; }
CK_RV getTokenInfo(CK_SLOT_ID, CK_TOKEN_INFO_PTR) { return CKR_FUNCTION_NOT_SUPPORTED; }
CK_RV initToken(CK_SLOT_ID, CK_UTF8CHAR_PTR, CK_ULONG, CK_UTF8CHAR_PTR) { return CKR_FUNCTION_NOT_SUPPORTED; }
CK_RV initPIN(CK_SESSION_HANDLE, CK_UTF8CHAR_PTR, CK_ULONG) { return CKR_FUNCTION_NOT_SUPPORTED; }
CK_RV setPIN(CK_SESSION_HANDLE, CK_UTF8CHAR_PTR, CK_ULONG, CK_UTF8CHAR_PTR, CK_ULONG) { return CKR_FUNCTION_NOT_SUPPORTED; }

} // namespace qv
