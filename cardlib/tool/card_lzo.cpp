/*
 * Wraps LZO1X-1 compression and bounded decompression over SecureBytes buffers; both call lzo_init
 * once per process first, and both leave out empty whenever they fail.
 */
#include "cardlib/tool/card_lzo.h"

#include <lzo/lzo1x.h>

namespace qv::card {

namespace {

bool lzoReady() {
    static const bool ready = lzo_init() == LZO_E_OK;
    return ready;
}

} // namespace

bool lzoCompress(std::span<const std::uint8_t> in, SecureBytes &out) {
    out.clear();
    if (!lzoReady()) return false;
    SecureBytes work(LZO1X_1_MEM_COMPRESS);
    // The LZO worst-case bound for input that does not compress: 1600 bytes get 1600 + 100 + 67 =
    // 1767 bytes of room.
    out.resize(in.size() + in.size() / 16 + 64 + 3);
    lzo_uint outLength = out.size();
    if (lzo1x_1_compress(in.data(), in.size(), out.data(), &outLength, work.data()) != LZO_E_OK ||
        outLength > out.size()) {
        out.clear();
        return false;
    }
    out.resize(outLength);
    return true;
}

bool lzoDecompress(std::span<const std::uint8_t> in, std::size_t maxOut, SecureBytes &out) {
    out.clear();
    if (!lzoReady()) return false;
    out.resize(maxOut);
    lzo_uint outLength = maxOut;
    // The safe decompressor stops at outLength bytes instead of overrunning, and needs no work
    // memory.
    const int rc = lzo1x_decompress_safe(in.data(), in.size(), out.data(), &outLength, nullptr);
    if (rc != LZO_E_OK || outLength > maxOut) {
        out.clear();
        return false;
    }
    out.resize(outLength);
    return true;
}

} // namespace qv::card
