// CBC-MAC verification: known answers worked out here block by block with the
// library's ciphers (and the shared IDEA core), single- and multi-part, the
// prefix comparison, and the keys and parameters Init refuses.
#include <array>
#include <cstring>
#include <functional>
#include <memory>

#include <gtest/gtest.h>

#include "common/idea.h"
#include "common/openssl.h"
#include "tests/harness.h"

using namespace qvtest;

namespace {

using BlockFn = std::function<void(const std::uint8_t *in, std::uint8_t *out)>;

// CBC-MAC from a zero chaining value over data followed by 8 - (n mod 8)
// zero bytes; the first macLength bytes of the last block.
Bytes referenceMac(const BlockFn &encrypt, Bytes data, std::size_t macLength) {
    // Padding always adds 8 - n%8 bytes, so input that is already whole blocks still gains a full
    // zero block. For example, 21 bytes grow by 3 to 24, 8 bytes grow by 8 to 16, and an empty
    // input becomes one zero block.
    data.resize(data.size() + 8 - data.size() % 8, 0);
    std::uint8_t chain[8] = {};
    for (std::size_t at = 0; at < data.size(); at += 8) {
        for (int i = 0; i < 8; ++i)
            chain[i] ^= data[at + i];
        // The chain is encrypted in place, so every BlockFn is handed the same buffer as input and
        // output; the DES wrappers copy the input into a local block before encrypting.
        encrypt(chain, chain);
    }
    // macLength must be at most 8, because it reads from the single 8-byte chain.
    return Bytes(chain, chain + macLength);
}

// The key schedule is held by a shared_ptr so that every copy of the returned lambda uses the same
// schedule and keeps it alive. Only the first 8 key bytes are read, and the unchecked setter skips
// parity and weak-key checks.
BlockFn des(const Bytes &key) {
    auto ks = std::make_shared<DES_key_schedule>();
    DES_cblock k;
    std::memcpy(k, key.data(), 8);
    DES_set_key_unchecked(&k, ks.get());
    return [ks](const std::uint8_t *in, std::uint8_t *out) {
        DES_cblock block;
        std::memcpy(block, in, 8);
        DES_ecb_encrypt(&block, reinterpret_cast<DES_cblock *>(out), ks.get(), DES_ENCRYPT);
    };
}

// Triple DES E(K1) D(K2) E(K3); a 16-byte key uses K1 again as K3.
BlockFn des3(const Bytes &key) {
    auto ks = std::make_shared<std::array<DES_key_schedule, 3>>();
    for (std::size_t i = 0; i < 3; ++i) {
        DES_cblock k;
        // Offsets are 0, 8 and 16 for a 24-byte key. For a 16-byte key they are 0, 8 and 0, so the
        // key must hold at least 16 bytes.
        std::memcpy(k, key.data() + (i == 2 && key.size() == 16 ? 0 : 8 * i), 8);
        DES_set_key_unchecked(&k, &(*ks)[i]);
    }
    return [ks](const std::uint8_t *in, std::uint8_t *out) {
        DES_cblock block;
        std::memcpy(block, in, 8);
        DES_ecb3_encrypt(&block, reinterpret_cast<DES_cblock *>(out), &(*ks)[0], &(*ks)[1],
                         &(*ks)[2], DES_ENCRYPT);
    };
}

BlockFn rc2(const Bytes &key, int bits) {
    auto ks = std::make_shared<RC2_KEY>();
    // bits is RC2's effective key length, passed apart from the key's byte length. The cases below
    // use 64 for CKM_RC2_MAC and 40 for the general form, matching the first word of their
    // parameters.
    RC2_set_key(ks.get(), static_cast<int>(key.size()), key.data(), bits);
    return [ks](const std::uint8_t *in, std::uint8_t *out) {
        RC2_ecb_encrypt(in, out, ks.get(), RC2_ENCRYPT);
    };
}

BlockFn idea(const Bytes &key, bool masked) {
    auto ks = std::make_shared<qv::idea::KeySchedule>();
    // The schedule is expanded once. masked picks between the masked and plain block routines of
    // the shared IDEA core for every block.
    qv::idea::expandEncryptKey(key.data(), *ks);
    return [ks, masked](const std::uint8_t *in, std::uint8_t *out) {
        if (masked)
            qv::idea::maskedEncryptBlock(*ks, in, out);
        else
            qv::idea::cryptBlock(*ks, in, out);
    };
}

// Lays each word out in native byte order and width, the way a CK_ULONG parameter sits in memory.
// On an 8-byte CK_ULONG, {40, 7} gives 16 bytes.
Bytes ulongBytes(std::initializer_list<CK_ULONG> words) {
    Bytes out;
    for (CK_ULONG w : words) {
        const auto *p = reinterpret_cast<const std::uint8_t *>(&w);
        out.insert(out.end(), p, p + sizeof w);
    }
    return out;
}

// Members initialise in declaration order: the card, then the module, then its function list, and
// then a session opened through it. Each test therefore starts with a fresh session.
class MacTest : public ::testing::Test {
  protected:
    TestCard card;
    Module m;
    CK_FUNCTION_LIST *f = m.functions();
    CK_SESSION_HANDLE s = initAndOpen(f);

    // withValue=false leaves CKA_VALUE out and verify=false sets CKA_VERIFY to false; the refusal
    // table uses both. If creation fails, the EXPECT records it and the handle stays 0.
    CK_OBJECT_HANDLE secretKey(const Bytes &value, bool withValue = true, bool verify = true) {
        CK_OBJECT_CLASS cls = CKO_SECRET_KEY;
        CK_BBOOL canVerify = verify ? CK_TRUE : CK_FALSE;
        Bytes v(value);
        std::vector<CK_ATTRIBUTE> templ{{CKA_CLASS, &cls, sizeof cls},
                                        {CKA_VERIFY, &canVerify, sizeof canVerify}};
        if (withValue) templ.push_back({CKA_VALUE, v.data(), v.size()});
        CK_OBJECT_HANDLE h = 0;
        EXPECT_EQ(f->C_CreateObject(s, templ.data(), templ.size(), &h), CKR_OK);
        return h;
    }
    CK_RV init(CK_MECHANISM_TYPE type, CK_OBJECT_HANDLE key, Bytes param = {},
               bool nullParam = false) {
        // With nullParam the pointer is null but the length is still param.size(), so the "no
        // parameter" case sends a null pointer with a nonzero length.
        CK_MECHANISM mech{type, nullParam ? nullptr : param.data(), param.size()};
        return f->C_VerifyInit(s, &mech, key);
    }
    // Works on copies because C_Verify takes non-const pointers.
    CK_RV verify(Bytes data, Bytes mac) {
        return f->C_Verify(s, data.data(), data.size(), mac.data(), mac.size());
    }
};

const Bytes DES_KEY = fromHex("133457799bbcdff1");

TEST_F(MacTest, DesMacOfOneBlockAndOfNothingAreKnownAnswers) {
    // Eight bytes of data are followed by a whole block of zeros:
    // C1 = E(00 01 .. 07), C2 = E(C1 XOR 0) = E(C1); the MAC is C2's first half.
    const BlockFn E = des(DES_KEY);
    const Bytes data = fromHex("0001020304050607");
    std::uint8_t c1[8], c2[8], zero[8] = {}, empty[8];
    E(data.data(), c1);
    E(c1, c2);
    // E(zero) is the MAC of empty input: no data pads to exactly one zero block.
    E(zero, empty);
    const CK_OBJECT_HANDLE key = secretKey(DES_KEY);

    ASSERT_EQ(init(CKM_DES_MAC, key), CKR_OK);
    EXPECT_EQ(verify(data, Bytes(c2, c2 + 4)), CKR_OK);
    ASSERT_EQ(init(CKM_DES_MAC, key), CKR_OK);
    EXPECT_EQ(verify({}, Bytes(empty, empty + 4)), CKR_OK);
    ASSERT_EQ(init(CKM_DES_MAC, key), CKR_OK);
    // C_VerifyFinal straight after init, with no update, must match the MAC of empty input.
    EXPECT_EQ(f->C_VerifyFinal(s, empty, 4), CKR_OK);
    // The single block without its zero block is not the MAC.
    ASSERT_EQ(init(CKM_DES_MAC, key), CKR_OK);
    EXPECT_EQ(verify(data, Bytes(c1, c1 + 4)), CKR_SIGNATURE_INVALID);
}

TEST_F(MacTest, EveryMacMechanismSingleAndMultiPart) {
    const Bytes key16 = fromHex("0123456789abcdeffedcba9876543210");
    const Bytes key24 = fromHex("0123456789abcdef23456789abcdef01456789abcdef0123");
    const struct {
        const char *name;
        CK_MECHANISM_TYPE mechanism;
        Bytes key;
        Bytes param;
        std::size_t macLength;
        BlockFn encrypt;
    } cases[] = {
        {"CKM_DES_MAC", CKM_DES_MAC, DES_KEY, {}, 4, des(DES_KEY)},
        {"CKM_DES_MAC_GENERAL 8", CKM_DES_MAC_GENERAL, DES_KEY, ulongBytes({8}), 8, des(DES_KEY)},
        {"CKM_DES_MAC_GENERAL 1", CKM_DES_MAC_GENERAL, DES_KEY, ulongBytes({1}), 1, des(DES_KEY)},
        {"CKM_DES3_MAC two-key", CKM_DES3_MAC, key16, {}, 4, des3(key16)},
        {"CKM_DES3_MAC three-key", CKM_DES3_MAC, key24, {}, 4, des3(key24)},
        {"CKM_DES3_MAC_GENERAL", CKM_DES3_MAC_GENERAL, key24, ulongBytes({6}), 6, des3(key24)},
        {"CKM_IDEA_MAC", CKM_IDEA_MAC, key16, {}, 4, idea(key16, false)},
        {"CKM_IDEA_MAC_GENERAL", CKM_IDEA_MAC_GENERAL, key16, ulongBytes({5}), 5,
         idea(key16, false)},
        {"CKM_RC2_MAC", CKM_RC2_MAC, key16, ulongBytes({64}), 4, rc2(key16, 64)},
        {"CKM_RC2_MAC_GENERAL", CKM_RC2_MAC_GENERAL, key16, ulongBytes({40, 7}), 7, rc2(key16, 40)},
        {"masked IDEA MAC", CKM_MASKED_IDEA_MAC, key16, {}, 4, idea(key16, true)},
        {"masked IDEA MAC general", CKM_MASKED_IDEA_MAC_GENERAL, key16, ulongBytes({8}), 8,
         idea(key16, true)},
    };
    // 21 bytes: two full blocks plus 5 bytes, padded with 3 zeros to a third block.
    const Bytes message = toBytes("twenty-one bytes long");
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        const CK_OBJECT_HANDLE key = secretKey(c.key);
        // Computed with the library ciphers, independently of the module under test.
        const Bytes mac = referenceMac(c.encrypt, message, c.macLength);

        ASSERT_EQ(init(c.mechanism, key, c.param), CKR_OK);
        EXPECT_EQ(verify(message, mac), CKR_OK);
        // A finished C_Verify ends the operation, so a second call with no new init is refused.
        // This is also why every later check starts with init.
        EXPECT_EQ(verify(message, mac), CKR_CRYPTOKI_NOT_INITIALIZED);

        // Parts of 3, 9, 0 and 9 bytes cross the block boundaries unevenly.
        ASSERT_EQ(init(c.mechanism, key, c.param), CKR_OK);
        // Offsets run 0, 3, 12, 12, 21, so the four parts cover the whole 21-byte message once.
        std::size_t at = 0;
        for (std::size_t n : {3u, 9u, 0u, 9u}) {
            EXPECT_EQ(f->C_VerifyUpdate(s, const_cast<std::uint8_t *>(message.data()) + at, n),
                      CKR_OK);
            at += n;
        }
        // C_VerifyFinal takes a non-const pointer, so it gets a copy.
        Bytes copy(mac);
        EXPECT_EQ(f->C_VerifyFinal(s, copy.data(), copy.size()), CKR_OK);

        // Only the MAC-length prefix of a longer signature counts; a shorter
        // one or a changed byte fails.
        Bytes longer(mac);
        longer.insert(longer.end(), {0xDE, 0xAD, 0xBE});
        Bytes changed(mac);
        // Flips the top bit of the last MAC byte. For the 1-byte MAC this is the only byte, and
        // the shortened signature below is empty.
        changed.back() ^= 0x80;
        const struct {
            Bytes signature;
            CK_RV expected;
        } signatures[] = {{longer, CKR_OK},
                          {Bytes(mac.begin(), mac.end() - 1), CKR_SIGNATURE_INVALID},
                          {changed, CKR_SIGNATURE_INVALID}};
        for (const auto &sig : signatures) {
            ASSERT_EQ(init(c.mechanism, key, c.param), CKR_OK);
            EXPECT_EQ(verify(message, sig.signature), sig.expected);
        }
    }
}

TEST_F(MacTest, InitRefusesBadParametersAndKeys) {
    const CK_OBJECT_HANDLE des = secretKey(DES_KEY);
    // Refused parameters: a general MAC length outside 1..8, a missing or too-short parameter, and
    // an RC2 general parameter with only one word. Refused keys: 20 bytes for triple DES, 7 for
    // DES, 15 for IDEA, plus keys without CKA_VALUE or with CKA_VERIFY false. Each secretKey call
    // in the table creates its own object.
    const struct {
        const char *what;
        CK_MECHANISM_TYPE mechanism;
        CK_OBJECT_HANDLE key;
        Bytes param;
        bool nullParam;
        CK_RV expected;
    } cases[] = {
        {"MAC longer than a block", CKM_DES_MAC_GENERAL, des, ulongBytes({9}), false,
         CKR_MECHANISM_PARAM_INVALID},
        {"MAC of no bytes", CKM_DES_MAC_GENERAL, des, ulongBytes({0}), false,
         CKR_MECHANISM_PARAM_INVALID},
        {"RC2 MAC longer than a block", CKM_RC2_MAC_GENERAL, secretKey(Bytes(16, 1)),
         ulongBytes({64, 4096}), false, CKR_MECHANISM_PARAM_INVALID},
        {"no parameter", CKM_DES_MAC_GENERAL, des, ulongBytes({4}), true,
         CKR_MECHANISM_PARAM_INVALID},
        {"short parameter", CKM_DES_MAC_GENERAL, des, Bytes(sizeof(CK_ULONG) - 1, 4), false,
         CKR_MECHANISM_PARAM_INVALID},
        {"RC2 without effective bits",
         CKM_RC2_MAC,
         secretKey(Bytes(16, 1)),
         {},
         true,
         CKR_MECHANISM_PARAM_INVALID},
        {"RC2 general with bits only", CKM_RC2_MAC_GENERAL, secretKey(Bytes(16, 1)),
         ulongBytes({64}), false, CKR_MECHANISM_PARAM_INVALID},
        {"triple DES key of 20 bytes",
         CKM_DES3_MAC,
         secretKey(Bytes(20, 1)),
         {},
         false,
         CKR_GENERAL_ERROR},
        {"DES key of 7 bytes", CKM_DES_MAC, secretKey(Bytes(7, 1)), {}, false, CKR_GENERAL_ERROR},
        {"IDEA key of 15 bytes",
         CKM_IDEA_MAC,
         secretKey(Bytes(15, 1)),
         {},
         false,
         CKR_GENERAL_ERROR},
        {"no CKA_VALUE", CKM_DES_MAC, secretKey({}, false), {}, false, CKR_GENERAL_ERROR},
        {"no CKA_VERIFY",
         CKM_DES_MAC,
         secretKey(DES_KEY, true, false),
         {},
         false,
         CKR_GENERAL_ERROR},
        {"mechanism 0x80000008", CKM_VENDOR_DEFINED + 8, des, {}, false, CKR_MECHANISM_INVALID},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(init(c.mechanism, c.key, c.param, c.nullParam), c.expected);
        // After a refused init no verification is active, so a following C_Verify reports
        // CKR_CRYPTOKI_NOT_INITIALIZED.
        EXPECT_EQ(verify(Bytes(8), Bytes(8)), CKR_CRYPTOKI_NOT_INITIALIZED);
    }
}

} // namespace
