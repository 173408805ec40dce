// Placeholder bodies until this area is built.
#include "pkcs11_src/digest11.h"

namespace qv {
CK_RV digestInit(CK_SESSION_HANDLE, CK_MECHANISM_PTR) { return CKR_FUNCTION_NOT_SUPPORTED; }
CK_RV digest(CK_SESSION_HANDLE, CK_BYTE_PTR, CK_ULONG, CK_BYTE_PTR, CK_ULONG_PTR) { return CKR_FUNCTION_NOT_SUPPORTED; }
CK_RV digestUpdate(CK_SESSION_HANDLE, CK_BYTE_PTR, CK_ULONG) { return CKR_FUNCTION_NOT_SUPPORTED; }
CK_RV digestKey(CK_SESSION_HANDLE, CK_OBJECT_HANDLE) { return CKR_FUNCTION_NOT_SUPPORTED; }
CK_RV digestFinal(CK_SESSION_HANDLE, CK_BYTE_PTR, CK_ULONG_PTR) { return CKR_FUNCTION_NOT_SUPPORTED; }
CK_RV endDigest(SessionRecord &) { return CKR_OK; }
CK_RV saveDigestState(const OperationSlot &, std::vector<std::uint8_t> &) { return CKR_FUNCTION_NOT_SUPPORTED; }
CK_RV restoreDigestState(std::span<const std::uint8_t>, OperationSlot &) { return CKR_FUNCTION_NOT_SUPPORTED; }

} // namespace qv
