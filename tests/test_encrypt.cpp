// Symmetric encryption and decryption through the module: known answers on
// every call path, padding, the life of the operation slots, refusals.
#include <cstring>
#include <string>

#include "common/idea.h"
#include "tests/cipher_host.h"

using namespace qvtest;

namespace {

// Wraps fromHex so a table entry reads as an IV parameter; the bytes are passed to init unchanged,
// for example 16 hex digits give the 8-byte DES IV.
Bytes ivParam(const char *hex) { return fromHex(hex); }

// Builds a CK_RC2_PARAMS blob whose only content is the effective key bits, copied in as one
// CK_ULONG. Its size matches CK_RC2_PARAMS, so it is too short for an RC2-CBC mechanism;
// InitRefusals relies on that.
Bytes rc2Param(CK_ULONG bits) {
    Bytes p(sizeof(CK_RC2_PARAMS));
    std::memcpy(p.data(), &bits, sizeof bits);
    return p;
}

// The IV hex must give at least 8 bytes, since exactly 8 are copied into params.iv; the fromHex
// temporary lives until the end of that statement.
Bytes rc2CbcParam(CK_ULONG bits, const char *ivHex) {
    CK_RC2_CBC_PARAMS params{};
    params.ulEffectiveBits = bits;
    std::memcpy(params.iv, fromHex(ivHex).data(), 8);
    Bytes p(sizeof params);
    std::memcpy(p.data(), &params, sizeof params);
    return p;
}

// Byte i is seed + 11*i, truncated to 8 bits. With the default seed 3 this gives 3, 14, 25, … and
// wraps to 0 at i = 23 (3 + 253 = 256), so long patterns repeat with period 256.
Bytes pattern(std::size_t n, std::uint8_t seed = 3) {
    Bytes v(n);
    for (std::size_t i = 0; i < n; ++i)
        v[i] = static_cast<std::uint8_t>(seed + 11 * i);
    return v;
}

// Takes the first vector by value, so the caller's copy is left as it was and the concatenation a
// then b is returned.
Bytes join(Bytes a, const Bytes &b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

constexpr const char *DES_KEY = "0123456789abcdef";
constexpr const char *DES3_KEY = "0123456789abcdef 23456789abcdef01 456789abcdef0123";
constexpr const char *IDEA_KEY = "0001000200030004 0005000600070008";
constexpr const char *FIPS81_PLAIN = "4e6f772069732074 68652074696d6520 666f7220616c6c20";

// Shape::Block also decides the third argument of oneShot on decryption and which splits splitsOf
// produces.
enum class Shape { Block, Any }; // parts must be whole blocks, or any length

// One known-answer case: hex key, plaintext and ciphertext, plus the raw mechanism parameter bytes
// (empty when the mechanism takes none). Spaces inside the hex strings are only for reading.
struct Vector {
    const char *name;
    CK_MECHANISM_TYPE mechanism;
    CK_KEY_TYPE keyType;
    const char *key;
    Bytes param;
    const char *plain;
    const char *cipher;
    Shape shape;
};

// FIPS 81 (DES), SP 800-67 (triple DES), RFC 2268 (RC2 with effective key
// bits), RFC 6229 (RC4 key streams), the published IDEA example; the padded
// forms as the openssl command gives them.
const Vector VECTORS[] = {
    {"DES-ECB",
     CKM_DES_ECB,
     CKK_DES,
     DES_KEY,
     {},
     FIPS81_PLAIN,
     "3fa40e8a984d4815 6a271787ab8883f9 893d51ec4b563b53",
     Shape::Block},
    {"DES-CBC", CKM_DES_CBC, CKK_DES, DES_KEY, ivParam("1234567890abcdef"), FIPS81_PLAIN,
     "e5c7cdde872bf27c 43e934008c389c0f 683788499a7c05f6", Shape::Block},
    {"DES-CBC-PAD", CKM_DES_CBC_PAD, CKK_DES, DES_KEY, ivParam("1234567890abcdef"), FIPS81_PLAIN,
     "e5c7cdde872bf27c 43e934008c389c0f 683788499a7c05f6 62c16a27e4fcf277", Shape::Any},
    {"DES3-ECB",
     CKM_DES3_ECB,
     CKK_DES3,
     DES3_KEY,
     {},
     "5468652071756663 6b2062726f776e20 666f78206a756d70",
     "a826fd8ce53b855f cce21c8112256fe6 68d5c05dd9b6b900",
     Shape::Block},
    {"DES3-CBC-PAD", CKM_DES3_CBC_PAD, CKK_DES3, DES3_KEY, ivParam("0011223344556677"),
     "5468652071756663 6b2062726f776e20 666f78206a756d70",
     "256554b72a698322 ff9b1a0d888c3a5e 7f94342f68b4faaf 1396b8e571acd5c6", Shape::Any},
    {"RC2-ECB 63 bits", CKM_RC2_ECB, CKK_RC2, "0000000000000000", rc2Param(63), "0000000000000000",
     "ebb773f993278eff", Shape::Block},
    {"RC2-ECB 129 bits", CKM_RC2_ECB, CKK_RC2,
     "88bca90e90875a7f0f79c384627bafb216f80a6f85920584c42fceb0be255daf1e", rc2Param(129),
     "0000000000000000", "5b78d3a43dfff1f1", Shape::Block},
    {"RC2-CBC 128 bits", CKM_RC2_CBC, CKK_RC2, "88bca90e90875a7f0f79c384627bafb2",
     rc2CbcParam(128, "0000000000000000"), "0000000000000000", "2269552ab0f85ca6", Shape::Block},
    {"RC2-CBC-PAD 128 bits", CKM_RC2_CBC_PAD, CKK_RC2, "88bca90e90875a7f0f79c384627bafb2",
     rc2CbcParam(128, "0011223344556677"), "5468652071756663 6b2062726f776e20 666f78",
     "5ce8c95ead9d572d 4d7e675f455f55c3 a0a356c475be9ce0", Shape::Any},
    {"RC4 40-bit key",
     CKM_RC4,
     CKK_RC4,
     "0102030405",
     {},
     "00000000000000000000000000000000"
     "00000000000000000000000000000000",
     "b2396305f03dc027ccc3524a0a1118a8 6982944f18fc82d589c403a47a0d0919",
     Shape::Any},
    {"RC4 128-bit key",
     CKM_RC4,
     CKK_RC4,
     "0102030405060708090a0b0c0d0e0f10",
     {},
     "00000000000000000000000000000000 00000000000000000000000000000000",
     "9ac7cc9a609d1ef7b2932899cde41b97 5248c4959014126a6e8a84f11d1a9e1c",
     Shape::Any},
    {"IDEA-ECB",
     CKM_IDEA_ECB,
     CKK_IDEA,
     IDEA_KEY,
     {},
     "0000000100020003",
     "11fbed2b01986de5",
     Shape::Block},
    {"IDEA-CBC zero IV", CKM_IDEA_CBC, CKK_IDEA, IDEA_KEY, ivParam("0000000000000000"),
     "0000000100020003", "11fbed2b01986de5", Shape::Block},
};

// Every split lists part lengths that sum to n, and each is fed to byParts in turn. All shapes get
// the whole input and an empty part then the rest; Block adds an 8-then-rest split only when n >
// 8, so for n = 24 the result is {24}, {0,24}, {8,16}. Any adds single bytes and a 5, 6, rest
// split, so n = 32 gives {32}, {0,32}, 32 ones and {5,6,21}.
std::vector<std::vector<std::size_t>> splitsOf(std::size_t n, Shape shape) {
    std::vector<std::vector<std::size_t>> splits = {{n}, {0, n}};
    if (shape == Shape::Block) {
        if (n > 8) splits.push_back({8, n - 8});
        return splits;
    }
    // Byte-by-byte parts make a padded or stream mechanism carry partial blocks across many update
    // calls.
    splits.push_back(std::vector<std::size_t>(n, 1)); // byte by byte
    // The 5 + 6 split is only added when something is left after 11 bytes; for n = 11 it is
    // skipped.
    if (n > 11) splits.push_back({5, 6, n - 11});
    return splits;
}

class Encrypt : public CipherHost {};

// Each vector runs one-shot both ways, then every split both ways. Init is repeated before each
// run because every successful run is expected to end the operation, as ended() checks.
TEST_F(Encrypt, KnownAnswersOnEveryPath) {
    for (const Vector &v : VECTORS) {
        SCOPED_TRACE(v.name);
        const CK_OBJECT_HANDLE key = secretKey(v.keyType, fromHex(v.key));
        const Bytes plain = fromHex(v.plain), cipher = fromHex(v.cipher);

        ASSERT_EQ(init(Dir::Encrypt, v.mechanism, v.param, key), CKR_OK);
        EXPECT_EQ(toHex(oneShot(Dir::Encrypt, plain)), toHex(cipher));
        EXPECT_TRUE(ended(Dir::Encrypt));
        ASSERT_EQ(init(Dir::Decrypt, v.mechanism, v.param, key), CKR_OK);
        // Decryption passes true for the third argument only for whole-block vectors; padded and
        // RC4 vectors pass false.
        EXPECT_EQ(toHex(oneShot(Dir::Decrypt, cipher, v.shape == Shape::Block)), toHex(plain));
        EXPECT_TRUE(ended(Dir::Decrypt));

        for (const auto &parts : splitsOf(plain.size(), v.shape)) {
            SCOPED_TRACE("encrypt parts " + ::testing::PrintToString(parts));
            ASSERT_EQ(init(Dir::Encrypt, v.mechanism, v.param, key), CKR_OK);
            EXPECT_EQ(toHex(byParts(Dir::Encrypt, plain, parts)), toHex(cipher));
            EXPECT_TRUE(ended(Dir::Encrypt));
        }
        // Splits are computed from the ciphertext length, so a padded vector's 32-byte ciphertext
        // is also decrypted in 5, 6, 21 parts and byte by byte, which forces the module to hold
        // partial blocks while decrypting.
        for (const auto &parts : splitsOf(cipher.size(), v.shape)) {
            SCOPED_TRACE("decrypt parts " + ::testing::PrintToString(parts));
            ASSERT_EQ(init(Dir::Decrypt, v.mechanism, v.param, key), CKR_OK);
            EXPECT_EQ(toHex(byParts(Dir::Decrypt, cipher, parts)), toHex(plain));
            EXPECT_TRUE(ended(Dir::Decrypt));
        }
    }
}

// Checks the padding rule by comparing padded output with unpadded CBC over hand-padded data, and
// by decrypting padded output without stripping.
TEST_F(Encrypt, DesCbcPadAddsPaddingAndPartsMatchOneShot) {
    const CK_OBJECT_HANDLE key = secretKey(CKK_DES, fromHex(DES_KEY));
    const Bytes iv = ivParam("1234567890abcdef");
    auto encrypt = [&](CK_MECHANISM_TYPE mech, const Bytes &data) {
        EXPECT_EQ(init(Dir::Encrypt, mech, iv, key), CKR_OK);
        return oneShot(Dir::Encrypt, data);
    };
    auto rawDecrypt = [&](const Bytes &data) {
        EXPECT_EQ(init(Dir::Decrypt, CKM_DES_CBC, iv, key), CKR_OK);
        return oneShot(Dir::Decrypt, data);
    };
    // Eight bytes gain a whole block of eight 0x08 chained on the first.
    const Bytes eight = pattern(8);
    // Input that already fills a block still gains a full pad block, so 8 bytes become 16.
    const Bytes c8 = encrypt(CKM_DES_CBC_PAD, eight);
    ASSERT_EQ(c8.size(), 16u);
    EXPECT_EQ(c8, encrypt(CKM_DES_CBC, join(eight, Bytes(8, 0x08))));
    // Five bytes end in three 0x03.
    const Bytes c5 = encrypt(CKM_DES_CBC_PAD, pattern(5));
    ASSERT_EQ(c5.size(), 8u);
    // Raw CBC decryption keeps the padding, exposing the three 0x03 bytes the padded mechanism
    // appended to five bytes.
    EXPECT_EQ(rawDecrypt(c5), join(pattern(5), Bytes(3, 0x03)));

    // Parts of 5 and 6 bytes: 0 bytes out, then 8, then 8 at the end.
    const Bytes eleven = pattern(11);
    ASSERT_EQ(init(Dir::Encrypt, CKM_DES_CBC_PAD, iv, key), CKR_OK);
    Bytes p1(eleven.begin(), eleven.begin() + 5), p2(eleven.begin() + 5, eleven.end());
    Bytes out(16);
    CK_ULONG len = 16;
    // Five bytes are less than a block, so all are held in the context and len comes back 0.
    ASSERT_EQ(update(Dir::Encrypt, p1, out.data(), &len), CKR_OK);
    EXPECT_EQ(len, 0u);
    len = 16;
    // With 11 bytes held, one block of 8 is output and 3 remain; the final call pads those 3 with
    // five 0x05 bytes into the second block.
    ASSERT_EQ(update(Dir::Encrypt, p2, out.data(), &len), CKR_OK);
    ASSERT_EQ(len, 8u);
    len = 8;
    // The final block is written at offset 8 so that out holds the whole 16-byte ciphertext for
    // comparison with the one-shot result.
    ASSERT_EQ(finish(Dir::Encrypt, out.data() + 8, &len), CKR_OK);
    EXPECT_EQ(len, 8u);
    EXPECT_EQ(out, encrypt(CKM_DES_CBC_PAD, eleven));
}

TEST_F(Encrypt, CbcPadDecryptionHoldsBackTheLastBlock) {
    const CK_OBJECT_HANDLE key = secretKey(CKK_DES, fromHex(DES_KEY));
    const Bytes iv = ivParam("1234567890abcdef");
    ASSERT_EQ(init(Dir::Encrypt, CKM_DES_CBC_PAD, iv, key), CKR_OK);
    // 13 bytes are padded with three 0x03 bytes to 16, two blocks.
    Bytes cipher = oneShot(Dir::Encrypt, pattern(13));
    ASSERT_EQ(cipher.size(), 16u);

    // All 16 bytes at once: 8 come out, 8 wait for the final call.
    ASSERT_EQ(init(Dir::Decrypt, CKM_DES_CBC_PAD, iv, key), CKR_OK);
    Bytes out(16);
    CK_ULONG len = 16;
    // Even with whole blocks on hand, the last block is kept back because only the final call can
    // check and strip its padding.
    ASSERT_EQ(update(Dir::Decrypt, cipher, out.data(), &len), CKR_OK);
    EXPECT_EQ(len, 8u);
    len = 8;
    ASSERT_EQ(finish(Dir::Decrypt, out.data() + 8, &len), CKR_OK);
    // The held block gives 8 - 3 = 5 bytes, so 8 + 5 = 13 plaintext bytes in all.
    EXPECT_EQ(len, 5u);
    out.resize(13);
    EXPECT_EQ(out, pattern(13));

    // Twelve bytes leave four pending: the final call refuses and the
    // operation goes on.
    ASSERT_EQ(init(Dir::Decrypt, CKM_DES_CBC_PAD, iv, key), CKR_OK);
    // Splitting at 12 leaves the second block split 4 + 4.
    Bytes twelve(cipher.begin(), cipher.begin() + 12), rest(cipher.begin() + 12, cipher.end());
    len = 16;
    ASSERT_EQ(update(Dir::Decrypt, twelve, out.data(), &len), CKR_OK);
    EXPECT_EQ(len, 8u);
    len = 16;
    // A final call with 4 bytes pending is refused, but the operation stays alive, so the missing
    // 4 bytes can still be supplied.
    EXPECT_EQ(finish(Dir::Decrypt, out.data(), &len), CKR_GENERAL_ERROR);
    EXPECT_FALSE(ended(Dir::Decrypt));
    len = 16;
    ASSERT_EQ(update(Dir::Decrypt, rest, out.data(), &len), CKR_OK);
    // The 4 bytes complete the second block, which is held back again, so nothing comes out until
    // the final call.
    EXPECT_EQ(len, 0u);
    len = 16;
    ASSERT_EQ(finish(Dir::Decrypt, out.data(), &len), CKR_OK);
    EXPECT_EQ(len, 5u);
}

// Each value of last makes an invalid pad byte: 0, 9 (more than the 8-byte block) and 0x80. The
// bad ciphertext is made with unpadded CBC so that its decryption ends in exactly that byte.
TEST_F(Encrypt, BadPaddingIsRefusedAndTheOperationGoesOn) {
    const CK_OBJECT_HANDLE key = secretKey(CKK_DES, fromHex(DES_KEY));
    const Bytes iv = ivParam("1234567890abcdef");
    ASSERT_EQ(init(Dir::Encrypt, CKM_DES_CBC_PAD, iv, key), CKR_OK);
    // 20 bytes pad to a 24-byte ciphertext made with the same key and IV, used later to show the
    // refused decryption left the operation usable.
    const Bytes good = oneShot(Dir::Encrypt, pattern(20));
    for (int last : {0, 9, 0x80}) {
        SCOPED_TRACE(last);
        // A ciphertext whose last block decrypts to a block ending in `last`.
        Bytes plain = pattern(16);
        plain[15] = static_cast<std::uint8_t>(last);
        ASSERT_EQ(init(Dir::Encrypt, CKM_DES_CBC, iv, key), CKR_OK);
        Bytes bad = oneShot(Dir::Encrypt, plain);

        ASSERT_EQ(init(Dir::Decrypt, CKM_DES_CBC_PAD, iv, key), CKR_OK);
        Bytes out(32);
        CK_ULONG len = 32;
        // A one-call decryption with bad padding is refused and does not end the operation.
        EXPECT_EQ(whole(Dir::Decrypt, bad, out.data(), &len), CKR_GENERAL_ERROR);
        // The chain is untouched: the good ciphertext still decrypts.
        EXPECT_EQ(oneShot(Dir::Decrypt, good, false), pattern(20));

        ASSERT_EQ(init(Dir::Decrypt, CKM_DES_CBC_PAD, iv, key), CKR_OK);
        len = 32;
        // The update outputs the first block and holds the second, so the padding is only examined
        // at the final call.
        ASSERT_EQ(update(Dir::Decrypt, bad, out.data(), &len), CKR_OK);
        EXPECT_EQ(len, 8u);
        len = 32;
        EXPECT_EQ(finish(Dir::Decrypt, out.data(), &len), CKR_GENERAL_ERROR);
        len = 0;
        // A length query (null buffer, len 0) runs the same padding check and is refused too.
        EXPECT_EQ(finish(Dir::Decrypt, nullptr, &len), CKR_GENERAL_ERROR);
        EXPECT_FALSE(ended(Dir::Decrypt));
        // The decrypt operation is still active after the refusals; closing and reopening the
        // session clears it so the next iteration's Init is not refused as active.
        f->C_CloseSession(s);
        ASSERT_EQ(f->C_OpenSession(1, CKF_SERIAL_SESSION, nullptr, nullptr, &s), CKR_OK);
    }
}

// Mechanisms grouped by behaviour at the final call and on partial blocks rather than by known
// answers.
struct Family {
    const char *name;
    CK_MECHANISM_TYPE mechanism;
    CK_KEY_TYPE keyType;
    const char *key;
    Bytes param;
    // False for RC4 and for the padded mechanisms; RC4 is singled out again in the test below.
    bool blockMode; // ECB or CBC without padding
};

const Family FAMILIES[] = {
    {"DES-ECB", CKM_DES_ECB, CKK_DES, DES_KEY, {}, true},
    {"DES3-CBC", CKM_DES3_CBC, CKK_DES3, DES3_KEY, ivParam("0011223344556677"), true},
    {"RC2-CBC", CKM_RC2_CBC, CKK_RC2, "00112233", rc2CbcParam(40, "0011223344556677"), true},
    {"IDEA-CBC", CKM_IDEA_CBC, CKK_IDEA, IDEA_KEY, ivParam("0011223344556677"), true},
    {"masked IDEA ECB", CKM_MASKED_IDEA_ECB, CKK_MASKED_IDEA, IDEA_KEY, {}, true},
    {"RC4", CKM_RC4, CKK_RC4, "0102030405", {}, false},
    {"DES-CBC-PAD", CKM_DES_CBC_PAD, CKK_DES, DES_KEY, ivParam("0011223344556677"), false},
    {"masked IDEA CBC-PAD", CKM_MASKED_IDEA_CBC_PAD, CKK_MASKED_IDEA, IDEA_KEY,
     ivParam("0011223344556677"), false},
};

// For each family and direction, checks which calls keep the operation alive (length query,
// too-small buffer, final query) and which end it (a full successful call, a final with a buffer,
// a length error in a block mode).
TEST_F(Encrypt, WhatEndsTheOperationAndWhatKeepsIt) {
    for (const Family &fam : FAMILIES) {
        SCOPED_TRACE(fam.name);
        const CK_OBJECT_HANDLE key = secretKey(fam.keyType, fromHex(fam.key));
        ASSERT_EQ(init(Dir::Encrypt, fam.mechanism, fam.param, key), CKR_OK);
        // For the padded families this 16-byte plaintext gives a 24-byte ciphertext, which is what
        // the decrypt direction is fed.
        const Bytes cipher = oneShot(Dir::Encrypt, pattern(16));
        for (Dir d : {Dir::Encrypt, Dir::Decrypt}) {
            SCOPED_TRACE(d == Dir::Encrypt ? "encrypt" : "decrypt");
            Bytes out(64);
            CK_ULONG len = 0;
            // A length query and a too-small buffer keep it; Init again is
            // refused while it lives.
            ASSERT_EQ(init(d, fam.mechanism, fam.param, key), CKR_OK);
            Bytes data = d == Dir::Encrypt ? pattern(16) : cipher;
            // A null output buffer with len 0 is a length query and succeeds without ending the
            // operation.
            ASSERT_EQ(whole(d, data, nullptr, &len), CKR_OK);
            len = 1;
            ASSERT_EQ(whole(d, data, out.data(), &len), CKR_BUFFER_TOO_SMALL);
            // The refused re-Init shows the operation is still active after the query and the
            // too-small buffer.
            EXPECT_EQ(init(d, fam.mechanism, fam.param, key), CKR_OPERATION_ACTIVE);
            len = 64;
            ASSERT_EQ(whole(d, data, out.data(), &len), CKR_OK);
            EXPECT_TRUE(ended(d));
            len = 64;
            // Once the successful call has ended the operation, the same call is answered with
            // CKR_CRYPTOKI_NOT_INITIALIZED.
            EXPECT_EQ(whole(d, data, out.data(), &len), CKR_CRYPTOKI_NOT_INITIALIZED);

            // The final call of a mechanism without padding answers 0 and
            // ends the operation once given a buffer.
            if (fam.blockMode || fam.mechanism == CKM_RC4) {
                ASSERT_EQ(init(d, fam.mechanism, fam.param, key), CKR_OK);
                // A sentinel value; the expected 0 afterwards shows the length query really writes
                // len.
                len = 0xdead;
                ASSERT_EQ(finish(d, nullptr, &len), CKR_OK);
                EXPECT_EQ(len, 0u);
                len = 64;
                ASSERT_EQ(finish(d, out.data(), &len), CKR_OK);
                EXPECT_EQ(len, 0u);
                EXPECT_TRUE(ended(d));
            }
            // Block modes end on data that is not whole blocks, in one call
            // or by parts.
            if (fam.blockMode) {
                Bytes twelve = pattern(12);
                ASSERT_EQ(init(d, fam.mechanism, fam.param, key), CKR_OK);
                len = 64;
                // 12 bytes are not a multiple of 8; the error ends the operation, in one call as
                // well as in an update.
                EXPECT_EQ(whole(d, twelve, out.data(), &len), CKR_DATA_LEN_RANGE);
                EXPECT_TRUE(ended(d));
                ASSERT_EQ(init(d, fam.mechanism, fam.param, key), CKR_OK);
                len = 64;
                // The length error is reported and ends the operation even when the output pointer
                // is null, a call that would otherwise be a length query.
                EXPECT_EQ(update(d, twelve, nullptr, &len), CKR_DATA_LEN_RANGE);
                EXPECT_TRUE(ended(d));
            }
        }
    }
}

// Starts an encryption, then runs decryption calls beside it, and finally checks that the
// encryption chain resumed unharmed.
TEST_F(Encrypt, EncryptionAndDecryptionSlotsAreIndependent) {
    const CK_OBJECT_HANDLE key = secretKey(CKK_DES, fromHex(DES_KEY));
    const Bytes iv = ivParam("1234567890abcdef");
    ASSERT_EQ(init(Dir::Encrypt, CKM_DES_CBC, iv, key), CKR_OK);
    Bytes first = fromHex(FIPS81_PLAIN);
    first.resize(8);
    Bytes out(32);
    CK_ULONG len = 32;
    // The first 8-byte block is encrypted and the CBC chain state stays in the encrypt slot.
    ASSERT_EQ(update(Dir::Encrypt, first, out.data(), &len), CKR_OK);

    // Decryption calls on the idle decrypt slot touch nothing.
    Bytes any = pattern(8);
    len = 32;
    // These calls on the idle decrypt slot are all answered CKR_CRYPTOKI_NOT_INITIALIZED and must
    // not disturb the active encryption.
    EXPECT_EQ(whole(Dir::Decrypt, any, out.data(), &len), CKR_CRYPTOKI_NOT_INITIALIZED);
    EXPECT_EQ(update(Dir::Decrypt, any, out.data(), &len), CKR_CRYPTOKI_NOT_INITIALIZED);
    EXPECT_EQ(finish(Dir::Decrypt, out.data(), &len), CKR_CRYPTOKI_NOT_INITIALIZED);

    // A decryption runs beside the encryption.
    ASSERT_EQ(init(Dir::Decrypt, CKM_DES_ECB, {}, key), CKR_OK);
    Bytes ecb = fromHex("3fa40e8a984d4815");
    EXPECT_EQ(toHex(oneShot(Dir::Decrypt, ecb)), "4e6f772069732074");

    // The encryption continues its chain.
    const Bytes plain = fromHex(FIPS81_PLAIN);
    // The remaining 16 bytes must give the second and third blocks of the DES-CBC vector, which
    // holds only if the chain value from the first block survived the decryption in the other
    // slot.
    EXPECT_EQ(toHex(byParts(Dir::Encrypt, Bytes(plain.begin() + 8, plain.end()), {16})),
              "43e934008c389c0f683788499a7c05f6");
}

// Each case checks that a refused Init leaves nothing active in its direction.
TEST_F(Encrypt, InitRefusals) {
    const CK_OBJECT_HANDLE des = secretKey(CKK_DES, fromHex(DES_KEY));
    // Has a class and value but no CKA_ENCRYPT, matching the "no CKA_ENCRYPT" case.
    Template noUse;
    noUse.word(CKA_CLASS, CKO_SECRET_KEY).bytes(CKA_VALUE, fromHex(DES_KEY));
    const CK_OBJECT_HANDLE unusable = create(noUse);
    Template noDecrypt;
    // Allows encryption only, so it is refused for decryption.
    noDecrypt.bytes(CKA_VALUE, fromHex(DES_KEY)).flag(CKA_ENCRYPT, true).flag(CKA_DECRYPT, false);
    const CK_OBJECT_HANDLE encryptOnly = create(noDecrypt);
    Template noValue;
    // Allows both directions but has no CKA_VALUE.
    noValue.flag(CKA_ENCRYPT, true).flag(CKA_DECRYPT, true);
    const CK_OBJECT_HANDLE valueless = create(noValue);
    const Bytes iv = ivParam("0011223344556677");

    struct Case {
        const char *name;
        Dir dir;
        CK_MECHANISM_TYPE mechanism;
        Bytes param;
        CK_OBJECT_HANDLE key;
        CK_RV expected;
    };
    // The RC2 effective-bits cases bound the accepted range at both ends: 0 and 1025 are refused,
    // while 63, 128 and 129 are accepted in the known answers. Key-length cases pair wrong sizes
    // with their type: DES needs 8 bytes, DES3 24, IDEA and masked IDEA 16, and RC2 and RC4 must
    // be non-empty.
    const Case cases[] = {
        {"unknown mechanism", Dir::Encrypt, CKM_AES_ECB, {}, des, CKR_MECHANISM_INVALID},
        {"MAC mechanism", Dir::Decrypt, CKM_DES_MAC, {}, des, CKR_MECHANISM_INVALID},
        {"no parameter", Dir::Encrypt, CKM_DES_CBC, {}, des, CKR_MECHANISM_PARAM_INVALID},
        {"7-byte IV", Dir::Encrypt, CKM_DES_CBC, fromHex("00112233445566"), des,
         CKR_MECHANISM_PARAM_INVALID},
        {"short RC2 CBC parameter", Dir::Encrypt, CKM_RC2_CBC, rc2Param(64),
         secretKey(CKK_RC2, pattern(8)), CKR_MECHANISM_PARAM_INVALID},
        {"RC2 with 0 effective bits", Dir::Decrypt, CKM_RC2_ECB, rc2Param(0),
         secretKey(CKK_RC2, pattern(8)), CKR_MECHANISM_PARAM_INVALID},
        {"RC2 with 1025 effective bits", Dir::Encrypt, CKM_RC2_ECB, rc2Param(1025),
         secretKey(CKK_RC2, pattern(8)), CKR_MECHANISM_PARAM_INVALID},
        {"unknown key", Dir::Encrypt, CKM_DES_ECB, {}, 4242, CKR_OBJECT_HANDLE_INVALID},
        {"no CKA_ENCRYPT", Dir::Encrypt, CKM_DES_ECB, {}, unusable, CKR_GENERAL_ERROR},
        {"CKA_DECRYPT false", Dir::Decrypt, CKM_DES_ECB, {}, encryptOnly, CKR_GENERAL_ERROR},
        {"no CKA_VALUE", Dir::Encrypt, CKM_DES_ECB, {}, valueless, CKR_GENERAL_ERROR},
        {"DES key of 7 bytes", Dir::Encrypt, CKM_DES_CBC, iv, secretKey(CKK_DES, pattern(7)),
         CKR_GENERAL_ERROR},
        {"DES key of 16 bytes",
         Dir::Encrypt,
         CKM_DES_ECB,
         {},
         secretKey(CKK_DES, pattern(16)),
         CKR_GENERAL_ERROR},
        {"DES3 key of 8 bytes",
         Dir::Decrypt,
         CKM_DES3_ECB,
         {},
         secretKey(CKK_DES3, pattern(8)),
         CKR_GENERAL_ERROR},
        {"DES3 key of 20 bytes", Dir::Encrypt, CKM_DES3_CBC_PAD, iv,
         secretKey(CKK_DES3, pattern(20)), CKR_GENERAL_ERROR},
        {"IDEA key of 15 bytes",
         Dir::Encrypt,
         CKM_IDEA_ECB,
         {},
         secretKey(CKK_IDEA, pattern(15)),
         CKR_GENERAL_ERROR},
        {"masked IDEA key of 15 bytes", Dir::Decrypt, CKM_MASKED_IDEA_CBC, iv,
         secretKey(CKK_MASKED_IDEA, pattern(15)), CKR_GENERAL_ERROR},
        {"empty RC2 key", Dir::Encrypt, CKM_RC2_ECB, rc2Param(64), secretKey(CKK_RC2, {}),
         CKR_GENERAL_ERROR},
        {"empty RC4 key", Dir::Encrypt, CKM_RC4, {}, secretKey(CKK_RC4, {}), CKR_GENERAL_ERROR},
    };
    for (const Case &tc : cases) {
        SCOPED_TRACE(tc.name);
        EXPECT_EQ(init(tc.dir, tc.mechanism, tc.param, tc.key), tc.expected);
        // Nothing is left active.
        EXPECT_TRUE(ended(tc.dir));
    }
    // A null mechanism pointer is refused before any key lookup.
    EXPECT_EQ(f->C_EncryptInit(s, nullptr, des), CKR_ARGUMENTS_BAD);
    CK_MECHANISM ecb{CKM_DES_ECB, nullptr, 0};
    // The session handle is offset so that it names no open session.
    EXPECT_EQ(f->C_EncryptInit(s + 100, &ecb, des), CKR_SESSION_HANDLE_INVALID);
}

// Each refused call below passes a null data pointer with a nonzero length or a null length
// pointer; afterwards the operation must still give the vector's answer from the IV, so none of
// them consumed input or ended the operation.
TEST_F(Encrypt, BadArgumentsChangeNothing) {
    const CK_OBJECT_HANDLE key = secretKey(CKK_DES, fromHex(DES_KEY));
    const Bytes iv = ivParam("1234567890abcdef");
    for (Dir d : {Dir::Encrypt, Dir::Decrypt}) {
        ASSERT_EQ(init(d, CKM_DES_CBC_PAD, iv, key), CKR_OK);
        Bytes out(32);
        CK_ULONG len = 32;
        if (d == Dir::Encrypt) {
            EXPECT_EQ(f->C_EncryptUpdate(s, nullptr, 8, out.data(), &len), CKR_ARGUMENTS_BAD);
            EXPECT_EQ(f->C_Encrypt(s, nullptr, 8, out.data(), &len), CKR_ARGUMENTS_BAD);
            EXPECT_EQ(f->C_Encrypt(s, out.data(), 8, out.data(), nullptr), CKR_ARGUMENTS_BAD);
            EXPECT_EQ(f->C_EncryptFinal(s, out.data(), nullptr), CKR_ARGUMENTS_BAD);
        } else {
            EXPECT_EQ(f->C_DecryptUpdate(s, nullptr, 8, out.data(), &len), CKR_ARGUMENTS_BAD);
            EXPECT_EQ(f->C_Decrypt(s, nullptr, 16, out.data(), &len), CKR_ARGUMENTS_BAD);
            EXPECT_EQ(f->C_DecryptUpdate(s, out.data(), 8, out.data(), nullptr), CKR_ARGUMENTS_BAD);
            EXPECT_EQ(f->C_DecryptFinal(s, out.data(), nullptr), CKR_ARGUMENTS_BAD);
        }
        // The operation is untouched and still gives the right answer.
        const Bytes plain = fromHex(FIPS81_PLAIN);
        // The DES-CBC-PAD known answer for FIPS81_PLAIN with this key and IV.
        const Bytes cipher =
            fromHex("e5c7cdde872bf27c43e934008c389c0f683788499a7c05f662c16a27e4fcf277");
        if (d == Dir::Encrypt) {
            // Parts of 3 and 21 bytes make the padded encryption hold a partial block before the
            // real run.
            EXPECT_EQ(byParts(d, plain, {3, 21}), cipher);
        } else {
            EXPECT_EQ(byParts(d, cipher, {3, 29}), plain);
        }
    }
}

// A 16-byte CKK_DES2 key K1||K2 must encrypt exactly as the 24-byte CKK_DES3 key K1||K2||K1.
TEST_F(Encrypt, TwoKeyTripleDesRepeatsTheFirstKey) {
    const Bytes k12 = fromHex("0123456789abcdef fedcba9876543210");
    const Bytes k121 = join(k12, Bytes(k12.begin(), k12.begin() + 8));
    const Bytes data = pattern(24);
    ASSERT_EQ(init(Dir::Encrypt, CKM_DES3_ECB, {}, secretKey(CKK_DES2, k12)), CKR_OK);
    const Bytes two = oneShot(Dir::Encrypt, data);
    ASSERT_EQ(init(Dir::Encrypt, CKM_DES3_ECB, {}, secretKey(CKK_DES3, k121)), CKR_OK);
    EXPECT_EQ(two, oneShot(Dir::Encrypt, data));
}

// Masked ECB is expected to equal plain IDEA ECB with each ciphertext byte XORed with the mask
// byte at its offset within its 8-byte block.
TEST_F(Encrypt, MaskedIdeaIsIdeaUnderTheMask) {
    const Bytes keyValue = fromHex(IDEA_KEY);
    const CK_OBJECT_HANDLE idea = secretKey(CKK_IDEA, keyValue);
    const CK_OBJECT_HANDLE masked = secretKey(CKK_MASKED_IDEA, keyValue);
    const Bytes blocks = pattern(24);
    ASSERT_EQ(init(Dir::Encrypt, CKM_IDEA_ECB, {}, idea), CKR_OK);
    Bytes expected = oneShot(Dir::Encrypt, blocks);
    for (std::size_t i = 0; i < expected.size(); ++i)
        expected[i] ^= qv::idea::mask()[i % 8];
    ASSERT_EQ(init(Dir::Encrypt, CKM_MASKED_IDEA_ECB, {}, masked), CKR_OK);
    const Bytes got = oneShot(Dir::Encrypt, blocks);
    EXPECT_EQ(got, expected);
    ASSERT_EQ(init(Dir::Decrypt, CKM_MASKED_IDEA_ECB, {}, masked), CKR_OK);
    EXPECT_EQ(oneShot(Dir::Decrypt, got), blocks);

    // CBC and CBC with padding decrypt back, in one call and by parts.
    const Bytes iv = ivParam("0102030405060708");
    for (CK_MECHANISM_TYPE mech : {CKM_MASKED_IDEA_CBC, CKM_MASKED_IDEA_CBC_PAD}) {
        const bool pad = mech == CKM_MASKED_IDEA_CBC_PAD;
        SCOPED_TRACE(pad ? "CBC-PAD" : "CBC");
        // 29 bytes pad with three bytes to 32, so both modes produce a 32-byte ciphertext, checked
        // below.
        const Bytes plain = pattern(pad ? 29 : 32);
        ASSERT_EQ(init(Dir::Encrypt, mech, iv, masked), CKR_OK);
        const Bytes c =
            byParts(Dir::Encrypt, plain,
                    pad ? std::vector<std::size_t>{7, 22} : std::vector<std::size_t>{8, 24});
        EXPECT_EQ(c.size(), 32u);
        ASSERT_EQ(init(Dir::Decrypt, mech, iv, masked), CKR_OK);
        EXPECT_EQ(oneShot(Dir::Decrypt, c, !pad), plain);
        ASSERT_EQ(init(Dir::Encrypt, pad ? CKM_IDEA_CBC_PAD : CKM_IDEA_CBC, iv, idea), CKR_OK);
        // Under CBC the masked ciphertext must differ from unmasked IDEA with the same key, IV and
        // plaintext.
        EXPECT_NE(oneShot(Dir::Encrypt, plain), c);
    }
}

// Output may point at the input buffer; results must match the separate-buffer encryption exactly.
TEST_F(Encrypt, InPlaceBuffers) {
    const CK_OBJECT_HANDLE key = secretKey(CKK_DES3, fromHex(DES3_KEY));
    const Bytes iv = ivParam("0011223344556677");
    // 37 bytes pad to 40, five whole blocks.
    const Bytes plain = pattern(37);
    ASSERT_EQ(init(Dir::Encrypt, CKM_DES3_CBC_PAD, iv, key), CKR_OK);
    const Bytes expected = oneShot(Dir::Encrypt, plain);

    // Parts encrypted over themselves while earlier bytes wait in the
    // context.
    ASSERT_EQ(init(Dir::Encrypt, CKM_DES3_CBC_PAD, iv, key), CKR_OK);
    Bytes got;
    std::size_t at = 0;
    for (std::size_t n : {3, 21, 13}) {
        Bytes buf(plain.begin() + static_cast<std::ptrdiff_t>(at),
                  plain.begin() + static_cast<std::ptrdiff_t>(at + n));
        // Extra room of 8 bytes beyond the part, since output can include bytes held from the
        // previous call.
        buf.resize(n + 8);
        CK_ULONG len = static_cast<CK_ULONG>(buf.size());
        ASSERT_EQ(f->C_EncryptUpdate(s, buf.data(), static_cast<CK_ULONG>(n), buf.data(), &len),
                  CKR_OK);
        // Only the first len bytes are output; any rest of buf is input now held in the context.
        got.insert(got.end(), buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(len));
        at += n;
    }
    Bytes last(8);
    CK_ULONG len = 8;
    // 37 is 4 blocks plus 5 bytes, so the final call pads the last 5 into one 8-byte block.
    ASSERT_EQ(finish(Dir::Encrypt, last.data(), &len), CKR_OK);
    EXPECT_EQ(join(got, last), expected);

    // One call decrypting over itself.
    ASSERT_EQ(init(Dir::Decrypt, CKM_DES3_CBC_PAD, iv, key), CKR_OK);
    Bytes buf = expected;
    len = static_cast<CK_ULONG>(buf.size());
    // len is both the 40-byte input length and the output capacity; on success it becomes the
    // 37-byte plaintext length written over the ciphertext.
    ASSERT_EQ(f->C_Decrypt(s, buf.data(), len, buf.data(), &len), CKR_OK);
    buf.resize(len);
    EXPECT_EQ(buf, plain);
}

} // namespace
