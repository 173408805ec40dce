// Password-based key derivations checked against computations written here
// from the published formulas, and against OpenSSL's PKCS #12 derivation.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "common/kdf.h"
#include "common/md2.h"
#include "common/openssl.h"
#include "tests/key_test_util.h"

namespace {

using Bytes = std::vector<std::uint8_t>;
using keytest::cat;
using keytest::md5;
using keytest::sha1;
using keytest::slice;
using qv::kdf::PbeHash;

// Computes a one-shot MD2 digest with the project's own MD2 routines, alongside the md5 and sha1
// helpers from the test utilities.
Bytes md2(const Bytes &in) {
    qv::Md2Context ctx;
    qv::md2Init(ctx);
    qv::md2Update(ctx, in.data(), in.size());
    Bytes out(qv::MD2_DIGEST_SIZE);
    qv::md2Final(ctx, out.data());
    return out;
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

// Builds T by hashing P‖S the given number of times, widens it to 20 bytes, then requires
// pkcs5Derive's key and IV to be the slices at 0 and at ivOffset. For example, "md5 x0 short" has
// T = "pws", 3 bytes, padded with 17 zeros, so the key is 70 77 73 followed by five zero bytes and
// the IV is all zero.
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
        const Bytes pw = qvtest::toBytes(c.password), salt = qvtest::toBytes(c.salt);
        Bytes t = cat({pw, salt});
        for (std::size_t i = 0; i < c.iterations; ++i)
            t = c.hash == PbeHash::Md2 ? md2(t) : c.hash == PbeHash::Md5 ? md5(t) : sha1(t);
        // Zero-extending to 20 bytes lets the 8-byte slice at offset 12 fit for every hash, and it
        // supplies the zeros that stand beyond a short T.
        t.resize(std::max<std::size_t>(t.size(), 20), 0);

        // The IV starts as 0xEE, so any byte the derivation leaves unwritten shows up as a
        // mismatch.
        Bytes key(c.keyLen), iv(8, 0xEE);
        ASSERT_TRUE(qv::kdf::pkcs5Derive(c.hash, pw, salt, c.iterations, key,
                                         std::span<std::uint8_t, 8>(iv.data(), 8)));
        EXPECT_EQ(key, slice(t, 0, c.keyLen));
        EXPECT_EQ(iv, slice(t, c.ivOffset, 8));
    }
}

// 200 password bytes plus 56 salt bytes make 256 and are accepted; 57 make 257 and are refused, as
// is a 300-byte password on its own.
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
    // Every refused call must leave key and IV as they were last reset, all 0xAA.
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
    // The rows cover both IDs, passwords and salts past 64 bytes, empty inputs, embedded zero
    // bytes and output longer than one 20-byte SHA-1 block, where 50 bytes take three blocks.
    const Case cases[] = {
        {"3des key", qvtest::toBytes("smeg"), salt8, 1, 1, 24},
        {"3des iv", qvtest::toBytes("smeg"), salt8, 2, 1, 8},
        {"rc2-40 key, 2048 iterations", qvtest::toBytes("queeg"), salt8, 1, 2048, 5},
        {"three output blocks", qvtest::toBytes("password"), salt8, 1, 3, 50},
        {"64-byte password", Bytes(64, 0x41), salt8, 1, 2, 24},
        {"65-byte password, 70-byte salt", Bytes(65, 0x42), Bytes(70, 0x07), 1, 2, 45},
        {"empty password", {}, salt8, 1, 2, 24},
        {"empty salt", qvtest::toBytes("pw"), {}, 2, 1, 8},
        {"bytes with nulls, no terminator", {0x00, 0x61, 0x00, 0x62}, salt8, 1, 1, 24},
        {"zero iterations hash once", qvtest::toBytes("pw"), salt8, 1, 0, 24},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        Bytes expected(c.n);
        Bytes pw = c.password, salt = c.salt;
        // PKCS12_key_gen_uni hashes the password bytes exactly as given, so neither side adds a
        // conversion or a terminator. pw and salt are non-const copies to suit its pointer
        // parameters.
        ASSERT_EQ(PKCS12_key_gen_uni(pw.data(), static_cast<int>(pw.size()), salt.data(),
                                     static_cast<int>(salt.size()), c.id, c.iterations,
                                     static_cast<int>(c.n), expected.data(), EVP_sha1()),
                  1);
        Bytes got(c.n);
        // The same bytes go to the derivation under test, with the iteration count widened to
        // size_t; a count of 0 is passed through unchanged.
        qv::kdf::pkcs12DeriveSha1(c.password, c.salt, c.id, static_cast<std::size_t>(c.iterations),
                                  got);
        EXPECT_EQ(got, expected);
    }
}

} // namespace
