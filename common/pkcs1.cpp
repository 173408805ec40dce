/*
 * Builds PKCS#1 v1.5 blocks of types 0, 1 and 2, parses type-2 blocks in place, and keeps a table
 * tying each digest kind to its DER DigestInfo prefix and digest length. A compile-time check
 * makes any prefix that disagrees with its row fail the build. Formatting checks mode, type and
 * room before writing anything, fills the padding, then writes the header, separator and data.
 */
#include "common/pkcs1.h"

#include <climits>
#include <cstring>

#include "common/bytes.h"
#include "common/openssl.h"
#include "common/secure.h"

namespace qv {

namespace {

// Two leading bytes, at least eight padding bytes, the separator.
constexpr std::size_t OVERHEAD = 11;
// Formatting meets this minimum through its room check: data of at most k - 11 bytes leaves k - 3
// - data.size() of at least 8 padding bytes.
constexpr std::size_t MIN_PADDING = 8;

constexpr std::uint8_t MD2_PREFIX[] = {0x30, 0x20, 0x30, 0x0C, 0x06, 0x08, 0x2A, 0x86, 0x48,
                                       0x86, 0xF7, 0x0D, 0x02, 0x02, 0x05, 0x00, 0x04, 0x10};
constexpr std::uint8_t MD5_PREFIX[] = {0x30, 0x20, 0x30, 0x0C, 0x06, 0x08, 0x2A, 0x86, 0x48,
                                       0x86, 0xF7, 0x0D, 0x02, 0x05, 0x05, 0x00, 0x04, 0x10};
constexpr std::uint8_t SHA1_PREFIX[] = {0x30, 0x21, 0x30, 0x09, 0x06, 0x05, 0x2B, 0x0E,
                                        0x03, 0x02, 0x1A, 0x05, 0x00, 0x04, 0x14};

struct DigestInfoRow {
    DigestKind kind;
    std::span<const std::uint8_t> prefix;
    std::size_t digestLength;
};

constexpr DigestInfoRow DIGEST_INFO[] = {
    {DigestKind::Md2, MD2_PREFIX, 16},
    {DigestKind::Md5, MD5_PREFIX, 16},
    {DigestKind::Sha1, SHA1_PREFIX, 20},
};

// Each prefix is a DER SEQUENCE whose length covers the rest of the
// prefix and the digest, and ends in the OCTET STRING header of the digest.
constexpr bool prefixesConsistent() {
    for (const auto &row : DIGEST_INFO) {
        const auto &p = row.prefix;
        // The second byte plus the two header bytes must equal the whole encoding: a 15-byte
        // prefix before a 20-byte digest needs 33 there.
        if (p[0] != 0x30 || p[1] + 2u != p.size() + row.digestLength) return false;
        if (p[p.size() - 2] != 0x04 || p[p.size() - 1] != row.digestLength) return false;
    }
    return true;
}
static_assert(prefixesConsistent());

const DigestInfoRow *findRow(DigestKind kind) noexcept {
    for (const auto &row : DIGEST_INFO)
        if (row.kind == kind) return &row;
    return nullptr;
}

// Fills out with random non-zero bytes. Returns false when the random
// generator fails.
bool randomNonZero(std::span<std::uint8_t> out) noexcept {
    // RAND_bytes takes an int length, so longer requests are refused before the cast.
    if (out.size() > static_cast<std::size_t>(INT_MAX)) return false;
    if (RAND_bytes(out.data(), static_cast<int>(out.size())) != 1) return false;
    std::uint8_t spare[32];
    // Starting used at the end forces a refill at the first zero byte met; a zero is replaced by
    // spare bytes until a non-zero one comes.
    std::size_t used = sizeof spare;
    bool ok = true;
    for (auto &b : out) {
        while (b == 0) {
            if (used == sizeof spare) {
                if (RAND_bytes(spare, static_cast<int>(sizeof spare)) != 1) {
                    ok = false;
                    break;
                }
                used = 0;
            }
            b = spare[used++];
        }
        if (!ok) break;
    }
    // The unused spare bytes are random too, so they are wiped on every path.
    wipe(spare, sizeof spare);
    return ok;
}

} // namespace

std::span<const std::uint8_t> digestInfoPrefix(DigestKind kind) noexcept {
    const DigestInfoRow *row = findRow(kind);
    return row != nullptr ? row->prefix : std::span<const std::uint8_t>{};
}

std::size_t digestLength(DigestKind kind) noexcept {
    const DigestInfoRow *row = findRow(kind);
    return row != nullptr ? row->digestLength : 0;
}

bool formatPkcs1Block(int mode, std::span<const std::uint8_t> data, std::span<std::uint8_t> block,
                      int blockType) noexcept {
    const bool typeFits =
        (mode == 1 && (blockType == 0 || blockType == 1)) || (mode == 0 && blockType == 2);
    const std::size_t k = block.size();
    // k < OVERHEAD is tested first so that k - OVERHEAD cannot wrap; with k = 128 up to 117 data
    // bytes fit.
    if (!typeFits || k < OVERHEAD || data.size() > k - OVERHEAD) return false;

    const std::size_t padLength = k - 3 - data.size();
    const auto padding = block.subspan(2, padLength);
    if (blockType == 2) {
        if (!randomNonZero(padding)) {
            // Part of the padding may already hold random bytes; it is zeroed, and the header is
            // never written.
            wipe(padding.data(), padding.size());
            return false;
        }
    } else {
        std::memset(padding.data(), blockType == 1 ? 0xFF : 0x00, padding.size());
    }
    block[0] = 0x00;
    block[1] = static_cast<std::uint8_t>(blockType);
    ByteWriter tail(block.subspan(2 + padLength));
    return tail.u8(0x00) && tail.bytes(data);
}

bool parsePkcs1Block(std::span<const std::uint8_t> block, std::size_t k, std::size_t &dataOffset,
                     std::size_t &dataLength) noexcept {
    if (block.size() != k || k < OVERHEAD) return false;
    if (block[0] != 0x00 || block[1] != 0x02) return false;
    std::size_t separator = 2;
    while (separator < k && block[separator] != 0x00)
        ++separator;
    // separator == k means no zero byte was found; separator - 2 counts the padding bytes, so a
    // zero at index 9 leaves 7 and is refused. A separator in the last byte gives a data length of
    // 0.
    if (separator == k || separator - 2 < MIN_PADDING) return false;
    dataOffset = separator + 1;
    dataLength = k - dataOffset;
    return true;
}

} // namespace qv
