// Library lifecycle: what C_Initialize brings up, what C_Finalize tears down,
// the CK_INFO description and the host's initialisation arguments.
#ifndef QV_PKCS11_LIBRARY_H
#define QV_PKCS11_LIBRARY_H

#include <cstddef>
#include <string_view>

#include "pkcs11_src/cryptoki.h"

namespace qv {

CK_RV initializeLibrary(CK_VOID_PTR pInitArgs);
CK_RV finalizeLibrary(CK_VOID_PTR pReserved);
CK_RV getLibraryInfo(CK_INFO_PTR pInfo);

// CKR_OK while the library is initialised, CKR_GENERAL_ERROR otherwise.
CK_RV checkInitialized();

// The maker named in the library, slot and token descriptions.
inline constexpr std::string_view kManufacturerId = "Tovix In Security";

// Fills a fixed-width text field: the text, then blanks to the field's end,
// no terminating NUL. A text longer than the field is cut.
template <std::size_t N> void fillBlankPadded(CK_UTF8CHAR (&field)[N], std::string_view text) {
    for (std::size_t i = 0; i < N; ++i)
        field[i] = i < text.size() ? static_cast<CK_UTF8CHAR>(text[i]) : CK_UTF8CHAR{' '};
}

} // namespace qv

#endif
