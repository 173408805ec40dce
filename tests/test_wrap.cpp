// Key wrapping and unwrapping: RSA under a public key with the card
// unwrapping through a key it holds, and triple DES in ECB and CBC-PAD modes.
#include <gtest/gtest.h>

#include <cstdio>
#include <memory>
#include <string>

#include "tests/key_test_util.h"

using namespace qvtest;
using namespace keytest;

namespace {

using RsaPtr = std::unique_ptr<RSA, decltype(&RSA_free)>;

// Big-endian with no leading zero bytes, as many bytes as BN_num_bytes reports; a zero value gives
// an empty vector.
Bytes bignumBytes(const BIGNUM *bn) {
    Bytes b(static_cast<std::size_t>(BN_num_bytes(bn)));
    BN_bn2bin(bn, b.data());
    return b;
}

const Bytes SECRET = fromHex("00112233445566778899aabbccddeeff");
// The same four bytes are given to qvcard as "0000abcd" in SetUp, so the unwrapping object names
// the key the card holds.
const Bytes CARD_KEY_ID = fromHex("0000abcd");

class Wrap : public KeyTest {
  protected:
    // out's starting size is the buffer length offered to C_WrapKey. Only on CKR_OK is it cut to
    // the returned length; on failure it keeps its old size. An empty param becomes a null pointer
    // of length 0.
    CK_RV wrap(CK_MECHANISM_TYPE type, CK_OBJECT_HANDLE wrapping, CK_OBJECT_HANDLE key, Bytes &out,
               Bytes param = {}) {
        CK_MECHANISM m{type, param.empty() ? nullptr : param.data(),
                       static_cast<CK_ULONG>(param.size())};
        CK_ULONG len = static_cast<CK_ULONG>(out.size());
        const CK_RV rv = f->C_WrapKey(s, &m, wrapping, key, out.data(), &len);
        if (rv == CKR_OK) out.resize(len);
        return rv;
    }
    CK_RV unwrap(CK_MECHANISM_TYPE type, CK_OBJECT_HANDLE unwrapping, Bytes wrapped,
                 CK_OBJECT_HANDLE &h, Template t = {}, Bytes param = {}) {
        CK_MECHANISM m{type, param.empty() ? nullptr : param.data(),
                       static_cast<CK_ULONG>(param.size())};
        return f->C_UnwrapKey(s, &m, unwrapping, wrapped.data(),
                              static_cast<CK_ULONG>(wrapped.size()), t.data(), t.count(), &h);
    }
    CK_OBJECT_HANDLE secretKey(const Bytes &value) {
        // Only a class and a value, with no key type or usage flags.
        return createObject(f, s, Template().word(CKA_CLASS, CKO_SECRET_KEY).add(CKA_VALUE, value));
    }
};

// A card that holds a 1024-bit key under 00 00 ab cd, and the key objects
// that name its two halves.
class RsaWrap : public Wrap {
  protected:
    TempDir dir;
    RsaPtr rsa{RSA_new(), RSA_free};
    CK_OBJECT_HANDLE wrapping = 0, unwrapping = 0;

    // Generates a 1024-bit key and writes it as unencrypted PEM. It then loads the key onto the
    // card with qvcard and creates two objects: a public key that carries the modulus and
    // exponent, and a private key that carries only the card key id and no key material. A failed
    // ASSERT here ends the test before its body runs.
    void SetUp() override {
        std::unique_ptr<BIGNUM, decltype(&BN_free)> e(BN_new(), BN_free);
        BN_set_word(e.get(), 65537);
        ASSERT_EQ(RSA_generate_key_ex(rsa.get(), 1024, e.get(), nullptr), 1);
        const std::string path = dir.path() + "/key.pem";
        FILE *file = std::fopen(path.c_str(), "w");
        ASSERT_NE(file, nullptr);
        ASSERT_EQ(PEM_write_RSAPrivateKey(file, rsa.get(), nullptr, nullptr, 0, nullptr, nullptr),
                  1);
        std::fclose(file);
        const ToolResult r = qvcard({"add-key", "0000abcd", "--key", path});
        ASSERT_EQ(r.status, 0) << r.err;

        wrapping = createObject(f, s,
                                Template()
                                    .word(CKA_CLASS, CKO_PUBLIC_KEY)
                                    .flag(CKA_WRAP, true)
                                    .add(CKA_MODULUS, bignumBytes(RSA_get0_n(rsa.get())))
                                    .add(CKA_PUBLIC_EXPONENT, bignumBytes(RSA_get0_e(rsa.get()))));
        unwrapping = createObject(f, s,
                                  Template()
                                      .word(CKA_CLASS, CKO_PRIVATE_KEY)
                                      .flag(CKA_UNWRAP, true)
                                      .add(CKA_CARD_KEY_ID, CARD_KEY_ID));
    }
    Bytes privateDecrypt(const Bytes &in, int padding) {
        // 128 bytes is the 1024-bit modulus length. A failed decryption (n <= 0) yields an empty
        // result after the EXPECT is recorded.
        Bytes out(128);
        const int n = RSA_private_decrypt(static_cast<int>(in.size()), in.data(), out.data(),
                                          rsa.get(), padding);
        EXPECT_GT(n, 0);
        out.resize(static_cast<std::size_t>(std::max(n, 0)));
        return out;
    }
};

TEST_F(RsaWrap, Pkcs1WrapIsRecoveredByTheCard) {
    Bytes wrapped(128);
    ASSERT_EQ(wrap(CKM_RSA_PKCS, wrapping, secretKey(SECRET), wrapped), CKR_OK);
    // A PKCS#1 wrap is always one modulus-length block: 128 bytes.
    ASSERT_EQ(wrapped.size(), 128u);
    // Decrypting with the local private key recovers the value, so the wrap used the public
    // object's modulus and exponent.
    EXPECT_EQ(privateDecrypt(wrapped, RSA_PKCS1_PADDING), SECRET);

    // Unwrapped into token keys: the card entry is rewritten with the class
    // (the default, or the caller's) and the value.
    CK_OBJECT_HANDLE a = 0, b = 0;
    // Token, non-private objects, so both unwrapped keys show up among the public entries checked
    // below.
    const Template token = Template().flag(CKA_TOKEN, true).flag(CKA_PRIVATE, false);
    ASSERT_EQ(unwrap(CKM_RSA_PKCS, unwrapping, wrapped, a, token), CKR_OK);
    ASSERT_EQ(
        unwrap(CKM_RSA_PKCS, unwrapping, wrapped, b, Template(token).word(CKA_CLASS, CKO_DATA)),
        CKR_OK);
    const auto entries = publicEntries();
    ASSERT_EQ(entries.size(), 2u);
    // The first key gets CKA_CLASS added after CKA_OBJECT_SERIAL. The second key's caller-supplied
    // class sits before it, in the template's position.
    EXPECT_EQ(entries[0].types(),
              (std::vector<CK_ATTRIBUTE_TYPE>{CKA_TOKEN, CKA_PRIVATE, CKA_OBJECT_SERIAL, CKA_CLASS,
                                              CKA_VALUE}));
    EXPECT_EQ(*entries[0].find(CKA_CLASS), ulongBytes(CKO_SECRET_KEY));
    EXPECT_EQ(*entries[0].find(CKA_VALUE), SECRET);
    EXPECT_EQ(entries[1].types(), (std::vector<CK_ATTRIBUTE_TYPE>{CKA_TOKEN, CKA_PRIVATE, CKA_CLASS,
                                                                  CKA_OBJECT_SERIAL, CKA_VALUE}));
    EXPECT_EQ(*entries[1].find(CKA_CLASS), ulongBytes(CKO_DATA));
    EXPECT_EQ(*entries[1].find(CKA_VALUE), SECRET);
}

TEST_F(RsaWrap, RawWrapAndUnwrapKeepTheRightAlignedValue) {
    Bytes wrapped(128);
    ASSERT_EQ(wrap(CKM_RSA_X_509, wrapping, secretKey(SECRET), wrapped), CKR_OK);
    // Raw RSA treats the value as a 128-byte number, so the 16-byte secret sits right-aligned
    // after 112 zero bytes: 112 + 16 = 128.
    Bytes block(112, 0);
    block.insert(block.end(), SECRET.begin(), SECRET.end());
    EXPECT_EQ(privateDecrypt(wrapped, RSA_NO_PADDING), block);

    CK_OBJECT_HANDLE whole = 0, cut = 0, tooLong = 0;
    ASSERT_EQ(unwrap(CKM_RSA_X_509, unwrapping, wrapped, whole), CKR_OK);
    // Without CKA_VALUE_LEN the whole 128-byte block becomes the value.
    EXPECT_EQ(readKeyValue(f, s, whole), block);
    ASSERT_EQ(unwrap(CKM_RSA_X_509, unwrapping, wrapped, cut, Template().word(CKA_VALUE_LEN, 16)),
              CKR_OK);
    // CKA_VALUE_LEN 16 keeps the last 16 bytes, which is the right-aligned secret.
    EXPECT_EQ(readKeyValue(f, s, cut), SECRET);
    // More than the 128 bytes the card returns: refused, the object stays.
    EXPECT_EQ(
        unwrap(CKM_RSA_X_509, unwrapping, wrapped, tooLong, Template().word(CKA_VALUE_LEN, 129)),
        CKR_TEMPLATE_INCONSISTENT);
    EXPECT_TRUE(exists(tooLong));
}

TEST_F(RsaWrap, LengthQueryAnswersTheModulusLength) {
    const CK_OBJECT_HANDLE key = secretKey(SECRET);
    CK_MECHANISM m{CKM_RSA_PKCS, nullptr, 0};
    CK_ULONG len = 0;
    // With a null buffer the call reports the needed length, which is the modulus length.
    EXPECT_EQ(f->C_WrapKey(s, &m, wrapping, key, nullptr, &len), CKR_OK);
    EXPECT_EQ(len, 128u);
    Bytes out(127);
    len = 127;
    // A too-short buffer fails but still reports the needed length, so the caller can retry.
    EXPECT_EQ(f->C_WrapKey(s, &m, wrapping, key, out.data(), &len), CKR_BUFFER_TOO_SMALL);
    EXPECT_EQ(len, 128u);
    EXPECT_EQ(f->C_WrapKey(s, &m, wrapping, key, out.data(), nullptr), CKR_ARGUMENTS_BAD);
}

TEST_F(RsaWrap, RefusesWhatCannotBeWrappedOrUnwrapped) {
    Bytes wrapped(128);
    ASSERT_EQ(wrap(CKM_RSA_X_509, wrapping, secretKey(SECRET), wrapped), CKR_OK);
    // No class and no CKA_WRAP, so it cannot wrap even though it has a modulus and exponent.
    const CK_OBJECT_HANDLE noWrap =
        createObject(f, s, Template().add(CKA_MODULUS, {0xC5, 1}).add(CKA_PUBLIC_EXPONENT, {3}));
    const CK_OBJECT_HANDLE noId = createObject(f, s, Template().flag(CKA_UNWRAP, true));
    const CK_OBJECT_HANDLE shortId =
        createObject(f, s, Template().flag(CKA_UNWRAP, true).add(CKA_CARD_KEY_ID, {0, 0, 0xab}));
    const CK_OBJECT_HANDLE unknownId = createObject(
        f, s, Template().flag(CKA_UNWRAP, true).add(CKA_CARD_KEY_ID, fromHex("00000001")));

    struct WrapCase {
        const char *name;
        CK_MECHANISM_TYPE mechanism;
        CK_OBJECT_HANDLE wrapping, key;
        CK_RV rv;
    };
    // With a 128-byte modulus, PKCS#1 v1.5 padding needs at least 11 bytes, so 117 bytes is the
    // most it can wrap and 118 is refused. Raw wrapping allows up to 128 bytes.
    const WrapCase wrapCases[] = {
        {"no CKA_WRAP", CKM_RSA_PKCS, noWrap, secretKey(SECRET), CKR_GENERAL_ERROR},
        {"key without value", CKM_RSA_PKCS, wrapping, createObject(f, s, Template()),
         CKR_GENERAL_ERROR},
        {"118 bytes for PKCS#1", CKM_RSA_PKCS, wrapping, secretKey(Bytes(118, 1)),
         CKR_GENERAL_ERROR},
        {"129 bytes raw", CKM_RSA_X_509, wrapping, secretKey(Bytes(129, 1)), CKR_KEY_SIZE_RANGE},
        {"unknown key", CKM_RSA_PKCS, wrapping, 9999, CKR_OBJECT_HANDLE_INVALID},
        {"unknown mechanism", CKM_DES_ECB, wrapping, secretKey(SECRET), CKR_MECHANISM_INVALID},
    };
    for (const WrapCase &c : wrapCases) {
        SCOPED_TRACE(c.name);
        Bytes out(128);
        EXPECT_EQ(wrap(c.mechanism, c.wrapping, c.key, out), c.rv);
    }

    // The leading zero keeps the number below any 1024-bit modulus, so the raw wrap succeeds. The
    // second byte is 0x11, not 0x02, so PKCS#1 unwrapping finds no type-2 block.
    Bytes notPkcs1(128, 0x11);
    notPkcs1[0] = 0;
    Bytes notPkcs1Wrapped(128);
    ASSERT_EQ(wrap(CKM_RSA_X_509, wrapping, secretKey(notPkcs1), notPkcs1Wrapped), CKR_OK);
    struct UnwrapCase {
        const char *name;
        CK_MECHANISM_TYPE mechanism;
        CK_OBJECT_HANDLE unwrapping;
        Bytes wrapped;
        CK_RV rv;
    };
    const UnwrapCase unwrapCases[] = {
        {"no CKA_UNWRAP", CKM_RSA_PKCS, wrapping, wrapped, CKR_GENERAL_ERROR},
        {"no card key id", CKM_RSA_PKCS, noId, wrapped, CKR_GENERAL_ERROR},
        {"3-byte card key id", CKM_RSA_X_509, shortId, wrapped, CKR_GENERAL_ERROR},
        {"key unknown to the card", CKM_RSA_PKCS, unknownId, wrapped, CKR_HOST_MEMORY},
        {"not a type-2 block", CKM_RSA_PKCS, unwrapping, notPkcs1Wrapped, CKR_GENERAL_ERROR},
        {"longer than the card's modulus", CKM_RSA_X_509, unwrapping, Bytes(129, 1),
         CKR_WRAPPED_KEY_LEN_RANGE},
    };
    for (const UnwrapCase &c : unwrapCases) {
        SCOPED_TRACE(c.name);
        CK_OBJECT_HANDLE h = 0;
        EXPECT_EQ(unwrap(c.mechanism, c.unwrapping, c.wrapped, h), c.rv);
        EXPECT_EQ(h, 0u); // refused before any object is made
    }
}

// ---- triple DES --------------------------------------------------------------------

const Bytes DES2_KEY = fromHex("0123456789abcdef23456789abcdef01");
// 24 bytes. It is wrapped as a value in the ECB test and serves as a three-key wrapping key in the
// CBC-PAD test.
const Bytes DES3_VALUE = fromHex("89abcdef0123456776543210fedcba98aa55aa55aa55aa55");
const Bytes IV = fromHex("a1b2c3d4e5f60718");

TEST_F(Wrap, TripleDesEcbMatchesTheCipherAndRoundTrips) {
    const CK_OBJECT_HANDLE wrapping = des3WrappingKey(f, s, DES2_KEY);
    Bytes wrapped(24);
    ASSERT_EQ(wrap(CKM_DES3_ECB, wrapping, secretKey(DES3_VALUE), wrapped), CKR_OK);
    // 24 bytes are three whole blocks, so ECB output has the same length and must equal a local
    // triple-DES encryption.
    EXPECT_EQ(wrapped, Des3(DES2_KEY).ecb(DES3_VALUE, true));
    CK_OBJECT_HANDLE h = 0;
    ASSERT_EQ(unwrap(CKM_DES3_ECB, wrapping, wrapped, h), CKR_OK);
    EXPECT_EQ(readKeyValue(f, s, h), DES3_VALUE);
}

TEST_F(Wrap, TripleDesCbcPadMatchesTheCipherAndRoundTrips) {
    const CK_OBJECT_HANDLE wrapping = des3WrappingKey(f, s, DES3_VALUE);
    // CBC-PAD always adds 1 to 8 bytes: 5 becomes 8, 8 becomes 16, 16 becomes 24 and 256 becomes
    // 264, all within the 300-byte buffer.
    for (std::size_t length : {5u, 8u, 16u, 256u}) {
        SCOPED_TRACE(length);
        Bytes value(length);
        for (std::size_t i = 0; i < length; ++i)
            value[i] = static_cast<std::uint8_t>(i * 13 + 1);
        Bytes wrapped(300);
        ASSERT_EQ(wrap(CKM_DES3_CBC_PAD, wrapping, secretKey(value), wrapped, IV), CKR_OK);
        EXPECT_EQ(wrapped, Des3(DES3_VALUE).cbcPadEncrypt(value, IV));
        CK_OBJECT_HANDLE h = 0;
        ASSERT_EQ(unwrap(CKM_DES3_CBC_PAD, wrapping, wrapped, h, {}, IV), CKR_OK);
        EXPECT_EQ(readKeyValue(f, s, h), value);
    }
}

TEST_F(Wrap, TripleDesLengthsAreAnsweredAndShortBuffersFail) {
    const CK_OBJECT_HANDLE wrapping = des3WrappingKey(f, s, DES2_KEY);
    // For ECB the needed length is the key length, even 5, which the length query answers. For
    // CBC-PAD it rounds up to the next multiple of 8, adding a full block when already aligned: 5
    // gives 8 and 16 gives 24.
    const CK_OBJECT_HANDLE five = secretKey(Bytes(5, 7)), sixteen = secretKey(Bytes(16, 7));
    struct Case {
        const char *name;
        CK_MECHANISM_TYPE mechanism;
        CK_OBJECT_HANDLE key;
        CK_ULONG needed;
    };
    const Case cases[] = {
        {"ecb, 16 bytes", CKM_DES3_ECB, sixteen, 16},
        {"ecb, 5 bytes (length only)", CKM_DES3_ECB, five, 5},
        {"cbc-pad, 5 bytes", CKM_DES3_CBC_PAD, five, 8},
        {"cbc-pad, 16 bytes", CKM_DES3_CBC_PAD, sixteen, 24},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        Bytes iv = IV;
        // An 8-byte IV is passed for ECB too.
        CK_MECHANISM m{c.mechanism, iv.data(), 8};
        CK_ULONG len = 0;
        EXPECT_EQ(f->C_WrapKey(s, &m, wrapping, c.key, nullptr, &len), CKR_OK);
        EXPECT_EQ(len, c.needed);
        // The 5-byte ECB wrap fails whatever the buffer, which is checked after the loop.
        if (c.key == five && c.mechanism == CKM_DES3_ECB) continue;
        Bytes out(c.needed - 1);
        len = c.needed - 1;
        // Unlike the RSA path, a short buffer here gives CKR_GENERAL_ERROR, yet the needed length
        // is still written back.
        EXPECT_EQ(f->C_WrapKey(s, &m, wrapping, c.key, out.data(), &len), CKR_GENERAL_ERROR);
        EXPECT_EQ(len, c.needed);
    }
    // A 5-byte key is no whole number of blocks for ECB.
    Bytes out(16);
    EXPECT_EQ(wrap(CKM_DES3_ECB, wrapping, five, out), CKR_GENERAL_ERROR);
}

TEST_F(Wrap, TripleDesRefusals) {
    const CK_OBJECT_HANDLE good = des3WrappingKey(f, s, DES2_KEY);
    const CK_OBJECT_HANDLE badKey = des3WrappingKey(f, s, Bytes(10, 1));
    const CK_OBJECT_HANDLE key = secretKey(Bytes(16, 7));
    Bytes out(32);
    EXPECT_EQ(wrap(CKM_DES3_CBC_PAD, good, key, out, fromHex("01020304050607")),
              CKR_MECHANISM_PARAM_INVALID);
    EXPECT_EQ(wrap(CKM_DES3_ECB, badKey, key, out), CKR_GENERAL_ERROR);

    // Sixteen bytes of 9 encrypted without padding: once decrypted, the last byte claims a pad of
    // 9, more than one block's 1 to 8.
    Bytes badPadding = Des3(DES2_KEY).cbc(Bytes(16, 9), IV, true);
    struct Case {
        const char *name;
        CK_MECHANISM_TYPE mechanism;
        CK_OBJECT_HANDLE unwrapping;
        Bytes wrapped, param;
        CK_RV rv;
    };
    // Refused unwraps: a 7-byte IV, a 10-byte unwrapping key, input that is not whole blocks (12
    // bytes), bad padding, empty padded input, 272 bytes (whole blocks but refused for length) and
    // an unsupported mechanism.
    const Case cases[] = {
        {"7-byte iv", CKM_DES3_CBC_PAD, good, Bytes(16), fromHex("01020304050607"),
         CKR_MECHANISM_PARAM_INVALID},
        {"10-byte unwrapping key", CKM_DES3_ECB, badKey, Bytes(16), {}, CKR_GENERAL_ERROR},
        {"12 bytes", CKM_DES3_ECB, good, Bytes(12), {}, CKR_GENERAL_ERROR},
        {"bad padding", CKM_DES3_CBC_PAD, good, badPadding, IV, CKR_GENERAL_ERROR},
        {"empty, padded", CKM_DES3_CBC_PAD, good, {}, IV, CKR_GENERAL_ERROR},
        {"longer than the work buffer",
         CKM_DES3_ECB,
         good,
         Bytes(272),
         {},
         CKR_WRAPPED_KEY_LEN_RANGE},
        {"unknown mechanism", CKM_DES_ECB, good, Bytes(16), {}, CKR_MECHANISM_INVALID},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        CK_OBJECT_HANDLE h = 0;
        EXPECT_EQ(unwrap(c.mechanism, c.unwrapping, c.wrapped, h, {}, c.param), c.rv);
        EXPECT_EQ(h, 0u);
    }
    CK_MECHANISM ecb{CKM_DES3_ECB, nullptr, 0};
    CK_OBJECT_HANDLE h = 0;
    // A null wrapped-key pointer and a null mechanism are both argument errors, even with a
    // nonzero length.
    EXPECT_EQ(f->C_UnwrapKey(s, &ecb, good, nullptr, 16, nullptr, 0, &h), CKR_ARGUMENTS_BAD);
    EXPECT_EQ(f->C_UnwrapKey(s, nullptr, good, out.data(), 16, nullptr, 0, &h), CKR_ARGUMENTS_BAD);
}

} // namespace
