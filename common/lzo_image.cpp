#include "common/lzo_image.h"

#include <lzo/lzo1x.h>

#include <vector>

namespace qv {

namespace {

// LZO checks once that it was built for this platform's type sizes.
bool lzoReady() {
    static const bool ready = lzo_init() == LZO_E_OK;
    return ready;
}

// LZO reads nothing through the input pointer for an empty input, but it
// still wants a valid one.
const lzo_bytep inputPointer(std::span<const std::uint8_t> in) {
    static const std::uint8_t none = 0;
    return in.empty() ? &none : in.data();
}

} // namespace

bool compressImage(std::span<const std::uint8_t> in, SecureBytes &out) {
    if (!lzoReady()) return false;
    // The output buffer holds the worst case, so compression can never run
    // past it whatever the input. The work memory holds only positions in
    // the input, no input bytes.
    SecureBytes image(lzoCompressBound(in.size()));
    std::vector<std::uint64_t> work((LZO1X_1_MEM_COMPRESS + sizeof(std::uint64_t) - 1) /
                                    sizeof(std::uint64_t));
    lzo_uint length = image.size();
    if (lzo1x_1_compress(inputPointer(in), in.size(), image.data(), &length, work.data()) !=
            LZO_E_OK ||
        length > image.size())
        return false;
    image.resize(length);
    out.swap(image);
    return true;
}

bool decompressImage(std::span<const std::uint8_t> in, std::size_t maxOut, SecureBytes &out) {
    if (!lzoReady()) return false;
    // The safe decompressor stops at the end of the output buffer instead of
    // writing past it, and at the end of the input instead of reading past.
    SecureBytes image(maxOut == 0 ? 1 : maxOut);
    lzo_uint length = maxOut;
    if (lzo1x_decompress_safe(inputPointer(in), in.size(), image.data(), &length, nullptr) !=
            LZO_E_OK ||
        length > maxOut)
        return false;
    image.resize(length);
    out.swap(image);
    return true;
}

} // namespace qv
