// Key derivations checked against computations written here from the
// published formulas (and OpenSSL's PKCS #12 derivation).
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "common/kdf.h"
#include "common/md2.h"
#include "common/openssl.h"

namespace {

using Bytes = std::vector<std::uint8_t>;
using qv::kdf::PbeHash;

Bytes bytesOf(const std::string &s) { return Bytes(s.begin(), s.end()); }

Bytes cat(std::initializer_list<Bytes> parts) {
    Bytes out;
    for (const Bytes &p : parts)
        out.insert(out.end(), p.begin(), p.end());
    return out;
}

Bytes md5(const Bytes &in) {
    Bytes out(MD5_DIGEST_LENGTH);
    MD5(in.data(), in.size(), out.data());
    return out;
}

Bytes sha1(const Bytes &in) {
    Bytes out(SHA_DIGEST_LENGTH);
    SHA1(in.data(), in.size(), out.data());
    return out;
}

Bytes md2(const Bytes &in) {
    qv::Md2Context ctx;
    qv::md2Init(ctx);
    qv::md2Update(ctx, in.data(), in.size());
    Bytes out(qv::MD2_DIGEST_SIZE);
    qv::md2Final(ctx, out.data());
    return out;
}

Bytes slice(const Bytes &b, std::size_t from, std::size_t n) {
    return Bytes(b.begin() + static_cast<std::ptrdiff_t>(from),
                 b.begin() + static_cast<std::ptrdiff_t>(from + n));
}

// ---- PKCS #5 v1.5 ------------------------------------------------------------

// T_1 = P ‖ S, T_i+1 = H(T_i); the key is the front of T, the IV the 8 bytes
// at ivOffset. Zero bytes stand beyond a short T.
struct Pbe5Case {
    const char *name;
    PbeHash hash;
    std::size_t iterations;
    std::size_t keyLen;
    std::size_t ivOffset;
    std::string password, salt;
};

TEST(Pkcs5Derive, MatchesIteratedDigestOfPasswordAndSalt) {
    const Pbe5Case cases[] = {
        {"md2 x1", PbeHash::Md2, 1, 8, 8, "password", "\x78\x57\x8e\x5a\x5d\x63\xcb\x06"},
        {"md2 x2", PbeHash::Md2, 2, 8, 8, "password", "saltsalt"},
        {"md5 x0", PbeHash::Md5, 0, 8, 8, "a longer password", "saltsalt"},
        {"md5 x1", PbeHash::Md5, 1, 8, 8, "password", "saltsalt"},
        {"md5 x2", PbeHash::Md5, 2, 8, 8, "password", "saltsalt"},
        {"sha1 x0", PbeHash::Sha1, 0, 16, 12, "a longer password", "saltsalt"},
        {"sha1 x1 16", PbeHash::Sha1, 1, 16, 12, "password", "saltsalt"},
        {"sha1 x2 20", PbeHash::Sha1, 2, 20, 12, "password", "saltsalt"},
        {"sha1 x5 1", PbeHash::Sha1, 5, 1, 12, "", ""},
        {"md5 x0 short, zero-filled", PbeHash::Md5, 0, 8, 8, "pw", "s"},
    };
    for (const Pbe5Case &c : cases) {
        SCOPED_TRACE(c.name);
        const Bytes pw = bytesOf(c.password), salt = bytesOf(c.salt);
        Bytes t = cat({pw, salt});
        for (std::size_t i = 0; i < c.iterations; ++i)
            t = c.hash == PbeHash::Md2 ? md2(t) : c.hash == PbeHash::Md5 ? md5(t) : sha1(t);
        t.resize(std::max<std::size_t>(t.size(), 20), 0);

        Bytes key(c.keyLen), iv(8, 0xEE);
        ASSERT_TRUE(qv::kdf::pkcs5Derive(c.hash, pw, salt, c.iterations, key,
                                         std::span<std::uint8_t, 8>(iv.data(), 8)));
        EXPECT_EQ(key, slice(t, 0, c.keyLen));
        EXPECT_EQ(iv, slice(t, c.ivOffset, 8));
    }
}

TEST(Pkcs5Derive, RefusesWhatDoesNotFitWithoutWriting) {
    const Bytes pw(200, 'p');
    Bytes key(8, 0xAA), iv(8, 0xAA);
    auto ivSpan = std::span<std::uint8_t, 8>(iv.data(), 8);
    // Password and salt fill the 256-byte work buffer exactly, or overflow it.
    EXPECT_TRUE(qv::kdf::pkcs5Derive(PbeHash::Md5, pw, Bytes(56, 's'), 1, key, ivSpan));
    key.assign(8, 0xAA);
    iv.assign(8, 0xAA);
    EXPECT_FALSE(qv::kdf::pkcs5Derive(PbeHash::Md5, pw, Bytes(57, 's'), 1, key, ivSpan));
    EXPECT_FALSE(qv::kdf::pkcs5Derive(PbeHash::Sha1, Bytes(300, 'p'), {}, 1, key, ivSpan));
    // Keys longer than the digest leaves for them.
    Bytes long9(9), long21(21);
    EXPECT_FALSE(qv::kdf::pkcs5Derive(PbeHash::Md2, pw, {}, 1, long9, ivSpan));
    EXPECT_FALSE(qv::kdf::pkcs5Derive(PbeHash::Sha1, pw, {}, 1, long21, ivSpan));
    EXPECT_EQ(key, Bytes(8, 0xAA));
    EXPECT_EQ(iv, Bytes(8, 0xAA));
}

// ---- PKCS #12 ---------------------------------------------------------------------

TEST(Pkcs12DeriveSha1, MatchesOpenSslOverTheSameRawPasswordBytes) {
    struct Case {
        const char *name;
        Bytes password, salt;
        std::uint8_t id;
        int iterations;
        std::size_t n;
    };
    const Bytes salt8 = {0x0A, 0x58, 0xCF, 0x64, 0x53, 0x0D, 0x82, 0x3F};
    const Case cases[] = {
        {"3des key", bytesOf("smeg"), salt8, 1, 1, 24},
        {"3des iv", bytesOf("smeg"), salt8, 2, 1, 8},
        {"rc2-40 key, 2048 iterations", bytesOf("queeg"), salt8, 1, 2048, 5},
        {"three output blocks", bytesOf("password"), salt8, 1, 3, 50},
        {"64-byte password", Bytes(64, 0x41), salt8, 1, 2, 24},
        {"65-byte password, 70-byte salt", Bytes(65, 0x42), Bytes(70, 0x07), 1, 2, 45},
        {"empty password", {}, salt8, 1, 2, 24},
        {"empty salt", bytesOf("pw"), {}, 2, 1, 8},
        {"bytes with nulls, no terminator", {0x00, 0x61, 0x00, 0x62}, salt8, 1, 1, 24},
        {"zero iterations hash once", bytesOf("pw"), salt8, 1, 0, 24},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        Bytes expected(c.n);
        Bytes pw = c.password, salt = c.salt;
        ASSERT_EQ(PKCS12_key_gen_uni(pw.data(), static_cast<int>(pw.size()), salt.data(),
                                     static_cast<int>(salt.size()), c.id, c.iterations,
                                     static_cast<int>(c.n), expected.data(), EVP_sha1()),
                  1);
        Bytes got(c.n);
        qv::kdf::pkcs12DeriveSha1(c.password, c.salt, c.id, static_cast<std::size_t>(c.iterations),
                                  got);
        EXPECT_EQ(got, expected);
    }
}

// ---- SSL 3.0 -------------------------------------------------------------------

Bytes label(std::size_t i) { return Bytes(i + 1, static_cast<std::uint8_t>('A' + i)); }

// The SSL 3.0 hash construction for `blocks` blocks.
Bytes ssl3Blocks(const Bytes &secret, const Bytes &r1, const Bytes &r2, std::size_t blocks) {
    Bytes out;
    for (std::size_t i = 0; i < blocks; ++i) {
        const Bytes b = md5(cat({secret, sha1(cat({label(i), secret, r1, r2}))}));
        out.insert(out.end(), b.begin(), b.end());
    }
    return out;
}

Bytes randomBytes(std::size_t n, std::uint8_t seed) {
    Bytes b(n);
    for (std::size_t i = 0; i < n; ++i)
        b[i] = static_cast<std::uint8_t>(seed + i * 7);
    return b;
}

TEST(Ssl3, MasterSecretIsThreeLabelledBlocks) {
    const Bytes pre = randomBytes(48, 3), client = randomBytes(32, 11),
                server = randomBytes(28, 99);
    Bytes master(48);
    qv::kdf::ssl3MasterSecret(std::span<const std::uint8_t, 48>(pre.data(), 48), client, server,
                              std::span<std::uint8_t, 48>(master.data(), 48));
    EXPECT_EQ(master, ssl3Blocks(pre, client, server, 3));
}

TEST(Ssl3, KeyBlockCountFollowsTheBitSum) {
    struct Case {
        std::size_t mac, key, iv;
        bool exportable;
        std::size_t blocks;
    };
    const Case cases[] = {
        {128, 64, 64, false, 5},  {128, 64, 64, true, 4},
        {0, 0, 0, false, 1},      {160, 192, 64, false, 7},
        {320, 319, 0, false, 10}, {320, 320, 0, false, 11},
        {0, 0, 1000, true, 1},    {SIZE_MAX, SIZE_MAX, SIZE_MAX, false, 31},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(std::to_string(c.mac) + "/" + std::to_string(c.key) + "/" +
                     std::to_string(c.iv) + (c.exportable ? " export" : ""));
        const std::size_t n = qv::kdf::ssl3KeyBlockCount(c.mac, c.key, c.iv, c.exportable);
        if (c.blocks <= qv::kdf::SSL3_MAX_BLOCKS)
            EXPECT_EQ(n, c.blocks);
        else
            EXPECT_GT(n, qv::kdf::SSL3_MAX_BLOCKS);
    }
}

TEST(Ssl3, KeyMaterialIsCutFromTheKeyBlock) {
    struct Case {
        const char *name;
        std::size_t mac, key, iv;
        bool exportable;
    };
    const Case cases[] = {
        {"md5 mac, des, not export", 128, 64, 64, false},
        {"sha1 mac, 3des, not export", 160, 192, 64, false},
        {"md5 mac, rc2-40, export", 128, 40, 64, true},
        {"sha1 mac, rc4-40, export, no iv", 160, 40, 0, true},
        {"nothing at all", 0, 0, 0, false},
    };
    const Bytes master = randomBytes(48, 200), client = randomBytes(32, 1),
                server = randomBytes(32, 77);
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        const std::size_t m = c.mac / 8, k = c.key / 8, v = c.iv / 8;
        // Enough blocks for every slice, whatever count the module chooses.
        const Bytes block = ssl3Blocks(master, server, client, 10);
        Bytes clientKey = slice(block, 2 * m, k), serverKey = slice(block, 2 * m + k, k);
        Bytes clientIv = slice(block, 2 * m + 2 * k, v),
              serverIv = slice(block, 2 * m + 2 * k + v, v);
        if (c.exportable) {
            clientKey = md5(cat({clientKey, client, server}));
            serverKey = md5(cat({serverKey, server, client}));
            clientIv = slice(md5(cat({client, server})), 0, v);
            serverIv = slice(md5(cat({server, client})), 0, v);
        }

        qv::kdf::Ssl3KeyMaterial got;
        ASSERT_TRUE(qv::kdf::ssl3KeyMaterial(std::span<const std::uint8_t, 48>(master.data(), 48),
                                             client, server, c.mac, c.key, c.iv, c.exportable,
                                             got));
        EXPECT_EQ(Bytes(got.clientMac.begin(), got.clientMac.end()), slice(block, 0, m));
        EXPECT_EQ(Bytes(got.serverMac.begin(), got.serverMac.end()), slice(block, m, m));
        EXPECT_EQ(Bytes(got.clientKey.begin(), got.clientKey.end()), clientKey);
        EXPECT_EQ(Bytes(got.serverKey.begin(), got.serverKey.end()), serverKey);
        EXPECT_EQ(Bytes(got.clientIv.begin(), got.clientIv.end()), clientIv);
        EXPECT_EQ(Bytes(got.serverIv.begin(), got.serverIv.end()), serverIv);
    }
}

TEST(Ssl3, KeyMaterialRefusesSizesBeyondTenBlocksOrTheExportIv) {
    const Bytes master(48, 1), client(32, 2), server(32, 3);
    const auto m = std::span<const std::uint8_t, 48>(master.data(), 48);
    qv::kdf::Ssl3KeyMaterial out;
    EXPECT_TRUE(qv::kdf::ssl3KeyMaterial(m, client, server, 320, 256, 63, false, out));
    EXPECT_FALSE(qv::kdf::ssl3KeyMaterial(m, client, server, 320, 256, 64, false, out));
    EXPECT_FALSE(qv::kdf::ssl3KeyMaterial(m, client, server, SIZE_MAX, 8, 8, false, out));
    EXPECT_TRUE(qv::kdf::ssl3KeyMaterial(m, client, server, 128, 40, 128, true, out));
    EXPECT_FALSE(qv::kdf::ssl3KeyMaterial(m, client, server, 128, 40, 136, true, out));
}

} // namespace
