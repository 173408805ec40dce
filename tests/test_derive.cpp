// SSL 3.0 derivation: the master secret and the key material, checked against
// the construction written out here from the protocol's formulas
// (MD5(secret ‖ SHA-1(label ‖ secret ‖ random ‖ random)) per 16 bytes).
#include <gtest/gtest.h>

#include <string>

#include "common/kdf.h"
#include "tests/key_test_util.h"

using namespace qvtest;
using namespace keytest;

namespace {

// "A", "BB", "CCC", ...
Bytes label(std::size_t i) { return Bytes(i + 1, static_cast<std::uint8_t>('A' + i)); }

// Block i is MD5(secret ‖ SHA-1(label(i) ‖ secret ‖ r1 ‖ r2)), so 3 blocks give the 48-byte master
// secret. The caller picks the order of the randoms: client then server for the master secret, and
// server then client for the key block.
Bytes ssl3Blocks(const Bytes &secret, const Bytes &r1, const Bytes &r2, std::size_t blocks) {
    Bytes out;
    for (std::size_t i = 0; i < blocks; ++i) {
        const Bytes b = md5(cat({secret, sha1(cat({label(i), secret, r1, r2}))}));
        out.insert(out.end(), b.begin(), b.end());
    }
    return out;
}

// Byte i is seed + 7i modulo 256.
Bytes pattern(std::size_t n, std::uint8_t seed) {
    Bytes b(n);
    for (std::size_t i = 0; i < n; ++i)
        b[i] = static_cast<std::uint8_t>(seed + i * 7);
    return b;
}

// The count is bits / 128 + 1, where bits = 2 × (mac + key + iv) and the iv is left out when
// exportable. For example, 128/64/64 gives 512 / 128 + 1 = 5 blocks, or 384 / 128 + 1 = 4 when
// exportable. 320/320/0 gives 1280 / 128 + 1 = 11. The SIZE_MAX case shows that the sum must not
// wrap around to a small count.
TEST(Ssl3KeyBlock, BlockCountFollowsTheBitSum) {
    struct Case {
        std::size_t mac, key, iv;
        bool exportable;
        std::size_t blocks; // above 10: refused
    };
    const Case cases[] = {
        {128, 64, 64, false, 5},  {128, 64, 64, true, 4},
        {0, 0, 0, false, 1},      {160, 192, 64, false, 7},
        {320, 319, 0, false, 10}, {320, 320, 0, false, 11},
        {0, 0, 1000, true, 1},    {SIZE_MAX, SIZE_MAX, SIZE_MAX, false, 11},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(std::to_string(c.mac) + "/" + std::to_string(c.key) + "/" +
                     std::to_string(c.iv) + (c.exportable ? " export" : ""));
        const std::size_t n = qv::kdf::ssl3KeyBlockCount(c.mac, c.key, c.iv, c.exportable);
        // A count above the maximum only has to exceed it, so its exact value is left open.
        if (c.blocks <= qv::kdf::SSL3_MAX_BLOCKS)
            EXPECT_EQ(n, c.blocks);
        else
            EXPECT_GT(n, qv::kdf::SSL3_MAX_BLOCKS);
    }
}

class Derive : public KeyTest {
  protected:
    // 32-byte client and server randoms. randoms() points into these vectors, so its pointers stay
    // valid only while the fixture lives.
    Bytes client = pattern(32, 1), server = pattern(32, 77);

    CK_OBJECT_HANDLE baseKey(const Bytes &value) {
        return createObject(f, s, Template().word(CKA_CLASS, CKO_SECRET_KEY).add(CKA_VALUE, value));
    }
    CK_SSL3_RANDOM_DATA randoms() {
        return {client.data(), static_cast<CK_ULONG>(client.size()), server.data(),
                static_cast<CK_ULONG>(server.size())};
    }
};

// A 50-byte pre-master is cut to its first 48 bytes. The base key keeps its full value, and the
// version structure passed in stays 7.7 as given.
TEST_F(Derive, MasterSecretFromTheFirst48BytesOfThePreMaster) {
    for (std::size_t length : {48u, 50u}) {
        SCOPED_TRACE(length);
        const Bytes pre = pattern(length, 3);
        const CK_OBJECT_HANDLE base = baseKey(pre);
        CK_VERSION version{7, 7};
        CK_SSL3_MASTER_KEY_DERIVE_PARAMS params{randoms(), &version};
        CK_MECHANISM m{CKM_SSL3_MASTER_KEY_DERIVE, &params, sizeof params};
        CK_OBJECT_HANDLE h = 0;
        ASSERT_EQ(f->C_DeriveKey(s, &m, base, nullptr, 0, &h), CKR_OK);
        EXPECT_EQ(readKeyValue(f, s, h), ssl3Blocks(slice(pre, 0, 48), client, server, 3));
        EXPECT_EQ(readKeyValue(f, s, base), pre);
        EXPECT_EQ(version.major, 7);
        EXPECT_EQ(version.minor, 7);
    }
}

TEST_F(Derive, KeyMaterialIsCutFromTheKeyBlock) {
    struct Case {
        const char *name;
        CK_ULONG mac, key, iv;
        bool exportable;
    };
    const Case cases[] = {
        // 5 blocks (80 bytes), of which 64 are used.
        {"md5 mac, des, not export", 128, 64, 64, false},
        {"sha1 mac, 3des, not export", 160, 192, 64, false},
        {"md5 mac, rc2-40, export", 128, 40, 64, true},
        {"sha1 mac, rc4-40, export, no iv", 160, 40, 0, true},
    };
    const Bytes master = pattern(48, 200);
    const CK_OBJECT_HANDLE base = baseKey(master);
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // Bit sizes in bytes; for SHA-1 with 3DES, m = 20, k = 24 and v = 8.
        const std::size_t m = c.mac / 8, k = c.key / 8, v = c.iv / 8;
        // The key block uses the randoms in server-then-client order. 10 blocks (160 bytes) cover
        // every case here: the largest needs 2 × (20 + 24 + 8) = 104 bytes.
        const Bytes block = ssl3Blocks(master, server, client, 10);
        // Layout: client MAC, server MAC, client key, server key, client iv, server iv, each
        // following directly on the last.
        Bytes clientKey = slice(block, 2 * m, k), serverKey = slice(block, 2 * m + k, k);
        Bytes clientIv = slice(block, 2 * m + 2 * k, v),
              serverIv = slice(block, 2 * m + 2 * k + v, v);
        // Exportable keys become MD5(key ‖ own random ‖ other random), which is 16 bytes whatever
        // k is. Their ivs come only from MD5 of the two randoms, cut to v bytes.
        if (c.exportable) {
            clientKey = md5(cat({clientKey, client, server}));
            serverKey = md5(cat({serverKey, server, client}));
            clientIv = slice(md5(cat({client, server})), 0, v);
            serverIv = slice(md5(cat({server, client})), 0, v);
        }

        // The 0xEE prefill shows that only v bytes of each iv buffer are written. With v = 0 all
        // 16 stay untouched.
        Bytes ivClient(16, 0xEE), ivServer(16, 0xEE);
        CK_SSL3_KEY_MAT_OUT out{0, 0, 0, 0, ivClient.data(), ivServer.data()};
        CK_SSL3_KEY_MAT_PARAMS params{c.mac, c.key, c.iv, c.exportable, randoms(), &out};
        CK_MECHANISM mech{CKM_SSL3_KEY_AND_MAC_DERIVE, &params, sizeof params};
        // CKA_SENSITIVE false lets the test read back the derived values. The null key handle
        // pointer is accepted because the handles come back through out.
        Template t = Template().flag(CKA_SENSITIVE, false);
        ASSERT_EQ(f->C_DeriveKey(s, &mech, base, t.data(), t.count(), nullptr), CKR_OK);
        EXPECT_EQ(readKeyValue(f, s, out.hClientMacSecret), slice(block, 0, m));
        EXPECT_EQ(readKeyValue(f, s, out.hServerMacSecret), slice(block, m, m));
        EXPECT_EQ(readKeyValue(f, s, out.hClientKey), clientKey);
        EXPECT_EQ(readKeyValue(f, s, out.hServerKey), serverKey);
        EXPECT_EQ(slice(ivClient, 0, v), clientIv);
        EXPECT_EQ(slice(ivServer, 0, v), serverIv);
        EXPECT_EQ(slice(ivClient, v, 16 - v), Bytes(16 - v, 0xEE));
    }
}

TEST_F(Derive, RefusedBeforeAnyKeyIsMade) {
    const CK_OBJECT_HANDLE master = baseKey(pattern(48, 5));
    const CK_OBJECT_HANDLE short47 = baseKey(pattern(47, 5));
    const CK_OBJECT_HANDLE noValue = createObject(f, s, Template().word(CKA_CLASS, CKO_SECRET_KEY));
    Bytes iv(16);
    CK_SSL3_KEY_MAT_OUT out{0, 0, 0, 0, iv.data(), iv.data()};
    const CK_SSL3_KEY_MAT_PARAMS good{128, 64, 64, CK_FALSE, randoms(), &out};
    struct Case {
        const char *name;
        CK_OBJECT_HANDLE base;
        CK_SSL3_KEY_MAT_PARAMS params;
        CK_ULONG paramLen;
        CK_RV rv;
    };
    // Copies the valid parameters and changes a single field, so each case fails for one reason
    // only.
    auto with = [&](auto change) {
        CK_SSL3_KEY_MAT_PARAMS p = good;
        change(p);
        return p;
    };
    CK_SSL3_KEY_MAT_OUT noIv{0, 0, 0, 0, nullptr, iv.data()};
    const Case cases[] = {
        {"no parameter", master, good, 0, CKR_GENERAL_ERROR},
        {"short parameter", master, good, sizeof good - 1, CKR_MECHANISM_PARAM_INVALID},
        {"base key without value", noValue, good, sizeof good, CKR_GENERAL_ERROR},
        {"base key of 47 bytes", short47, good, sizeof good, CKR_KEY_SIZE_RANGE},
        {"null client random", master, with([](auto &p) { p.RandomInfo.pClientRandom = nullptr; }),
         sizeof good, CKR_MECHANISM_PARAM_INVALID},
        {"null server random", master, with([](auto &p) { p.RandomInfo.pServerRandom = nullptr; }),
         sizeof good, CKR_MECHANISM_PARAM_INVALID},
        {"no output structure", master, with([](auto &p) { p.pReturnedKeyMaterial = nullptr; }),
         sizeof good, CKR_MECHANISM_PARAM_INVALID},
        {"no client iv buffer", master, with([&](auto &p) { p.pReturnedKeyMaterial = &noIv; }),
         sizeof good, CKR_MECHANISM_PARAM_INVALID},
        {"640 bits: eleven blocks", master, with([](auto &p) { p.ulMacSizeInBits = 512; }),
         sizeof good, CKR_MECHANISM_PARAM_INVALID},
        {"huge sizes", master, with([](auto &p) { p.ulKeySizeInBits = ~0ul; }), sizeof good,
         CKR_MECHANISM_PARAM_INVALID},
        {"export iv above 16 bytes", master, with([](auto &p) {
             p.bIsExport = CK_TRUE;
             p.ulIVSizeInBits = 136;
         }),
         sizeof good, CKR_MECHANISM_PARAM_INVALID},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        CK_SSL3_KEY_MAT_PARAMS params = c.params;
        CK_MECHANISM m{CKM_SSL3_KEY_AND_MAC_DERIVE, c.paramLen ? &params : nullptr, c.paramLen};
        EXPECT_EQ(f->C_DeriveKey(s, &m, c.base, nullptr, 0, nullptr), c.rv);
        // A handle of 0 in either output structure shows that no key was created before the
        // refusal.
        EXPECT_EQ(out.hClientMacSecret, 0u);
        EXPECT_EQ(noIv.hClientMacSecret, 0u);
    }

    // The master-secret mechanism accepts a null version pointer. Its refusals follow: a short
    // base key, a null key handle pointer, a null mechanism, an unknown object handle and a
    // mechanism this derivation does not handle. h stays 0 through all of them.
    CK_SSL3_MASTER_KEY_DERIVE_PARAMS mp{randoms(), nullptr};
    CK_MECHANISM m{CKM_SSL3_MASTER_KEY_DERIVE, &mp, sizeof mp};
    CK_OBJECT_HANDLE h = 0;
    EXPECT_EQ(f->C_DeriveKey(s, &m, short47, nullptr, 0, &h), CKR_KEY_SIZE_RANGE);
    EXPECT_EQ(f->C_DeriveKey(s, &m, master, nullptr, 0, nullptr), CKR_ARGUMENTS_BAD);
    EXPECT_EQ(f->C_DeriveKey(s, nullptr, master, nullptr, 0, &h), CKR_ARGUMENTS_BAD);
    EXPECT_EQ(f->C_DeriveKey(s, &m, 4242, nullptr, 0, &h), CKR_OBJECT_HANDLE_INVALID);
    m.mechanism = CKM_TLS_MASTER_KEY_DERIVE;
    EXPECT_EQ(f->C_DeriveKey(s, &m, master, nullptr, 0, &h), CKR_MECHANISM_INVALID);
    EXPECT_EQ(h, 0u);
}

} // namespace
