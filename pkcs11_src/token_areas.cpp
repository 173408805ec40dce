// Placeholder bodies until this area is built.
#include "pkcs11_src/token_areas.h"

namespace qv {
bool areaChangesPending() { return false; }
CK_RV flushPendingAreas() { return CKR_OK; }

} // namespace qv
