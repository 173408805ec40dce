// PKCS#1 v1.5 block formatting and type-2 parsing, and the DigestInfo
// prefixes.
#include <gtest/gtest.h>

#include <set>
#include <string>

#include "common/pkcs1.h"
#include "harness.h"

using qvtest::Bytes;
using qvtest::fromHex;
using qvtest::toHex;

namespace {

// Fills n bytes with first, first+1, and so on, wrapping modulo 256 through the cast. For example,
// sequence(3) is 01 02 03. sequence(n, 0) starts with a zero byte, so in the type-2 test the first
// data byte right after the separator is itself zero.
Bytes sequence(std::size_t n, std::uint8_t first = 1) {
    Bytes b(n);
    for (std::size_t i = 0; i < n; ++i)
        b[i] = static_cast<std::uint8_t>(first + i);
    return b;
}

// With 128-byte blocks and 35 data bytes the padding is 128 - 3 - 35 = 90 bytes: zeros for type 0
// and FF for type 1. The 0xAA prefill shows that every byte of the block is rewritten.
TEST(Pkcs1Format, PrivateKeyBlockTypes) {
    const Bytes data = sequence(35);
    for (int type : {0, 1}) {
        SCOPED_TRACE("block type " + std::to_string(type));
        Bytes block(128, 0xAA);
        ASSERT_TRUE(qv::formatPkcs1Block(1, data, block, type));
        // 00, type, 90 bytes of padding, 00, the data.
        Bytes expected{0x00, static_cast<std::uint8_t>(type)};
        expected.insert(expected.end(), 90, type == 1 ? 0xFF : 0x00);
        expected.push_back(0x00);
        expected.insert(expected.end(), data.begin(), data.end());
        EXPECT_EQ(toHex(block), toHex(expected));
    }
}

// The overhead is 11 bytes (00, type, at least 8 padding bytes, 00), so a 128-byte block holds at
// most 117 data bytes, and 11 is the smallest block that holds none. Mode 1 accepts only types 0
// and 1, and mode 0 only type 2.
TEST(Pkcs1Format, RefusalsWriteNothing) {
    struct Case {
        const char *name;
        int mode;
        int type;
        std::size_t dataLength;
        std::size_t k;
        bool ok;
    };
    const Case cases[] = {
        {"117 bytes into 128", 1, 1, 117, 128, true},
        {"118 bytes into 128", 1, 1, 118, 128, false},
        {"type 2, 117 bytes", 0, 2, 117, 128, true},
        {"type 2, 118 bytes", 0, 2, 118, 128, false},
        {"empty data, smallest block", 1, 1, 0, 11, true},
        {"block shorter than the overhead", 1, 1, 0, 10, false},
        {"empty block", 1, 0, 0, 0, false},
        {"mode 1 with type 2", 1, 2, 20, 128, false},
        {"mode 0 with type 1", 0, 1, 20, 128, false},
        {"mode 0 with type 0", 0, 0, 20, 128, false},
        {"unknown mode", 2, 1, 20, 128, false},
        {"unknown type", 1, 3, 20, 128, false},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        const Bytes data = sequence(c.dataLength);
        Bytes block(c.k, 0xAA);
        EXPECT_EQ(qv::formatPkcs1Block(c.mode, data, block, c.type), c.ok);
        if (!c.ok) {
            // A refused call must leave the whole 0xAA prefill in place.
            EXPECT_EQ(block, Bytes(c.k, 0xAA));
        } else {
            // The framing of an accepted block: for k = 11 and no data the separator is the last
            // byte, at index 11 - 0 - 1 = 10.
            EXPECT_EQ(block[0], 0x00);
            EXPECT_EQ(block[1], c.type);
            EXPECT_EQ(block[c.k - c.dataLength - 1], 0x00);
            EXPECT_TRUE(std::equal(data.begin(), data.end(), block.end() - c.dataLength));
        }
    }
}

TEST(Pkcs1Format, TypeTwoPaddingIsRandomNonZeroAndParsesBack) {
    // With no data the padding is 125 bytes: a zero byte would turn up in
    // almost every block if zeros were not replaced.
    std::set<Bytes> seen;
    // The four runs with n = 0 format identical input, so only padding that differs between calls
    // can make the set reach 7.
    for (std::size_t n : {0, 0, 0, 0, 16, 64, 117}) {
        SCOPED_TRACE("data length " + std::to_string(n));
        const Bytes data = sequence(n, 0);
        Bytes block(128);
        ASSERT_TRUE(qv::formatPkcs1Block(0, data, block, 2));
        EXPECT_EQ(block[0], 0x00);
        EXPECT_EQ(block[1], 0x02);
        // The padding fills indices 2 to 124 - n. For n = 117 that is exactly the 8-byte minimum.
        for (std::size_t i = 2; i < 125 - n; ++i)
            ASSERT_NE(block[i], 0) << "padding byte " << i;
        seen.insert(block);

        std::size_t offset = 0, length = 0;
        ASSERT_TRUE(qv::parsePkcs1Block(block, 128, offset, length));
        // The data starts right after the separator, at 128 - n, even when its first byte is zero.
        EXPECT_EQ(offset, 128 - n);
        EXPECT_EQ(length, n);
    }
    EXPECT_EQ(seen.size(), 7u); // no two paddings alike
}

// The padding must be at least 8 bytes. The separator is the first zero after it, so zeros inside
// the data are kept as data. The block length must equal k exactly, and k below 11 can hold no
// block.
TEST(Pkcs1Parse, AcceptsAndRefuses) {
    // k = 16 keeps the blocks readable: 00 02, padding, 00, data.
    struct Case {
        const char *name;
        const char *block;
        std::size_t k;
        bool ok;
        std::size_t offset;
        std::size_t length;
    };
    const Case cases[] = {
        {"8 padding bytes", "0002 0101010101010101 00 AABBCCDDEE", 16, true, 11, 5},
        {"more padding", "0002 FFFFFFFFFFFFFFFFFFFF 00 AABBCC", 16, true, 13, 3},
        {"separator last: empty data", "0002 0102030405060708090A0B0C0D 00", 16, true, 16, 0},
        {"data holding zeros", "0002 0101010101010101 00 0000AA0000", 16, true, 11, 5},
        {"7 padding bytes", "0002 01010101010101 00 AABBCCDDEEFF", 16, false, 0, 0},
        {"no padding", "0002 00 AABBCCDDEEFF0011223344556677", 16, false, 0, 0},
        {"no separator", "0002 0101010101010101010101010101", 16, false, 0, 0},
        {"first byte not zero", "0102 0101010101010101 00 AABBCCDDEE", 16, false, 0, 0},
        {"block type 1", "0001 FFFFFFFFFFFFFFFF 00 AABBCCDDEE", 16, false, 0, 0},
        {"block shorter than k", "0002 0101010101010101 00 AABBCCDD", 16, false, 0, 0},
        {"block longer than k", "0002 0101010101010101 00 AABBCCDDEEFF", 16, false, 0, 0},
        {"too short for any block", "0002 01010101010101 00", 10, false, 0, 0},
        {"two bytes", "0002", 2, false, 0, 0},
        {"one byte", "00", 1, false, 0, 0},
        {"empty", "", 0, false, 0, 0},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        // An exact-size copy, so that any read past the end shows under the
        // address sanitizer.
        const Bytes block = fromHex(c.block);
        // The 999 sentinels show that a refused parse writes neither output.
        std::size_t offset = 999, length = 999;
        EXPECT_EQ(qv::parsePkcs1Block(block, c.k, offset, length), c.ok);
        EXPECT_EQ(offset, c.ok ? c.offset : 999);
        EXPECT_EQ(length, c.ok ? c.length : 999);
    }
}

TEST(Pkcs1, DigestInfoPrefixes) {
    struct Case {
        qv::DigestKind kind;
        const char *prefix;
        std::size_t digestLength;
    };
    const Case cases[] = {
        {qv::DigestKind::Md2, "3020300C06082A864886F70D020205000410", 16},
        {qv::DigestKind::Md5, "3020300C06082A864886F70D020505000410", 16},
        {qv::DigestKind::Sha1, "3021300906052B0E03021A05000414", 20},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.prefix);
        // The prefix and the expected bytes are compared as hex, so a mismatch prints both. The
        // digest length per kind is checked next to its prefix.
        const auto prefix = qv::digestInfoPrefix(c.kind);
        EXPECT_EQ(toHex(Bytes(prefix.begin(), prefix.end())), toHex(fromHex(c.prefix)));
        EXPECT_EQ(qv::digestLength(c.kind), c.digestLength);
    }
}

} // namespace
