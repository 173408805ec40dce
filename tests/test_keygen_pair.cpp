// RSA key-pair generation: accepted sizes and exponents, the components the
// two objects receive, and a pair that works with the software RSA paths.
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "tests/key_test_util.h"

using namespace qvtest;
using namespace keytest;

namespace {

// pub and priv receive the handles of the latest generate call and are reused across loop
// iterations.
class KeyPair : public KeyTest {
  protected:
    CK_OBJECT_HANDLE pub = 0, priv = 0;

    // The mechanism is always RSA PKCS key-pair generation with no parameter. Both handles are
    // written into the members.
    CK_RV generate(Template pubT, Template privT) {
        CK_MECHANISM m{CKM_RSA_PKCS_KEY_PAIR_GEN, nullptr, 0};
        return f->C_GenerateKeyPair(s, &m, pubT.data(), pubT.count(), privT.data(), privT.count(),
                                    &pub, &priv);
    }
};

// Both usage flags are set so that roundTrip can encrypt and decrypt with either key of the pair.
Template publicTemplate(CK_ULONG bits, const Bytes &exponent) {
    return Template()
        .flag(CKA_ENCRYPT, true)
        .flag(CKA_DECRYPT, true)
        .word(CKA_MODULUS_BITS, bits)
        .add(CKA_PUBLIC_EXPONENT, exponent);
}

// The private template carries only usage flags; size and exponent come from the public template
// alone.
Template privateTemplate() { return Template().flag(CKA_ENCRYPT, true).flag(CKA_DECRYPT, true); }

// Encrypts a raw block with one key and decrypts it with the other.
Bytes roundTrip(CK_FUNCTION_LIST *f, CK_SESSION_HANDLE s, CK_MECHANISM_TYPE type,
                CK_OBJECT_HANDLE encryptWith, CK_OBJECT_HANDLE decryptWith, Bytes data,
                CK_ULONG &cipherLen) {
    CK_MECHANISM m{type, nullptr, 0};
    // 256 bytes hold a 2048-bit block, more than any size generation accepts.
    Bytes cipher(256);
    // cipherLen goes in as the buffer size and comes back as the ciphertext length, which the
    // caller checks against the modulus size.
    cipherLen = static_cast<CK_ULONG>(cipher.size());
    EXPECT_EQ(f->C_EncryptInit(s, &m, encryptWith), CKR_OK);
    EXPECT_EQ(f->C_Encrypt(s, data.data(), data.size(), cipher.data(), &cipherLen), CKR_OK);
    Bytes plain(256);
    CK_ULONG plainLen = static_cast<CK_ULONG>(plain.size());
    EXPECT_EQ(f->C_DecryptInit(s, &m, decryptWith), CKR_OK);
    EXPECT_EQ(f->C_Decrypt(s, cipher.data(), cipherLen, plain.data(), &plainLen), CKR_OK);
    // Trimmed to the length C_Decrypt reported, so the result compares equal to the original
    // input.
    plain.resize(plainLen);
    return plain;
}

TEST_F(KeyPair, AcceptedSizesAndExponentsGiveAWorkingPair) {
    struct Case {
        CK_ULONG bits;
        Bytes exponent;
    };
    // Exponents 3 and 65537 are accepted as given and with leading zero bytes, for example {0, 1,
    // 0, 1} and {0, 0, 3}.
    const Case cases[] = {
        {512, {3}},
        {768, {1, 0, 1}},
        {1024, {0, 1, 0, 1}},
        {1024, {0, 0, 3}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(std::to_string(c.bits) + " bits, e " + toHex(c.exponent));
        ASSERT_EQ(generate(publicTemplate(c.bits, c.exponent), privateTemplate()), CKR_OK);
        // Private-key encryption of a PKCS#1 block recovered with the public key:
        // a signature made and checked in software.
        CK_ULONG k = 0;
        EXPECT_EQ(roundTrip(f, s, CKM_RSA_PKCS, priv, pub, toBytes("digest info"), k),
                  toBytes("digest info"));
        // RSA output is one modulus long: 512 bits give 64 bytes.
        EXPECT_EQ(k, c.bits / 8);
        // And the other way round, raw.
        Bytes block(c.bits / 8, 0x5A);
        // A zero first byte keeps the raw block numerically below the modulus, which raw X.509 RSA
        // needs in order to return it unchanged.
        block[0] = 0;
        EXPECT_EQ(roundTrip(f, s, CKM_RSA_X_509, pub, priv, block, k), block);
    }
}

// Both keys are public token objects, so both entries appear in the public area, with the public
// key's entry first.
TEST_F(KeyPair, ObjectsCarryTheirDefaultsAndComponents) {
    ASSERT_EQ(
        generate(publicTemplate(512, {1, 0, 1}).flag(CKA_TOKEN, true).flag(CKA_PRIVATE, false),
                 Template().flag(CKA_TOKEN, true).flag(CKA_PRIVATE, false)),
        CKR_OK);
    const auto entries = publicEntries();
    ASSERT_EQ(entries.size(), 2u);
    const AreaEntry &p = entries[0], &q = entries[1];
    // The caller's four attributes come first, then the token flags. The library appends the
    // serial, class, key type, local flag and modulus, and no second exponent.
    EXPECT_EQ(p.types(), (std::vector<CK_ATTRIBUTE_TYPE>{CKA_ENCRYPT, CKA_DECRYPT, CKA_MODULUS_BITS,
                                                         CKA_PUBLIC_EXPONENT, CKA_TOKEN,
                                                         CKA_PRIVATE, CKA_OBJECT_SERIAL, CKA_CLASS,
                                                         CKA_KEY_TYPE, CKA_LOCAL, CKA_MODULUS}));
    EXPECT_EQ(q.types(),
              (std::vector<CK_ATTRIBUTE_TYPE>{
                  CKA_TOKEN, CKA_PRIVATE, CKA_OBJECT_SERIAL, CKA_CLASS, CKA_KEY_TYPE, CKA_LOCAL,
                  CKA_MODULUS, CKA_PUBLIC_EXPONENT, CKA_PRIVATE_EXPONENT, CKA_PRIME_1, CKA_PRIME_2,
                  CKA_EXPONENT_1, CKA_EXPONENT_2, CKA_COEFFICIENT}));
    EXPECT_EQ(*p.find(CKA_CLASS), ulongBytes(CKO_PUBLIC_KEY));
    EXPECT_EQ(*q.find(CKA_CLASS), ulongBytes(CKO_PRIVATE_KEY));
    EXPECT_EQ(*q.find(CKA_KEY_TYPE), ulongBytes(CKK_RSA));

    // The same modulus in both, without leading zeros; n = p q.
    const Bytes &n = *p.find(CKA_MODULUS);
    // 512 bits give 64 bytes with a nonzero first byte, so the modulus is stored without leading
    // zeros.
    ASSERT_EQ(n.size(), 64u);
    EXPECT_NE(n[0], 0);
    EXPECT_EQ(*q.find(CKA_MODULUS), n);
    EXPECT_EQ(*q.find(CKA_PUBLIC_EXPONENT), (Bytes{1, 0, 1}));
    const Bytes &p1 = *q.find(CKA_PRIME_1), &p2 = *q.find(CKA_PRIME_2);
    // OpenSSL multiplies the two primes. BN_bn2bin writes the product as minimal big-endian bytes,
    // the same form as the stored modulus.
    std::unique_ptr<BN_CTX, decltype(&BN_CTX_free)> ctx(BN_CTX_new(), BN_CTX_free);
    std::unique_ptr<BIGNUM, decltype(&BN_free)> a(
        BN_bin2bn(p1.data(), static_cast<int>(p1.size()), nullptr), BN_free),
        b(BN_bin2bn(p2.data(), static_cast<int>(p2.size()), nullptr), BN_free),
        product(BN_new(), BN_free);
    ASSERT_EQ(BN_mul(product.get(), a.get(), b.get(), ctx.get()), 1);
    Bytes nn(static_cast<std::size_t>(BN_num_bytes(product.get())));
    BN_bn2bin(product.get(), nn.data());
    EXPECT_EQ(nn, n);
}

// Every refusal reports CKR_GENERAL_ERROR, yet both objects already exist under distinct handles,
// so the caller must destroy them.
TEST_F(KeyPair, RefusedSizesAndExponentsLeaveBothObjects) {
    struct Case {
        const char *name;
        Template pubT;
    };
    // Rejected are: 2048 bits and 511 bits, outside the accepted 512 to 1024; bits written as four
    // raw bytes; missing bits; exponent 5; {1, 1, 0, 1}, which is 0x01010001 rather than 65537;
    // and an empty or missing exponent.
    const Case cases[] = {
        {"2048 bits", publicTemplate(2048, {1, 0, 1})},
        {"511 bits", publicTemplate(511, {3})},
        {"bits of 4 bytes",
         Template().add(CKA_MODULUS_BITS, Bytes{0, 2, 0, 0}).add(CKA_PUBLIC_EXPONENT, {3})},
        {"no bits", Template().add(CKA_PUBLIC_EXPONENT, {3})},
        {"exponent 5", publicTemplate(512, {5})},
        {"exponent 65537 with a byte too many", publicTemplate(512, {1, 1, 0, 1})},
        {"empty exponent", publicTemplate(512, {})},
        {"no exponent", Template().word(CKA_MODULUS_BITS, 512)},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // Reset so that exists() checks the handles written by this row's call, not the previous
        // row's.
        pub = priv = 0;
        EXPECT_EQ(generate(c.pubT, Template()), CKR_GENERAL_ERROR);
        EXPECT_TRUE(exists(pub));
        EXPECT_TRUE(exists(priv));
        EXPECT_NE(pub, priv);
    }
}

// A DSA mechanism, a null mechanism, either null output pointer and an unknown session are all
// refused before any handle is written, so both stay 0.
TEST_F(KeyPair, RefusesBadCalls) {
    Template t = publicTemplate(512, {3}), u;
    CK_MECHANISM rsa{CKM_RSA_PKCS_KEY_PAIR_GEN, nullptr, 0},
        other{CKM_DSA_KEY_PAIR_GEN, nullptr, 0};
    EXPECT_EQ(f->C_GenerateKeyPair(s, &other, t.data(), t.count(), u.data(), 0, &pub, &priv),
              CKR_MECHANISM_INVALID);
    EXPECT_EQ(f->C_GenerateKeyPair(s, nullptr, t.data(), t.count(), u.data(), 0, &pub, &priv),
              CKR_ARGUMENTS_BAD);
    EXPECT_EQ(f->C_GenerateKeyPair(s, &rsa, t.data(), t.count(), u.data(), 0, nullptr, &priv),
              CKR_ARGUMENTS_BAD);
    EXPECT_EQ(f->C_GenerateKeyPair(s, &rsa, t.data(), t.count(), u.data(), 0, &pub, nullptr),
              CKR_ARGUMENTS_BAD);
    EXPECT_EQ(f->C_GenerateKeyPair(s + 7, &rsa, t.data(), t.count(), u.data(), 0, &pub, &priv),
              CKR_SESSION_HANDLE_INVALID);
    EXPECT_EQ(pub, 0u);
    EXPECT_EQ(priv, 0u);
}

} // namespace
