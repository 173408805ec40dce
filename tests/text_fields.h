// Fixed-width text fields of the Cryptoki structures, as strings.
#ifndef QV_TESTS_TEXT_FIELDS_H
#define QV_TESTS_TEXT_FIELDS_H

#include <cstddef>
#include <string>

#include "pkcs11_src/cryptoki.h"

namespace qvtest {

// All n bytes of a field, NULs included.
inline std::string field(const CK_UTF8CHAR *text, std::size_t n) {
    return std::string(reinterpret_cast<const char *>(text), n);
}

// What a field of n bytes holding text looks like: blanks to the end.
inline std::string padded(const std::string &text, std::size_t n) {
    return text + std::string(n - text.size(), ' ');
}

} // namespace qvtest

#endif
