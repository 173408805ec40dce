// Token persistence: the in-memory images of the card's public and private
// data areas, and their transfer to the card.
#ifndef QV_PKCS11_TOKEN_AREAS_H
#define QV_PKCS11_TOKEN_AREAS_H

#include "pkcs11_src/cryptoki.h"

namespace qv {

// True when the public or private image holds changes the card has not got.
bool areaChangesPending();
// Writes pending changes to the card: the public image, then the compressed
// private image. CKR_HOST_MEMORY when a write fails; the data stay pending.
CK_RV flushPendingAreas();

} // namespace qv

#endif
