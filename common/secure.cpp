/*
 * Zeroes memory through OPENSSL_cleanse, skipping null pointers and zero lengths.
 */
#include "common/secure.h"

#include "common/openssl.h"

namespace qv {

void wipe(void *p, std::size_t n) noexcept {
    if (p != nullptr && n != 0) OPENSSL_cleanse(p, n);
}

} // namespace qv
