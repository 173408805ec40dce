// Fixed-size RSA key blocks (keys of at most 1024 bits): big-endian numbers
// right-aligned in zero-filled fields, and their conversion to and from the
// cryptographic library's RSA keys.
#ifndef QV_COMMON_RSA_BLOCKS_H
#define QV_COMMON_RSA_BLOCKS_H

#include <array>
#include <cstdint>
#include <memory>
#include <span>

#include "common/openssl.h"

namespace qv {

inline constexpr std::size_t RSA_MAX_MODULUS_BYTES = 128;
inline constexpr std::size_t RSA_MAX_PRIME_BYTES = 64;

struct RsaPublicKeyBlock {
    std::uint32_t bits = 0;
    std::uint8_t modulus[128]{};
    std::uint8_t publicExponent[128]{};
};

struct RsaPrivateKeyBlock {
    std::uint32_t flags = 0;
    std::uint32_t bits = 0;
    std::uint8_t modulus[128]{};
    std::uint8_t publicExponent[128]{};
    std::uint8_t privateExponent[128]{};
    std::uint8_t prime1[64]{};
    std::uint8_t prime2[64]{};
    std::uint8_t exponent1[64]{};
    std::uint8_t exponent2[64]{};
    std::uint8_t coefficient[64]{};
};

struct RsaDeleter {
    void operator()(RSA *rsa) const noexcept { RSA_free(rsa); }
};
using RsaKey = std::unique_ptr<RSA, RsaDeleter>;

// The value without its leading zero bytes.
std::span<const std::uint8_t> stripLeadingZeros(std::span<const std::uint8_t> value) noexcept;

// Fills a public block from the modulus and public exponent. bits = 8 times
// the modulus's significant bytes. Returns false, leaving the block as it
// was, when a value does not fit its field (or the modulus is zero).
bool fillPublicBlock(std::span<const std::uint8_t> modulus,
                     std::span<const std::uint8_t> publicExponent,
                     RsaPublicKeyBlock &block) noexcept;

// The eight private components in this order: modulus, public exponent,
// private exponent, prime 1, prime 2, exponent 1, exponent 2, coefficient.
using RsaPrivateComponents = std::array<std::span<const std::uint8_t>, 8>;
bool fillPrivateBlock(const RsaPrivateComponents &components, RsaPrivateKeyBlock &block) noexcept;

// The library key of a block (nullptr on failure). A zero modulus or
// exponent fails. A private block whose five CRT fields are all zero makes a
// key from n, e and d alone; one with only some of them fails.
RsaKey rsaFromPublicBlock(const RsaPublicKeyBlock &block);
RsaKey rsaFromPrivateBlock(const RsaPrivateKeyBlock &block);

// Writes a library key into both blocks. Returns false, changing neither,
// when the key is larger than the blocks allow or has no private exponent.
bool blocksFromRsa(const RSA *rsa, RsaPublicKeyBlock &pub, RsaPrivateKeyBlock &priv) noexcept;

} // namespace qv

#endif
