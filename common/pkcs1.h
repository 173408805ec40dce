// PKCS#1 v1.5 blocks: formatting for private- and public-key operations,
// parsing a type-2 block after a private-key operation, and the DER
// DigestInfo prefixes put in front of a hash.
#ifndef QV_COMMON_PKCS1_H
#define QV_COMMON_PKCS1_H

#include <cstddef>
#include <cstdint>
#include <span>

namespace qv {

enum class DigestKind { Md2, Md5, Sha1 };

// The DER prefix of the DigestInfo for that digest (18 bytes for MD2 and
// MD5, 15 for SHA-1).
std::span<const std::uint8_t> digestInfoPrefix(DigestKind kind) noexcept;
// Length of the digest itself (16 or 20).
std::size_t digestLength(DigestKind kind) noexcept;

// Formats data into block (block.size() is k). mode 1 (private-key
// operation) takes block type 0 or 1; mode 0 (public-key operation) takes
// type 2. Returns false, writing nothing, when data.size() + 11 > k or the
// type does not fit the mode. Type 0 pads with 0x00, type 1 with 0xFF, type 2
// with random non-zero bytes; should the random generator fail, the result
// is false and the padding area is left zeroed.
bool formatPkcs1Block(int mode, std::span<const std::uint8_t> data, std::span<std::uint8_t> block,
                      int blockType) noexcept;

// Checks a type-2 block of exactly k bytes (00 02, at least 8 non-zero
// padding bytes, a zero separator). On success sets the offset and length of
// the data within block and returns true.
bool parsePkcs1Block(std::span<const std::uint8_t> block, std::size_t k, std::size_t &dataOffset,
                     std::size_t &dataLength) noexcept;

} // namespace qv

#endif
