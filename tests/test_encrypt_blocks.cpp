// The block-cipher layer on its own: known answers, the CBC chain across
// calls, padding, streaming by parts (also in place) and refused keys.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "common/block_cipher.h"
#include "tests/harness.h"

using namespace qvtest;
using qv::cipher::Algorithm;
using qv::cipher::Block;
using qv::cipher::BlockCipher;
using qv::cipher::Direction;

namespace {

// Selects which BlockCipher setter keyCipher calls, so the table-driven tests can name a cipher as
// data.
enum class Kind { Des, TripleDes, Idea, MaskedIdea, Rc2 };

// Keys c with the chosen algorithm and returns that setter's result; bits reaches only setRc2, and
// the other kinds ignore it. The final return false is reached only for a value outside the enum.
bool keyCipher(BlockCipher &c, Kind kind, const Bytes &key, unsigned long bits = 0) {
    switch (kind) {
    case Kind::Des:
        return c.setDes(key);
    case Kind::TripleDes:
        return c.setTripleDes(key);
    case Kind::Idea:
        return c.setIdea(key);
    case Kind::MaskedIdea:
        return c.setMaskedIdea(key);
    case Kind::Rc2:
        return c.setRc2(key, bits);
    }
    return false;
}

// Copies the first b.size() bytes of the decoded hex into a Block, so the hex must decode to at
// least that many bytes; every call here passes 16 hex digits.
Block blockOf(const std::string &hex) {
    Block b{};
    const Bytes v = fromHex(hex);
    std::memcpy(b.data(), v.data(), b.size());
    return b;
}

// Builds test data in which byte i is seed + 7*i modulo 256, so seed 1 gives 01 08 0f 16 and so
// on; byte i does not depend on n, so pattern(16) is the front of pattern(24).
Bytes pattern(std::size_t n, std::uint8_t seed = 1) {
    Bytes v(n);
    for (std::size_t i = 0; i < n; ++i)
        v[i] = static_cast<std::uint8_t>(seed + 7 * i);
    return v;
}

// Runs ECB over the whole input into a fresh buffer of the same size; every input here is a whole
// number of blocks.
Bytes ecb(const BlockCipher &c, Direction d, const Bytes &in) {
    Bytes out(in.size());
    c.ecb(d, in, out.data());
    return out;
}

// iv is taken by value, so the caller's Block keeps its start value while cbc advances this copy.
Bytes cbc(const BlockCipher &c, Direction d, const Bytes &in, Block iv) {
    Bytes out(in.size());
    c.cbc(d, in, out.data(), iv);
    return out;
}

// One known-answer row of hex key, plaintext and ciphertext, with bits used only as RC2's
// effective key bits; spaces in the hex strings only group the digits.
struct EcbVector {
    const char *name;
    Kind kind;
    const char *key;
    unsigned long bits;
    const char *plain;
    const char *cipher;
};

// FIPS 81 (DES), SP 800-67 (three-key triple DES), RFC 2268 (RC2 with
// effective key bits), and the published IDEA example.
const EcbVector ECB_VECTORS[] = {
    {"DES FIPS 81", Kind::Des, "0123456789abcdef", 0,
     "4e6f772069732074 68652074696d6520 666f7220616c6c20",
     "3fa40e8a984d4815 6a271787ab8883f9 893d51ec4b563b53"},
    {"3DES SP 800-67", Kind::TripleDes, "0123456789abcdef 23456789abcdef01 456789abcdef0123", 0,
     "5468652071756663 6b2062726f776e20 666f78206a756d70",
     "a826fd8ce53b855f cce21c8112256fe6 68d5c05dd9b6b900"},
    {"RC2 63 bits", Kind::Rc2, "0000000000000000", 63, "0000000000000000", "ebb773f993278eff"},
    {"RC2 ff", Kind::Rc2, "ffffffffffffffff", 64, "ffffffffffffffff", "278b27e42e2f0d49"},
    {"RC2 30", Kind::Rc2, "3000000000000000", 64, "1000000000000001", "30649edf9be7d2c2"},
    {"RC2 1-byte key", Kind::Rc2, "88", 64, "0000000000000000", "61a8a244adacccf0"},
    {"RC2 7-byte key", Kind::Rc2, "88bca90e90875a", 64, "0000000000000000", "6ccf4308974c267f"},
    {"RC2 16-byte key 64 bits", Kind::Rc2, "88bca90e90875a7f0f79c384627bafb2", 64,
     "0000000000000000", "1a807d272bbe5db1"},
    {"RC2 16-byte key 128 bits", Kind::Rc2, "88bca90e90875a7f0f79c384627bafb2", 128,
     "0000000000000000", "2269552ab0f85ca6"},
    {"RC2 33-byte key 129 bits", Kind::Rc2,
     "88bca90e90875a7f0f79c384627bafb216f80a6f85920584c42fceb0be255daf1e", 129, "0000000000000000",
     "5b78d3a43dfff1f1"},
    {"IDEA", Kind::Idea, "0001000200030004 0005000600070008", 0, "0000000100020003",
     "11fbed2b01986de5"},
};

// For each vector, bulk ECB, per-block encryptBlock, ECB decryption and ECB with input and output
// in one buffer must all agree with the published ciphertext.
TEST(BlockCipher, KnownAnswersInBulkAndBlockByBlock) {
    for (const EcbVector &v : ECB_VECTORS) {
        SCOPED_TRACE(v.name);
        BlockCipher c;
        ASSERT_TRUE(keyCipher(c, v.kind, fromHex(v.key), v.bits));
        const Bytes plain = fromHex(v.plain), expected = fromHex(v.cipher);
        EXPECT_EQ(toHex(ecb(c, Direction::Encrypt, plain)), toHex(expected));
        Bytes one(plain.size());
        // Steps 8 bytes at a time, the block size; every vector's plaintext is a multiple of 8
        // bytes long.
        for (std::size_t i = 0; i < plain.size(); i += 8)
            c.encryptBlock(&plain[i], &one[i]);
        EXPECT_EQ(one, expected);
        EXPECT_EQ(ecb(c, Direction::Decrypt, expected), plain);
        // In place.
        Bytes inPlace = plain;
        // The same buffer is both input and output, so each block is overwritten by its own
        // ciphertext, and the result must still match.
        c.ecb(Direction::Encrypt, inPlace, inPlace.data());
        EXPECT_EQ(inPlace, expected);
    }
}

TEST(BlockCipher, DesCbcKnownAnswerAndChainAcrossCalls) {
    BlockCipher c;
    ASSERT_TRUE(c.setDes(fromHex("0123456789abcdef")));
    const Bytes plain = toBytes("Now is the time for all ");
    Block iv = blockOf("1234567890abcdef");
    const Bytes whole = cbc(c, Direction::Encrypt, plain, iv);
    EXPECT_EQ(toHex(whole), "e5c7cdde872bf27c43e934008c389c0f683788499a7c05f6");

    // Two calls continue the chain through the iv they share.
    Block chain = iv;
    Bytes split(plain.size());
    // chain is passed by reference, so after the first 8 bytes it holds the first ciphertext block
    // and the second call chains on from there.
    c.cbc(Direction::Encrypt, std::span(plain).first(8), split.data(), chain);
    c.cbc(Direction::Encrypt, std::span(plain).subspan(8), split.data() + 8, chain);
    EXPECT_EQ(split, whole);
    // After both calls chain holds the last ciphertext block, the final 8 bytes of whole, so a
    // further call would continue the same stream.
    EXPECT_EQ(toHex(Bytes(chain.begin(), chain.end())), "683788499a7c05f6");
    EXPECT_EQ(cbc(c, Direction::Decrypt, whole, iv), plain);
}

// A 16-byte key K1‖K2 must give the same ECB and CBC output as the 24-byte K1‖K2‖K1, while
// algorithm() still reports the two-key form.
TEST(BlockCipher, TwoKeyTripleDesIsThreeKeyWithK3EqualK1) {
    const Bytes k12 = fromHex("0123456789abcdef fedcba9876543210");
    Bytes k121 = k12;
    // Appends the first 8 key bytes again, building K1‖K2‖K1.
    k121.insert(k121.end(), k12.begin(), k12.begin() + 8);
    BlockCipher two, three;
    ASSERT_TRUE(two.setTripleDes(k12));
    ASSERT_TRUE(three.setTripleDes(k121));
    EXPECT_EQ(two.algorithm(), Algorithm::TripleDes2);
    EXPECT_EQ(three.algorithm(), Algorithm::TripleDes3);
    const Bytes plain = pattern(32);
    EXPECT_EQ(ecb(two, Direction::Encrypt, plain), ecb(three, Direction::Encrypt, plain));
    const Block iv = blockOf("0011223344556677");
    EXPECT_EQ(cbc(two, Direction::Encrypt, plain, iv), cbc(three, Direction::Encrypt, plain, iv));
}

// The masked cipher must equal plain IDEA with its 8 output bytes XORed with the bytes at
// qv::idea::mask(), and must decrypt its own output.
TEST(BlockCipher, MaskedIdeaIsIdeaXorMask) {
    const Bytes key = fromHex("0001000200030004 0005000600070008");
    BlockCipher idea, masked;
    ASSERT_TRUE(idea.setIdea(key));
    ASSERT_TRUE(masked.setMaskedIdea(key));
    const std::uint8_t *mask = qv::idea::mask();
    for (const char *hex : {"0000000100020003", "0123456789abcdef", "ffffffffffffffff"}) {
        SCOPED_TRACE(hex);
        const Bytes x = fromHex(hex);
        Bytes expected = ecb(idea, Direction::Encrypt, x);
        for (int i = 0; i < 8; ++i)
            expected[i] ^= mask[i];
        const Bytes y = ecb(masked, Direction::Encrypt, x);
        EXPECT_EQ(y, expected);
        EXPECT_EQ(ecb(masked, Direction::Decrypt, y), x);
    }
    // CBC over the masked cipher decrypts back.
    const Bytes plain = pattern(40);
    const Block iv = blockOf("a1b2c3d4e5f60718");
    const Bytes enc = cbc(masked, Direction::Encrypt, plain, iv);
    // The masked blocks feed the CBC chain, so the masked output must differ from plain IDEA's
    // while still decrypting back.
    EXPECT_NE(enc, cbc(idea, Direction::Encrypt, plain, iv));
    EXPECT_EQ(cbc(masked, Direction::Decrypt, enc, iv), plain);
}

// CBC with padding, checked against the openssl command.
struct PadCase {
    const char *name;
    Kind kind;
    const char *key;
    unsigned long bits;
    const char *tool;
};

const PadCase PAD_CASES[] = {
    {"DES", Kind::Des, "0123456789abcdef", 0, "-des-cbc"},
    {"2-key 3DES", Kind::TripleDes, "0123456789abcdef fedcba9876543210", 0, "-des-ede-cbc"},
    {"3-key 3DES", Kind::TripleDes, "0123456789abcdef 23456789abcdef01 456789abcdef0123", 0,
     "-des-ede3-cbc"},
    {"RC2 128 bits", Kind::Rc2, "000102030405060708090a0b0c0d0e0f", 128, "-rc2-cbc"},
};

// Encrypts data with the openssl enc command for the case's cipher and returns stdout as bytes,
// reporting stderr on a non-zero exit. toHex(fromHex(...)) rewrites the key as one run of hex
// digits without the grouping spaces, and the legacy provider is loaded for DES and RC2, with the
// default provider beside it.
Bytes toolEncrypt(const PadCase &pc, const std::string &iv, const Bytes &data) {
    const ToolResult r = run({"openssl", "enc", "-e", pc.tool, "-K", toHex(fromHex(pc.key)), "-iv",
                              iv, "-provider", "legacy", "-provider", "default"},
                             std::string(data.begin(), data.end()));
    EXPECT_EQ(r.status, 0) << r.err;
    return Bytes(r.out.begin(), r.out.end());
}

TEST(BlockCipher, CbcPadMatchesOpensslAndDecryptsBack) {
    const std::string ivHex = "1234567890abcdef";
    for (const PadCase &pc : PAD_CASES) {
        BlockCipher c;
        ASSERT_TRUE(keyCipher(c, pc.kind, fromHex(pc.key), pc.bits));
        // The lengths cover empty input, short blocks, exact blocks and one byte over. Matching
        // openssl means a whole pad block is added when n is a multiple of 8, so n=8 gives 16
        // bytes and n=0 gives 8.
        for (std::size_t n : {0, 1, 5, 7, 8, 9, 16, 23}) {
            SCOPED_TRACE(std::string(pc.name) + " length " + std::to_string(n));
            const Bytes plain = pattern(n);
            Block iv = blockOf(ivHex);
            Bytes enc(qv::cipher::paddedLength(n));
            qv::cipher::cbcPadEncrypt(c, plain, enc.data(), iv);
            EXPECT_EQ(toHex(enc), toHex(toolEncrypt(pc, ivHex, plain)));
            // cbcPadEncrypt leaves the last ciphertext block in iv, so chaining continues just as
            // it does with cbc.
            EXPECT_EQ(std::memcmp(iv.data(), enc.data() + enc.size() - 8, 8), 0);

            Block div = blockOf(ivHex);
            std::size_t length = 0;
            // div is passed to both calls, and the plaintext only comes back if cbcPadPlainLength
            // leaves it at the start IV for cbcPadDecrypt.
            ASSERT_TRUE(qv::cipher::cbcPadPlainLength(c, enc, div, length));
            EXPECT_EQ(length, n);
            Bytes dec(length);
            qv::cipher::cbcPadDecrypt(c, enc, dec.data(), div);
            EXPECT_EQ(dec, plain);
        }
    }
}

// Encrypts 16 bytes without padding, with the last byte set by hand, then asks for the padded
// length. A refusal must leave length at 99, unwritten.
TEST(BlockCipher, CbcPadRefusesBadPadAndBadLengths) {
    BlockCipher c;
    ASSERT_TRUE(c.setDes(fromHex("0123456789abcdef")));
    const Block iv{};
    // A last block whose final byte decrypts to 0 or to 9 carries no valid pad.
    for (int last : {0, 9, 0xff}) {
        SCOPED_TRACE(last);
        Bytes plain = pattern(16);
        plain[15] = static_cast<std::uint8_t>(last);
        const Bytes enc = cbc(c, Direction::Encrypt, plain, iv);
        std::size_t length = 99;
        EXPECT_FALSE(qv::cipher::cbcPadPlainLength(c, enc, iv, length));
        EXPECT_EQ(length, 99u);
    }
    std::size_t length = 0;
    // Empty input and a 12-byte input, which is not a multiple of 8, are both refused.
    EXPECT_FALSE(qv::cipher::cbcPadPlainLength(c, Bytes{}, iv, length));
    EXPECT_FALSE(qv::cipher::cbcPadPlainLength(c, Bytes(12), iv, length));
}

// Feeds data by parts of the given sizes through cbcStream, separately or in
// place, and returns all the output.
Bytes streamed(const BlockCipher &c, Direction d, const Bytes &data,
               const std::vector<std::size_t> &parts, Block iv, bool inPlace,
               qv::cipher::CbcStream &s) {
    // Each call starts from a fresh stream state that carries only the IV.
    s = qv::cipher::CbcStream{};
    s.iv = iv;
    Bytes out;
    std::size_t at = 0;
    for (std::size_t n : parts) {
        // s.count holds the bytes buffered from earlier parts, so produce is the whole blocks now
        // available, less one for decryption when they end on a block boundary, because that block
        // is held back. For example, parts {5, 6, 29} decrypting give totals 5, 11 and 32, and so
        // 0, 8 and 24 bytes out, with 8 left pending.
        const std::size_t total = s.count + n;
        std::size_t produce = total - total % 8;
        // The total > 0 check keeps produce from wrapping below zero while the stream is still
        // empty, for instance when the first part has size 0.
        if (d == Direction::Decrypt && total % 8 == 0 && total > 0) produce -= 8;
        // buf must hold both the part's input and the output blocks, and either can be longer: 5
        // bytes in may give 0 out, and 6 bytes after 5 buffered give 8.
        Bytes buf(std::max(n, produce));
        std::copy_n(data.begin() + static_cast<std::ptrdiff_t>(at), n, buf.begin());
        if (inPlace) {
            // In place, the output pointer is the start of the buffer that holds this part's
            // input.
            qv::cipher::cbcStream(c, d, s, std::span(buf).first(n), buf.data(), produce / 8);
        } else {
            Bytes in(buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(n));
            qv::cipher::cbcStream(c, d, s, in, buf.data(), produce / 8);
        }
        // Only the produced bytes are kept; the rest of buf is input that cbcStream has buffered
        // in s.
        out.insert(out.end(), buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(produce));
        at += n;
    }
    return out;
}

// Each split of 40 bytes must reproduce one-call CBC, covering single bytes, a zero-length part
// and parts off block boundaries. Encryption leaves nothing buffered because 40 is a multiple of
// 8.
TEST(BlockCipher, StreamingByPartsMatchesOneCallAlsoInPlace) {
    BlockCipher c;
    ASSERT_TRUE(c.setTripleDes(fromHex("0123456789abcdef 23456789abcdef01 456789abcdef0123")));
    const Block iv = blockOf("0102030405060708");
    const Bytes plain = pattern(40);
    const Bytes whole = cbc(c, Direction::Encrypt, plain, iv);
    const std::vector<std::vector<std::size_t>> splits = {
        {40}, {5, 6, 29}, {1, 1, 1, 1, 1, 1, 1, 33}, {7, 9, 8, 16}, {3, 0, 37}, {13, 27}};
    for (const auto &parts : splits) {
        for (bool inPlace : {false, true}) {
            SCOPED_TRACE(::testing::PrintToString(parts) + (inPlace ? " in place" : ""));
            qv::cipher::CbcStream s;
            EXPECT_EQ(streamed(c, Direction::Encrypt, plain, parts, iv, inPlace, s), whole);
            EXPECT_EQ(s.count, 0u);

            // Decryption holds the last whole block back.
            const Bytes back = streamed(c, Direction::Decrypt, whole, parts, iv, inPlace, s);
            EXPECT_EQ(back, Bytes(plain.begin(), plain.end() - 8));
            ASSERT_EQ(s.count, 8u);
            Bytes last(8);
            // The held-back block is finished by plain CBC from s.pending with s.iv, so s.iv must
            // hold the ciphertext block before it.
            c.cbc(Direction::Decrypt, s.pending, last.data(), s.iv);
            EXPECT_EQ(last, Bytes(plain.end() - 8, plain.end()));
        }
    }
}

// Each case first keys the cipher with a working DES key, so a refused setter must also drop the
// old key and leave keyed() false.
TEST(BlockCipher, RefusesKeysItCannotUse) {
    struct Case {
        const char *name;
        Kind kind;
        std::size_t length;
        unsigned long bits;
    };
    const Case cases[] = {
        {"DES 7 bytes", Kind::Des, 7, 0},
        {"DES 9 bytes", Kind::Des, 9, 0},
        {"DES empty", Kind::Des, 0, 0},
        {"3DES 8 bytes", Kind::TripleDes, 8, 0},
        {"3DES 23 bytes", Kind::TripleDes, 23, 0},
        {"3DES 32 bytes", Kind::TripleDes, 32, 0},
        {"IDEA 15 bytes", Kind::Idea, 15, 0},
        {"masked IDEA 15", Kind::MaskedIdea, 15, 0},
        {"RC2 empty", Kind::Rc2, 0, 64},
        {"RC2 0 bits", Kind::Rc2, 16, 0},
        {"RC2 1025 bits", Kind::Rc2, 16, 1025},
    };
    for (const Case &tc : cases) {
        SCOPED_TRACE(tc.name);
        BlockCipher c;
        ASSERT_TRUE(c.setDes(fromHex("0123456789abcdef")));
        EXPECT_FALSE(keyCipher(c, tc.kind, pattern(tc.length), tc.bits));
        EXPECT_FALSE(c.keyed());
    }
    // Longer IDEA values give their first 16 bytes to the cipher, longer RC2
    // values their first 128.
    BlockCipher a, b;
    ASSERT_TRUE(a.setIdea(pattern(16)));
    ASSERT_TRUE(b.setIdea(pattern(24)));
    // pattern(24) begins with pattern(16), so equal output shows that bytes past 16 are ignored;
    // the RC2 pair checks the same with 300 bytes against 128.
    EXPECT_EQ(ecb(a, Direction::Encrypt, pattern(8)), ecb(b, Direction::Encrypt, pattern(8)));
    ASSERT_TRUE(a.setRc2(pattern(128), 1024));
    ASSERT_TRUE(b.setRc2(pattern(300), 1024));
    EXPECT_EQ(ecb(a, Direction::Encrypt, pattern(8)), ecb(b, Direction::Encrypt, pattern(8)));
}

} // namespace
