// Fixed-size RSA key blocks: filling them from attribute values, and the
// conversions to and from the library's RSA keys.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "common/rsa_blocks.h"
#include "harness.h"

using qvtest::Bytes;
using qvtest::toHex;

namespace {

// Makes a key of the given size with public exponent RSA_F4. When generation fails it returns an
// empty key, which every caller checks with ASSERT_TRUE before use.
qv::RsaKey generate(int bits) {
    qv::RsaKey rsa(RSA_new());
    BIGNUM *e = BN_new();
    BN_set_word(e, RSA_F4);
    const int ok = RSA_generate_key_ex(rsa.get(), bits, e, nullptr);
    BN_free(e);
    return ok == 1 ? std::move(rsa) : nullptr;
}

Bytes bnBytes(const BIGNUM *bn) {
    // Big-endian with no leading zero bytes, since BN_num_bytes counts only the significant bytes.
    Bytes out(BN_num_bytes(bn));
    BN_bn2bin(bn, out.data());
    return out;
}

// Copies a fixed-size block field into Bytes so that it can be compared and printed.
template <std::size_t N> Bytes field(const std::uint8_t (&f)[N]) { return Bytes(f, f + N); }

// Left-pads with zeros; value must not be longer than size. For example, 01 00 01 into 128 gives
// 125 zeros and then 01 00 01.
Bytes rightAligned(const Bytes &value, std::size_t size) {
    Bytes out(size - value.size(), 0);
    out.insert(out.end(), value.begin(), value.end());
    return out;
}

// Encrypts a block with the public key and decrypts it with the private
// one (raw RSA), which only works when both keys are whole and match.
void expectKeysMatch(RSA *pub, RSA *priv) {
    // The top byte of the plaintext is zeroed so that its value stays below the modulus, which raw
    // RSA without padding requires.
    const int k = RSA_size(pub);
    Bytes plain(k, 0x5A), cipher(k), back(k);
    plain[0] = 0;
    ASSERT_EQ(RSA_public_encrypt(k, plain.data(), cipher.data(), pub, RSA_NO_PADDING), k);
    ASSERT_EQ(RSA_private_decrypt(k, cipher.data(), back.data(), priv, RSA_NO_PADDING), k);
    EXPECT_EQ(back, plain);
}

TEST(RsaBlocks, StripLeadingZeros) {
    const struct {
        Bytes in;
        Bytes out;
    } cases[] = {{{}, {}}, {{0, 0}, {}}, {{0, 0, 1, 0}, {1, 0}}, {{7, 0}, {7, 0}}};
    for (const auto &c : cases) {
        SCOPED_TRACE(toHex(c.in));
        const auto s = qv::stripLeadingZeros(c.in);
        EXPECT_EQ(Bytes(s.begin(), s.end()), c.out);
    }
}

TEST(RsaBlocks, PublicBlockRightAlignedWithoutLeadingZeros) {
    Bytes modulus(128, 0xC3), exponent{0x01, 0x00, 0x01};
    qv::RsaPublicKeyBlock plain, padded;
    ASSERT_TRUE(qv::fillPublicBlock(modulus, exponent, plain));
    // bits is 8 times the count of significant modulus bytes.
    EXPECT_EQ(plain.bits, 1024u);
    EXPECT_EQ(field(plain.modulus), modulus);
    EXPECT_EQ(field(plain.publicExponent), rightAligned(exponent, 128));

    // A leading zero byte on either value gives the same block; so does a
    // 129-byte modulus whose first byte is zero.
    Bytes zModulus{0}, zExponent{0, 0};
    zModulus.insert(zModulus.end(), modulus.begin(), modulus.end());
    zExponent.insert(zExponent.end(), exponent.begin(), exponent.end());
    ASSERT_TRUE(qv::fillPublicBlock(zModulus, zExponent, padded));
    // Compares the two blocks byte for byte, every field at once.
    EXPECT_EQ(std::memcmp(&plain, &padded, sizeof plain), 0);

    // A shorter modulus: bits count its significant bytes only.
    qv::RsaPublicKeyBlock small;
    ASSERT_TRUE(qv::fillPublicBlock(Bytes{0, 0, 0xAB, 0xCD}, exponent, small));
    EXPECT_EQ(small.bits, 16u);
    EXPECT_EQ(field(small.modulus), rightAligned({0xAB, 0xCD}, 128));
}

// The refused public values are a 129-byte modulus, a 129-byte exponent, an all-zero modulus and
// an empty modulus. The bits value of 7 and modulus[0] = 0x99 show that the block keeps its
// earlier content.
TEST(RsaBlocks, OversizedOrZeroValuesRefusedBlockUntouched) {
    const Bytes ok128(128, 0x11), ok64(64, 0x22), e{1, 0, 1};
    const Bytes long129(129, 0x33), long65(65, 0x44);
    {
        SCOPED_TRACE("public");
        qv::RsaPublicKeyBlock block;
        block.bits = 7;
        block.modulus[0] = 0x99;
        const qv::RsaPublicKeyBlock before = block;
        EXPECT_FALSE(qv::fillPublicBlock(long129, e, block));
        EXPECT_FALSE(qv::fillPublicBlock(ok128, long129, block));
        EXPECT_FALSE(qv::fillPublicBlock(Bytes{0, 0}, e, block));
        EXPECT_FALSE(qv::fillPublicBlock(Bytes{}, e, block));
        EXPECT_EQ(std::memcmp(&block, &before, sizeof block), 0);
    }
    // Each private component in turn one byte longer than its field.
    const qv::RsaPrivateComponents good = {ok128, e, ok128, ok64, ok64, ok64, ok64, ok64};
    for (std::size_t i = 0; i < good.size(); ++i) {
        SCOPED_TRACE("private component " + std::to_string(i));
        qv::RsaPrivateComponents bad = good;
        bad[i] = i < 3 ? std::span<const std::uint8_t>(long129) : long65;
        qv::RsaPrivateKeyBlock block;
        block.bits = 7;
        EXPECT_FALSE(qv::fillPrivateBlock(bad, block));
        EXPECT_EQ(block.bits, 7u);
        // prime1 keeps its content from construction.
        EXPECT_EQ(field(block.prime1), Bytes(64, 0));
    }
    qv::RsaPrivateKeyBlock block;
    ASSERT_TRUE(qv::fillPrivateBlock(good, block));
    // The modulus starts with 0x11, which has three leading zero bits, yet bits is 1024: the count
    // goes by bytes, 128 × 8.
    EXPECT_EQ(block.bits, 1024u);
    EXPECT_EQ(field(block.coefficient), ok64);
    EXPECT_EQ(field(block.publicExponent), rightAligned(e, 128));
}

// A 512-bit key fills only 64 of the 128 modulus bytes, so the right alignment and the stripping
// on the way back are both exercised. flags is set to all ones first, so that the expected 0 can
// only come from blocksFromRsa.
TEST(RsaBlocks, LibraryKeyRoundTrip) {
    for (int bits : {1024, 512}) {
        SCOPED_TRACE(std::to_string(bits) + "-bit key");
        qv::RsaKey rsa = generate(bits);
        ASSERT_TRUE(rsa);
        qv::RsaPublicKeyBlock pub;
        qv::RsaPrivateKeyBlock priv;
        priv.flags = 0xFFFFFFFF;
        ASSERT_TRUE(qv::blocksFromRsa(rsa.get(), pub, priv));
        EXPECT_EQ(pub.bits, static_cast<std::uint32_t>(bits));
        EXPECT_EQ(priv.bits, static_cast<std::uint32_t>(bits));
        EXPECT_EQ(priv.flags, 0u);

        const BIGNUM *n, *e, *d, *p, *q;
        RSA_get0_key(rsa.get(), &n, &e, &d);
        RSA_get0_factors(rsa.get(), &p, &q);
        EXPECT_EQ(field(pub.modulus), rightAligned(bnBytes(n), 128));
        EXPECT_EQ(field(priv.privateExponent), rightAligned(bnBytes(d), 128));
        EXPECT_EQ(field(priv.prime2), rightAligned(bnBytes(q), 64));

        qv::RsaKey fromPub = qv::rsaFromPublicBlock(pub);
        qv::RsaKey fromPriv = qv::rsaFromPrivateBlock(priv);
        ASSERT_TRUE(fromPub);
        ASSERT_TRUE(fromPriv);
        // bits / 8 bytes shows that the zero padding in the block is stripped when the key is
        // rebuilt.
        EXPECT_EQ(RSA_size(fromPub.get()), bits / 8);
        // The rebuilt keys must match each other and also the original key.
        expectKeysMatch(fromPub.get(), fromPriv.get());
        expectKeysMatch(rsa.get(), fromPriv.get());
    }
}

// A 1032-bit modulus takes 129 bytes, one more than the field, so the key is refused and both
// blocks report 0 bits.
TEST(RsaBlocks, KeyLargerThanBlocksRefused) {
    qv::RsaKey rsa = generate(1032);
    ASSERT_TRUE(rsa);
    qv::RsaPublicKeyBlock pub;
    qv::RsaPrivateKeyBlock priv;
    EXPECT_FALSE(qv::blocksFromRsa(rsa.get(), pub, priv));
    EXPECT_EQ(pub.bits, 0u);
    EXPECT_EQ(priv.bits, 0u);
    EXPECT_FALSE(qv::blocksFromRsa(nullptr, pub, priv));
}

TEST(RsaBlocks, PrivateBlockWithoutCrtNumbers) {
    qv::RsaKey rsa = generate(1024);
    ASSERT_TRUE(rsa);
    qv::RsaPublicKeyBlock pub;
    qv::RsaPrivateKeyBlock priv;
    ASSERT_TRUE(qv::blocksFromRsa(rsa.get(), pub, priv));

    // All five CRT fields empty: the key works from n and d alone.
    qv::RsaPrivateKeyBlock noCrt = priv;
    // Each array decays to a pointer to its 64 bytes.
    for (auto *f :
         {noCrt.prime1, noCrt.prime2, noCrt.exponent1, noCrt.exponent2, noCrt.coefficient})
        std::memset(f, 0, 64);
    qv::RsaKey plain = qv::rsaFromPrivateBlock(noCrt);
    ASSERT_TRUE(plain);
    expectKeysMatch(rsa.get(), plain.get());

    // Only some of them, or no modulus or private exponent: refused.
    qv::RsaPrivateKeyBlock partial = noCrt;
    // Restoring prime1 alone makes the CRT set partial.
    std::memcpy(partial.prime1, priv.prime1, 64);
    EXPECT_FALSE(qv::rsaFromPrivateBlock(partial));
    qv::RsaPrivateKeyBlock noD = priv;
    std::memset(noD.privateExponent, 0, 128);
    EXPECT_FALSE(qv::rsaFromPrivateBlock(noD));
    qv::RsaPublicKeyBlock noN = pub;
    std::memset(noN.modulus, 0, 128);
    EXPECT_FALSE(qv::rsaFromPublicBlock(noN));
}

} // namespace
