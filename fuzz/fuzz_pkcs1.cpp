// Feeds arbitrary bytes to the PKCS#1 block parser and formatter and checks
// what each promises: the parser accepts only well-formed type-2 blocks and
// points inside them; the formatter writes a well-formed block of exactly k
// bytes or, refusing, nothing at all.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "common/pkcs1.h"

namespace {

void require(bool condition) {
    if (!condition) std::abort();
}

void checkParse(std::span<const std::uint8_t> block, std::size_t k) {
    std::size_t offset = 0, length = 0;
    if (!qv::parsePkcs1Block(block, k, offset, length)) return;
    require(block.size() == k && k >= 11);
    require(block[0] == 0x00 && block[1] == 0x02);
    require(offset >= 11 && offset <= k && offset + length == k);
    require(block[offset - 1] == 0x00);
    for (std::size_t i = 2; i + 1 < offset; ++i)
        require(block[i] != 0x00);
}

void checkFormat(int mode, int type, std::size_t k, std::span<const std::uint8_t> data) {
    std::vector<std::uint8_t> block(k, 0xA5);
    if (!qv::formatPkcs1Block(mode, data, block, type)) {
        for (auto b : block)
            require(b == 0xA5);
        return;
    }
    require((mode == 1 && (type == 0 || type == 1)) || (mode == 0 && type == 2));
    require(data.size() + 11 <= k);
    const std::size_t sep = k - data.size() - 1;
    require(block[0] == 0x00 && block[1] == type && block[sep] == 0x00);
    require(data.empty() || std::memcmp(block.data() + sep + 1, data.data(), data.size()) == 0);
    for (std::size_t i = 2; i < sep; ++i)
        require(type == 2 ? block[i] != 0x00 : block[i] == (type == 1 ? 0xFF : 0x00));
    if (type == 2) {
        std::size_t offset = 0, length = 0;
        require(qv::parsePkcs1Block(block, k, offset, length));
        require(offset == sep + 1 && length == data.size());
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *bytes, std::size_t size) {
    if (size < 2) return 0;
    // Byte 0: how the rest is used; byte 1: a length. The rest is the block
    // to parse, or the data to format, in an exact-size copy so that any
    // read past its end is caught.
    const std::uint8_t control = bytes[0];
    const std::size_t lengthByte = bytes[1];
    const std::vector<std::uint8_t> rest(bytes + 2, bytes + size);

    // Parse with the true length, and with a k that may disagree with it.
    checkParse(rest, rest.size());
    checkParse(rest, lengthByte);

    // Format into a block of k bytes; mode and type from the control byte
    // (including values no caller may pass).
    const int mode = (control & 0x03) == 3 ? -1 : control & 0x03;
    const int type = (control >> 2) & 0x03;
    const std::size_t k = lengthByte + ((control & 0x10) ? 256 : 0);
    checkFormat(mode, type, k, rest);
    return 0;
}
