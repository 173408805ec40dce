// IDEA against published and cross-checked vectors, decryption subkeys by
// round trip, and masked IDEA as IDEA with the fixed mask.
#include <gtest/gtest.h>

#include <random>

#include "common/idea.h"
#include "harness.h"

using qvtest::Bytes;
using qvtest::fromHex;
using qvtest::toHex;

namespace {

struct Vector {
    const char *name;
    const char *key;
    const char *plain;
    const char *cipher;
};

// The first two are published; the others were cross-checked against an
// independent implementation and cover the zero word (65536) in keys and
// data.
constexpr Vector VECTORS[] = {
    {"key 0001..0008", "0001 0002 0003 0004 0005 0006 0007 0008", "0000 0001 0002 0003",
     "11FB ED2B 0198 6DE5"},
    {"single top key bit", "8000 0000 0000 0000 0000 0000 0000 0000", "0000 0000 0000 0000",
     "B1F5 F7F8 7901 370F"},
    {"zero key, zero block", "0000 0000 0000 0000 0000 0000 0000 0000", "0000 0000 0000 0000",
     "0001 0001 0000 0000"},
    {"zero key", "0000 0000 0000 0000 0000 0000 0000 0000", "8000 0000 0000 0000",
     "8001 0001 8000 8000"},
    {"all ones", "FFFF FFFF FFFF FFFF FFFF FFFF FFFF FFFF", "FFFF FFFF FFFF FFFF",
     "CD1A B2C1 2110 41FB"},
    {"mixed", "0011 2233 4455 6677 8899 AABB CCDD EEFF", "0123 4567 89AB CDEF",
     "1345 7C76 2203 6A5C"},
};

struct Schedules {
    qv::idea::KeySchedule enc, dec;
    explicit Schedules(const Bytes &key) {
        qv::idea::expandEncryptKey(key.data(), enc);
        qv::idea::invertKey(enc, dec);
    }
};

TEST(Idea, KnownAnswersBothWays) {
    for (const auto &v : VECTORS) {
        SCOPED_TRACE(v.name);
        Schedules ks(fromHex(v.key));
        const Bytes plain = fromHex(v.plain), cipher = fromHex(v.cipher);
        Bytes out(8);
        qv::idea::cryptBlock(ks.enc, plain.data(), out.data());
        EXPECT_EQ(toHex(out), toHex(cipher));
        qv::idea::cryptBlock(ks.dec, cipher.data(), out.data());
        EXPECT_EQ(toHex(out), toHex(plain));
    }
}

TEST(Idea, PublishedSubkeys) {
    // Key 0001..0008: the first group is the key itself, the second the key
    // rotated left by 25 bits.
    Schedules ks(fromHex("0001 0002 0003 0004 0005 0006 0007 0008"));
    const std::uint16_t expected[16] = {0x0001, 0x0002, 0x0003, 0x0004, 0x0005, 0x0006,
                                        0x0007, 0x0008, 0x0400, 0x0600, 0x0800, 0x0A00,
                                        0x0C00, 0x0E00, 0x1000, 0x0200};
    for (int i = 0; i < 16; ++i)
        EXPECT_EQ(ks.enc.subkeys[i], expected[i]) << "subkey " << i;
}

TEST(Idea, RandomKeysRoundTripInPlace) {
    std::mt19937 rng(1234);
    for (int n = 0; n < 200; ++n) {
        Bytes key(16), block(8);
        for (auto &b : key)
            b = static_cast<std::uint8_t>(rng());
        for (auto &b : block)
            b = static_cast<std::uint8_t>(rng());
        // Force zero words into some keys: they are 65536 in the
        // multiplications and their own inverse.
        if (n % 4 == 0) key[2 * (n % 8)] = key[2 * (n % 8) + 1] = 0;
        SCOPED_TRACE("key " + toHex(key) + " block " + toHex(block));
        qv::idea::KeySchedule enc, dec;
        qv::idea::expandEncryptKey(key.data(), enc);
        dec = enc;
        qv::idea::invertKey(dec, dec); // inverting a schedule into itself
        Bytes work = block;
        qv::idea::cryptBlock(enc, work.data(), work.data());
        EXPECT_NE(work, block);
        qv::idea::cryptBlock(dec, work.data(), work.data());
        EXPECT_EQ(work, block);
    }
}

TEST(Idea, MaskedIsIdeaXorMask) {
    Schedules ks(fromHex("0011 2233 4455 6677 8899 AABB CCDD EEFF"));
    const std::uint8_t *mask = qv::idea::mask();
    EXPECT_NE(toHex(Bytes(mask, mask + 8)), "0000000000000000");
    const Bytes plain = fromHex("0123 4567 89AB CDEF");

    Bytes expected(8), masked(8), back(8);
    qv::idea::cryptBlock(ks.enc, plain.data(), expected.data());
    for (int i = 0; i < 8; ++i)
        expected[i] ^= mask[i];
    qv::idea::maskedEncryptBlock(ks.enc, plain.data(), masked.data());
    EXPECT_EQ(toHex(masked), toHex(expected));

    qv::idea::maskedDecryptBlock(ks.dec, masked.data(), back.data());
    EXPECT_EQ(toHex(back), toHex(plain));
    // In place as well.
    qv::idea::maskedDecryptBlock(ks.dec, masked.data(), masked.data());
    EXPECT_EQ(toHex(masked), toHex(plain));
}

} // namespace
