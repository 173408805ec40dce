// LZO1X images of the card's private area, for provisioning and inspecting it.
#ifndef QV_CARDLIB_TOOL_CARD_LZO_H
#define QV_CARDLIB_TOOL_CARD_LZO_H

#include <cstddef>
#include <cstdint>
#include <span>

#include "common/secure.h"

namespace qv::card {

// Compresses in with LZO1X-1 into out. False when LZO fails.
bool lzoCompress(std::span<const std::uint8_t> in, SecureBytes &out);
// Decompresses in into out (lzo1x_decompress_safe), refusing output longer
// than maxOut. False for corrupt or overlong images.
bool lzoDecompress(std::span<const std::uint8_t> in, std::size_t maxOut, SecureBytes &out);

} // namespace qv::card

#endif
