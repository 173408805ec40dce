// Secret-key generation: random keys with their default attributes, the SSL
// 3.0 pre-master secret and password-based keys.
#include <gtest/gtest.h>

#include <array>
#include <string>

#include "common/kdf.h"
#include "tests/key_test_util.h"

using namespace qvtest;
using namespace keytest;

namespace {

// Every test here works through the function list f and the session s that KeyTest provides;
// KeyGen only adds a shorthand for C_GenerateKey.
class KeyGen : public KeyTest {
  protected:
    // The template is taken by value, so the caller's template is left as it was. The mechanism
    // parameter defaults to null with length 0, which suits mechanisms that take no parameter. The
    // handle is written through h even when the call fails, and the length-error test relies on
    // that.
    CK_RV generate(CK_MECHANISM_TYPE type, Template t, CK_OBJECT_HANDLE &h, void *param = nullptr,
                   CK_ULONG paramLen = 0) {
        CK_MECHANISM m{type, param, paramLen};
        return f->C_GenerateKey(s, &m, t.data(), t.count(), &h);
    }
};

// A token object that is not private, so its entry lands in the card's public area, which
// publicEntries and cardRead("public") inspect.
Template publicToken() { return Template().flag(CKA_TOKEN, true).flag(CKA_PRIVATE, false); }

TEST_F(KeyGen, RandomKeysGetTheirLengthAndDefaultsAfterTheTemplate) {
    struct Case {
        const char *name;
        CK_MECHANISM_TYPE mechanism;
        CK_ULONG valueLen; // 0: no CKA_VALUE_LEN in the template
        // Expected byte count of the generated CKA_VALUE. RC2 asked for 10 gives 10; DES with no
        // length falls back to its fixed 8.
        std::size_t length;
        CK_KEY_TYPE keyType;
    };
    const Case cases[] = {
        {"rc2", CKM_RC2_KEY_GEN, 10, 10, CKK_RC2},
        {"rc4", CKM_RC4_KEY_GEN, 7, 7, CKK_RC4},
        {"des", CKM_DES_KEY_GEN, 0, 8, CKK_DES},
        {"des2", CKM_DES2_KEY_GEN, 0, 16, CKK_DES2},
        {"des3", CKM_DES3_KEY_GEN, 0, 24, CKK_DES3},
        {"idea", CKM_IDEA_KEY_GEN, 0, 16, CKK_IDEA},
        {"generic secret", CKM_GENERIC_SECRET_KEY_GEN, 256, 256, CKK_GENERIC_SECRET},
        {"masked idea", CKM_MASKED_IDEA_KEY_GEN, 0, 16, CKK_MASKED_IDEA},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // The label gives the entry a third caller attribute, so the order of the caller's
        // attributes can be checked against the defaults the library appends.
        Template t = publicToken().add(CKA_LABEL, toBytes("k"));
        if (c.valueLen != 0) t.word(CKA_VALUE_LEN, c.valueLen);
        CK_OBJECT_HANDLE h = 0;
        ASSERT_EQ(generate(c.mechanism, t, h), CKR_OK);

        // The token key's card entry was rewritten with its defaults and value.
        const auto entries = publicEntries();
        ASSERT_EQ(entries.size(), 1u);
        const AreaEntry &e = entries[0];
        // Expected order: the caller's attributes in template order, then the serial, class, key
        // type, local flag and value that the library appends behind them.
        std::vector<CK_ATTRIBUTE_TYPE> expected{CKA_TOKEN, CKA_PRIVATE, CKA_LABEL};
        if (c.valueLen != 0) expected.push_back(CKA_VALUE_LEN);
        expected.insert(expected.end(),
                        {CKA_OBJECT_SERIAL, CKA_CLASS, CKA_KEY_TYPE, CKA_LOCAL, CKA_VALUE});
        EXPECT_EQ(e.types(), expected);
        EXPECT_EQ(*e.find(CKA_CLASS), ulongBytes(CKO_SECRET_KEY));
        EXPECT_EQ(*e.find(CKA_KEY_TYPE), ulongBytes(c.keyType));
        // CKA_LOCAL is stored as the single byte 1, as a CK_BBOOL.
        EXPECT_EQ(*e.find(CKA_LOCAL), Bytes{1});
        EXPECT_EQ(e.find(CKA_VALUE)->size(), c.length);
        // The value read through the session handle must be byte for byte the one written to the
        // card entry.
        EXPECT_EQ(readKeyValue(f, s, h), *e.find(CKA_VALUE));

        // Destroying the key empties the area again for the next row.
        ASSERT_EQ(f->C_DestroyObject(s, h), CKR_OK);
    }
}

// DES3 generation with a contradicting key type and CKA_LOCAL set to false: the caller's values
// win and are not appended a second time. Only the serial, the class and the value are added.
TEST_F(KeyGen, CallersAttributesAreKeptAndNotDoubled) {
    CK_OBJECT_HANDLE h = 0;
    ASSERT_EQ(generate(CKM_DES3_KEY_GEN,
                       publicToken().word(CKA_KEY_TYPE, CKK_GENERIC_SECRET).flag(CKA_LOCAL, false),
                       h),
              CKR_OK);
    const auto entries = publicEntries();
    ASSERT_EQ(entries.size(), 1u);
    EXPECT_EQ(entries[0].types(),
              (std::vector<CK_ATTRIBUTE_TYPE>{CKA_TOKEN, CKA_PRIVATE, CKA_KEY_TYPE, CKA_LOCAL,
                                              CKA_OBJECT_SERIAL, CKA_CLASS, CKA_VALUE}));
    EXPECT_EQ(*entries[0].find(CKA_KEY_TYPE), ulongBytes(CKK_GENERIC_SECRET));
    EXPECT_EQ(*entries[0].find(CKA_LOCAL), Bytes{0});
}

// A session object (CKA_TOKEN false) still gets its 8-byte DES value, but nothing is written to
// the public area.
TEST_F(KeyGen, SessionKeysStayOffTheCard) {
    CK_OBJECT_HANDLE h = 0;
    ASSERT_EQ(generate(CKM_DES_KEY_GEN, Template().flag(CKA_TOKEN, false), h), CKR_OK);
    EXPECT_EQ(readKeyValue(f, s, h).size(), 8u);
    EXPECT_TRUE(cardRead("public").empty());
}

// Each failing row still yields a nonzero handle to an existing object, so the object is made
// before the length is judged and the caller must destroy it.
TEST_F(KeyGen, BadValueLengthsAreRefusedAndTheObjectStaysWithoutValue) {
    struct Case {
        const char *name;
        CK_MECHANISM_TYPE mechanism;
        Template t;
        CK_RV rv;
    };
    // RC4 and generic secret have no default length, so omitting it is a type error. Four raw
    // bytes do not match the size of a CK_ULONG, so that value is invalid. 257 exceeds the
    // 256-byte limit, and 21 exceeds the 20-byte limit of the SHA-1 PBE mechanism.
    const Case cases[] = {
        {"rc4 without length", CKM_RC4_KEY_GEN, Template(), CKR_ATTRIBUTE_TYPE_INVALID},
        {"generic without length", CKM_GENERIC_SECRET_KEY_GEN, Template(),
         CKR_ATTRIBUTE_TYPE_INVALID},
        {"length of 4 bytes", CKM_RC2_KEY_GEN, Template().add(CKA_VALUE_LEN, Bytes{16, 0, 0, 0}),
         CKR_ATTRIBUTE_VALUE_INVALID},
        {"length above 256", CKM_RC4_KEY_GEN, Template().word(CKA_VALUE_LEN, 257),
         CKR_KEY_SIZE_RANGE},
        {"sha1 pbe length above 20", CKM_PBE_SHA1_CAST128_CBC, Template().word(CKA_VALUE_LEN, 21),
         CKR_KEY_SIZE_RANGE},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // Every row is given the same PBE parameter, with no IV buffer, an empty password and
        // salt, and one iteration. The SHA-1 row returns KEY_SIZE_RANGE and gets a handle, so
        // these parameters get past the parameter checks.
        CK_PBE_PARAMS pbe{nullptr, nullptr, 0, nullptr, 0, 1};
        CK_OBJECT_HANDLE h = 0;
        EXPECT_EQ(generate(c.mechanism, c.t, h, &pbe, sizeof pbe), c.rv);
        ASSERT_NE(h, 0u);
        EXPECT_TRUE(exists(h));
        EXPECT_EQ(f->C_DestroyObject(s, h), CKR_OK);
        EXPECT_FALSE(exists(h));
    }
}

// An unknown session, a null mechanism or a null handle pointer is refused, and so are two
// key-generation mechanisms the library does not offer. h is still 0 at the end, so none of these
// calls wrote a handle.
TEST_F(KeyGen, RefusesBadCalls) {
    CK_OBJECT_HANDLE h = 0;
    Template t;
    CK_MECHANISM des{CKM_DES_KEY_GEN, nullptr, 0};
    EXPECT_EQ(f->C_GenerateKey(s + 100, &des, t.data(), 0, &h), CKR_SESSION_HANDLE_INVALID);
    EXPECT_EQ(f->C_GenerateKey(s, nullptr, t.data(), 0, &h), CKR_ARGUMENTS_BAD);
    EXPECT_EQ(f->C_GenerateKey(s, &des, t.data(), 0, nullptr), CKR_ARGUMENTS_BAD);
    EXPECT_EQ(generate(CKM_RC5_KEY_GEN, t, h), CKR_MECHANISM_INVALID);
    EXPECT_EQ(generate(CKM_PBE_MD5_CAST128_CBC, t, h), CKR_MECHANISM_INVALID);
    EXPECT_EQ(h, 0u);
}

// The version passed in is 9.9, yet the value starts with 3, 0. That makes 48 bytes: two version
// bytes and 46 random bytes. Two generations that differ show the tail is random.
TEST_F(KeyGen, PreMasterSecretIsVersionThreeZeroAndFortySixRandomBytes) {
    CK_VERSION version{9, 9};
    CK_OBJECT_HANDLE a = 0, b = 0;
    ASSERT_EQ(generate(CKM_SSL3_PRE_MASTER_KEY_GEN, Template(), a, &version, sizeof version),
              CKR_OK);
    ASSERT_EQ(generate(CKM_SSL3_PRE_MASTER_KEY_GEN, Template(), b, &version, sizeof version),
              CKR_OK);
    const Bytes va = readKeyValue(f, s, a), vb = readKeyValue(f, s, b);
    ASSERT_EQ(va.size(), 48u);
    EXPECT_EQ(va[0], 3);
    EXPECT_EQ(va[1], 0);
    EXPECT_NE(va, vb);
}

// The pre-master and password-based keys get their value in the store only:
// a token key's card entry keeps what it had when it was created.
TEST_F(KeyGen, ValueSetDirectlyLeavesTheCardEntryAsCreated) {
    // Both token keys end up with entries holding only the caller's two flags plus the serial,
    // with no class or value. Their values in the store are 48 bytes for the pre-master secret and
    // 8 for the MD5-DES key.
    CK_PBE_PARAMS pbe{nullptr, nullptr, 0, nullptr, 0, 1};
    CK_OBJECT_HANDLE pre = 0, pw = 0;
    ASSERT_EQ(generate(CKM_SSL3_PRE_MASTER_KEY_GEN, publicToken(), pre), CKR_OK);
    ASSERT_EQ(generate(CKM_PBE_MD5_DES_CBC, publicToken(), pw, &pbe, sizeof pbe), CKR_OK);
    const auto entries = publicEntries();
    ASSERT_EQ(entries.size(), 2u);
    for (const AreaEntry &e : entries)
        EXPECT_EQ(e.types(),
                  (std::vector<CK_ATTRIBUTE_TYPE>{CKA_TOKEN, CKA_PRIVATE, CKA_OBJECT_SERIAL}));
    EXPECT_EQ(readKeyValue(f, s, pre).size(), 48u);
    EXPECT_EQ(readKeyValue(f, s, pw).size(), 8u);
}

// ---- password-based keys ------------------------------------------------------------

struct PbeCase {
    const char *name;
    CK_MECHANISM_TYPE mechanism;
    CK_ULONG valueLen; // 0: none in the template
    std::size_t keyLength;
    // Selects the expected derivation: PKCS#12 with SHA-1 when true, otherwise PKCS#5 with the
    // given hash.
    bool pkcs12;
    qv::kdf::PbeHash hash;
};

// SHA-1 CAST128 gives 16 bytes by default and honours a requested 20. The DES3 and RC2-40
// mechanisms derive 24 and 5 bytes through PKCS#12.
const PbeCase PBE_CASES[] = {
    {"md2 des", CKM_PBE_MD2_DES_CBC, 0, 8, false, qv::kdf::PbeHash::Md2},
    {"md5 des", CKM_PBE_MD5_DES_CBC, 0, 8, false, qv::kdf::PbeHash::Md5},
    {"md5 cast", CKM_PBE_MD5_CAST_CBC, 0, 8, false, qv::kdf::PbeHash::Md5},
    {"md5 cast3", CKM_PBE_MD5_CAST3_CBC, 0, 8, false, qv::kdf::PbeHash::Md5},
    {"sha1 cast128 default", CKM_PBE_SHA1_CAST128_CBC, 0, 16, false, qv::kdf::PbeHash::Sha1},
    {"sha1 cast128 of 20", CKM_PBE_SHA1_CAST128_CBC, 20, 20, false, qv::kdf::PbeHash::Sha1},
    {"sha1 des3", CKM_PBE_SHA1_DES3_EDE_CBC, 0, 24, true, qv::kdf::PbeHash::Sha1},
    {"sha1 rc2-40", CKM_PBE_SHA1_RC2_40_CBC, 0, 5, true, qv::kdf::PbeHash::Sha1},
};

TEST_F(KeyGen, PasswordKeysAndIvsAreDerivedFromPasswordAndSalt) {
    Bytes password = toBytes("secret password"), salt = fromHex("0a535f523ee31d01");
    for (const PbeCase &c : PBE_CASES) {
        // Running 1 and 2 iterations shows the count is actually applied.
        for (CK_ULONG iterations : {1ul, 2ul}) {
            SCOPED_TRACE(std::string(c.name) + " x" + std::to_string(iterations));
            // The IV buffer is prefilled with 0xEE, so the comparison below proves the library
            // overwrote all 8 bytes with the derived IV.
            Bytes iv(8, 0xEE);
            CK_PBE_PARAMS pbe{iv.data(),   password.data(), password.size(),
                              salt.data(), salt.size(),     iterations};
            Template t;
            if (c.valueLen != 0) t.word(CKA_VALUE_LEN, c.valueLen);
            CK_OBJECT_HANDLE h = 0;
            ASSERT_EQ(generate(c.mechanism, t, h, &pbe, sizeof pbe), CKR_OK);

            Bytes key(c.keyLength), expectedIv(8);
            if (c.pkcs12) {
                // PKCS#12 derivation with ID 1 yields key material and with ID 2 the IV, from the
                // same password, salt and count.
                qv::kdf::pkcs12DeriveSha1(password, salt, 1, iterations, key);
                qv::kdf::pkcs12DeriveSha1(password, salt, 2, iterations, expectedIv);
            } else {
                // PKCS#5 fills the key and the 8-byte IV in one call, from the same password,
                // salt, hash and count.
                ASSERT_TRUE(qv::kdf::pkcs5Derive(c.hash, password, salt, iterations, key,
                                                 std::span<std::uint8_t, 8>(expectedIv)));
            }
            EXPECT_EQ(readKeyValue(f, s, h), key);
            EXPECT_EQ(iv, expectedIv);
        }
    }
}

// Every refused parameter must leave h at 0, unlike the length errors above, where an object was
// already made.
TEST_F(KeyGen, PasswordParametersAreCheckedBeforeAnyObjectIsMade) {
    Bytes password(200, 'p'), salt(57, 's');
    struct Case {
        const char *name;
        CK_PBE_PARAMS pbe;
        CK_ULONG paramLen;
    };
    // 200 + 57 = 257 bytes of password and salt, one more than the row at the end shows fitting.
    // In the huge-salt row, 1 + ~0ul wraps to 0 in unsigned arithmetic, yet the call must still be
    // refused.
    const Case cases[] = {
        {"no parameter", {}, 0},
        {"short parameter",
         {nullptr, password.data(), 8, nullptr, 0, 1},
         sizeof(CK_PBE_PARAMS) - 1},
        {"null password", {nullptr, nullptr, 8, salt.data(), 8, 1}, sizeof(CK_PBE_PARAMS)},
        {"null salt", {nullptr, password.data(), 8, nullptr, 8, 1}, sizeof(CK_PBE_PARAMS)},
        {"257 bytes of password and salt",
         {nullptr, password.data(), 200, salt.data(), 57, 1},
         sizeof(CK_PBE_PARAMS)},
        {"huge salt", {nullptr, password.data(), 1, salt.data(), ~0ul, 1}, sizeof(CK_PBE_PARAMS)},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        CK_PBE_PARAMS pbe = c.pbe;
        CK_OBJECT_HANDLE h = 0;
        // The no-parameter row passes a null pointer with length 0. The short row passes a length
        // one byte below sizeof(CK_PBE_PARAMS).
        EXPECT_EQ(
            generate(CKM_PBE_MD5_DES_CBC, Template(), h, c.paramLen ? &pbe : nullptr, c.paramLen),
            CKR_MECHANISM_PARAM_INVALID);
        EXPECT_EQ(h, 0u);
    }

    // 256 bytes fit the work buffer; without an IV buffer the IV is not handed back.
    CK_PBE_PARAMS pbe{nullptr, password.data(), 200, salt.data(), 56, 0};
    CK_OBJECT_HANDLE h = 0;
    ASSERT_EQ(generate(CKM_PBE_MD5_DES_CBC, Template(), h, &pbe, sizeof pbe), CKR_OK);
    // With 0 iterations the expected key is eight 'p' bytes, the first bytes of the password.
    EXPECT_EQ(readKeyValue(f, s, h), Bytes(8, 'p'));
}

} // namespace
