// LZO1X-1 compression of the card's private data area image.
#ifndef QV_COMMON_LZO_IMAGE_H
#define QV_COMMON_LZO_IMAGE_H

#include <cstddef>
#include <cstdint>
#include <span>

#include "common/secure.h"

namespace qv {

// Worst-case LZO1X-1 output size for n input bytes.
constexpr std::size_t lzoCompressBound(std::size_t n) { return n + n / 16 + 64 + 3; }

// Compresses in into out (resized to the compressed length, at most
// lzoCompressBound(in.size())). Returns false, leaving out as it was, when
// LZO cannot be initialised or compression fails.
bool compressImage(std::span<const std::uint8_t> in, SecureBytes &out);
// Decompresses in into out, refusing output longer than maxOut. Returns
// false, leaving out as it was, on any failure (corrupt or truncated input,
// bytes after the end of the image, output too long).
bool decompressImage(std::span<const std::uint8_t> in, std::size_t maxOut, SecureBytes &out);

} // namespace qv

#endif
