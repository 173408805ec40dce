#include "pkcs11_src/library.h"

#include "cardlib/icstore.h"
#include "pkcs11_src/mutex.h"
#include "pkcs11_src/objects.h"
#include "pkcs11_src/session.h"
#include "pkcs11_src/sign.h"
#include "pkcs11_src/slot_token.h"
#include "pkcs11_src/token_areas.h"

namespace qv {
namespace {

struct LibraryState {
    // Set as the last step of a successful initialisation, cleared as the
    // first step of finalisation. Read and written under the module lock.
    bool initialized = false;
};

LibraryState &library() {
    static LibraryState s;
    return s;
}

constexpr std::string_view kLibraryDescription = "Tovix PKCS#11 Library";

// The steps of a first initialisation, from the card library on.
CK_RV initializeFresh(CK_VOID_PTR pInitArgs) {
    if (QVIC_Initialize() != 0) return CKR_HOST_MEMORY;
    CK_RV rv = applyInitArgs(pInitArgs);
    if (rv != CKR_OK) return rv;
    if ((rv = initSlotTable()) != CKR_OK) return rv;
    if ((rv = initSessionTable()) != CKR_OK) return rv;
    if ((rv = initObjectStore()) != CKR_OK) return rv;
    library().initialized = true;
    return CKR_OK;
}

} // namespace

CK_RV initializeLibrary(CK_VOID_PTR pInitArgs) {
    if (library().initialized) {
        // Nothing pending: a repeated initialisation changes nothing.
        if (!areaChangesPending()) return CKR_OK;
        // Pending card data are written first; when that fails the library
        // stays as it is and the data stay pending.
        if (flushPendingAreas() != CKR_OK) return CKR_HOST_MEMORY;
        const CK_RV rv = finalizeLibrary(nullptr);
        if (rv != CKR_OK) return rv;
    }
    return initializeFresh(pInitArgs);
}

CK_RV finalizeLibrary(CK_VOID_PTR pReserved) {
    if (!library().initialized) return CKR_CRYPTOKI_NOT_INITIALIZED;
    if (pReserved != nullptr) return CKR_ARGUMENTS_BAD;
    library().initialized = false;
    CK_RV rv = finalizeSlotTable();
    if (rv != CKR_OK) return rv;
    if ((rv = freeAllSessions()) != CKR_OK) return rv;
    releaseSignContext();
    if ((rv = finalObjectStore()) != CKR_OK) return rv;
    releaseMutexFunctions();
    // Token data still pending go to the card before it is released; a
    // failed write does not keep the library from finalising.
    const bool flushed = !areaChangesPending() || flushPendingAreas() == CKR_OK;
    const bool released = QVIC_Finalize() == 0;
    if (!flushed) return CKR_HOST_MEMORY;
    if (!released) return CKR_FUNCTION_FAILED;
    return CKR_OK;
}

CK_RV getLibraryInfo(CK_INFO_PTR pInfo) {
    if (!library().initialized) return CKR_CRYPTOKI_NOT_INITIALIZED;
    if (pInfo == nullptr) return CKR_ARGUMENTS_BAD;
    pInfo->cryptokiVersion = {2, 0};
    fillBlankPadded(pInfo->manufacturerID, kManufacturerId);
    pInfo->flags = 0;
    fillBlankPadded(pInfo->libraryDescription, kLibraryDescription);
    pInfo->libraryVersion = {1, 0};
    return CKR_OK;
}

CK_RV checkInitialized() { return library().initialized ? CKR_OK : CKR_GENERAL_ERROR; }

} // namespace qv
