// Test-side reading and writing of card area images: a concatenation of
// entries, each a count byte and then per attribute a 4-byte type, a 4-byte
// length (both little-endian) and the value.
#ifndef QV_TESTS_AREA_IMAGE_H
#define QV_TESTS_AREA_IMAGE_H

#include <cstdint>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "pkcs11_src/cryptoki.h"

namespace areaimage {

using Bytes = std::vector<std::uint8_t>;
using Attrs = std::vector<std::pair<CK_ULONG, Bytes>>;

inline void putLe32(Bytes &out, std::uint64_t v) {
    for (int i = 0; i < 4; ++i)
        out.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
}

inline std::uint32_t le32(const std::uint8_t *p) {
    return static_cast<std::uint32_t>(p[0] | p[1] << 8 | p[2] << 16) |
           static_cast<std::uint32_t>(p[3]) << 24;
}

// The entry of an attribute list (empty for no attributes); nothing when the
// list has no entry form.
inline std::optional<Bytes> entryOf(const Attrs &attrs) {
    if (attrs.empty()) return Bytes{};
    if (attrs.size() > 255) return std::nullopt;
    Bytes out{static_cast<std::uint8_t>(attrs.size())};
    for (const auto &[type, value] : attrs) {
        if (type > 0xFFFFFFFFUL) return std::nullopt;
        putLe32(out, type);
        putLe32(out, value.size());
        out.insert(out.end(), value.begin(), value.end());
    }
    return out;
}

// Splits an image into the attribute lists of its entries; false when it is
// not a sequence of well-formed entries.
inline bool parseImage(std::span<const std::uint8_t> image, std::vector<Attrs> &entries) {
    std::size_t pos = 0;
    while (pos < image.size()) {
        Attrs entry;
        const unsigned count = image[pos++];
        if (count == 0) return false;
        for (unsigned i = 0; i < count; ++i) {
            if (image.size() - pos < 8) return false;
            const std::uint32_t type = le32(&image[pos]), length = le32(&image[pos + 4]);
            pos += 8;
            if (image.size() - pos < length) return false;
            entry.emplace_back(type, Bytes(image.begin() + pos, image.begin() + pos + length));
            pos += length;
        }
        entries.push_back(std::move(entry));
    }
    return true;
}

} // namespace areaimage

#endif
