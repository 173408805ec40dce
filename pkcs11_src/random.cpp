// Random numbers from the cryptographic library's generator, which also
// serves key generation and padding: a seed given here is mixed into its
// pool, never replaces it.
#include <algorithm>

#include "common/openssl.h"
#include "pkcs11_src/key_mng.h"
#include "pkcs11_src/session.h"

namespace qv {
namespace {

// RAND_seed and RAND_bytes count in int; longer requests go in pieces.
constexpr CK_ULONG kPiece = 1UL << 30;

int pieceAt(CK_ULONG done, CK_ULONG total) noexcept {
    return static_cast<int>(std::min(total - done, kPiece));
}

} // namespace

CK_RV seedRandom(CK_SESSION_HANDLE hSession, CK_BYTE_PTR pSeed, CK_ULONG ulSeedLen) {
    SessionRecord *session = nullptr;
    CK_RV rv = findSession(hSession, session);
    if (rv != CKR_OK) return rv;
    if (pSeed == nullptr && ulSeedLen != 0) return CKR_ARGUMENTS_BAD;
    for (CK_ULONG done = 0; done < ulSeedLen;) {
        const int n = pieceAt(done, ulSeedLen);
        RAND_seed(pSeed + done, n);
        done += static_cast<CK_ULONG>(n);
    }
    return CKR_OK;
}

CK_RV generateRandom(CK_SESSION_HANDLE hSession, CK_BYTE_PTR pRandomData, CK_ULONG ulRandomLen) {
    SessionRecord *session = nullptr;
    CK_RV rv = findSession(hSession, session);
    if (rv != CKR_OK) return rv;
    if (pRandomData == nullptr && ulRandomLen != 0) return CKR_ARGUMENTS_BAD;
    for (CK_ULONG done = 0; done < ulRandomLen;) {
        const int n = pieceAt(done, ulRandomLen);
        if (RAND_bytes(pRandomData + done, n) != 1) return CKR_FUNCTION_FAILED;
        done += static_cast<CK_ULONG>(n);
    }
    return CKR_OK;
}

} // namespace qv
