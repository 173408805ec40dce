// RSA encryption and decryption through the module: PKCS #1 and raw, public
// and private key objects, the length limits, key objects the blocks cannot
// hold, and decryption by parts on the card.
#include <fstream>
#include <string>

#include "tests/cipher_host.h"

using namespace qvtest;

namespace {

// A 1024-bit test key: its PEM form for the card, its components for the
// key objects.
constexpr const char *KEY_PEM = R"(-----BEGIN RSA PRIVATE KEY-----
MIICXgIBAAKBgQDcpM/oDgeEpgsX0pfIoIoEYA3YWmZHKVP4WEUoH736JayaH4yB
Nqwclgeb/9n2oM2w7vuSxIClSj6bO+zZKtvdq+VSXHAKTSIgtQhPgh7PlrHURbr2
xGAOGIAfSKJOxfeOuVbSQQWov2lg2ksKgaXTu5S7wOxk5jZ7VZhf7rKFewIDAQAB
AoGBAMEgsaqYvRPqksMjXiAKBUSXHwdE+UlIb2ttN/tK7WrLFy1AeCeRx0yuNbLi
W9J4JhK83A83WLNVLT+LUGE2FoNtDVYLXQrnGGiREi3/VSygNF2kNRYe3BhAGypI
cILyOh77Q+cIqz5ikur+vkYPhX0TmXWv4gwcCB/UQDEBk1ohAkEA8vy2oZEfj/+J
UairNYt3XfJi8b4kldxBoxkQX1YIO1uKlDA77lRvPFCDLZ2FkWklqoFWVNKJtk2U
+CGvfvPPHQJBAOh1xwPruUqJCg5NPd0i0AfnPfNZMGq74+VdurposmuP2rT7BUyz
ul6oWDayCDAuV85kKnRnIgKjiCVyhjqjC3cCQQCFtktJ3XJg613FcevFK1okeJ26
Kcg4L1xvQ/ueetlM0LMRmPlhzVTo++Uz1NsLibEQgtvfEXx2tXqkkOTiF4iBAkEA
lKI6Dhe68h2NgHeDBtIrkeIZim+MtbJNlWrI6kfnTT896FpYmSKSF9QsE0ziT2xS
WHVTb/pBlM5bTxZbHUMDIQJAKtdtPIkJhb6Jfr2gQrUjw7SssPOeqGPEoRaOAaA2
/fffSS7CYKBzVI0Prw7PVzBnF9t2N7M2bct0UsfKkmzAqg==
-----END RSA PRIVATE KEY-----
)";

const Bytes N = fromHex("dca4cfe80e0784a60b17d297c8a08a04600dd85a66472953f85845281fbdfa25"
                        "ac9a1f8c8136ac1c96079bffd9f6a0cdb0eefb92c480a54a3e9b3becd92adbdd"
                        "abe5525c700a4d2220b5084f821ecf96b1d445baf6c4600e18801f48a24ec5f7"
                        "8eb956d24105a8bf6960da4b0a81a5d3bb94bbc0ec64e6367b55985feeb2857b");
const Bytes E = fromHex("010001");
const Bytes D = fromHex("c120b1aa98bd13ea92c3235e200a0544971f0744f949486f6b6d37fb4aed6acb"
                        "172d40782791c74cae35b2e25bd2782612bcdc0f3758b3552d3f8b5061361683"
                        "6d0d560b5d0ae7186891122dff552ca0345da435161edc18401b2a487082f23a"
                        "1efb43e708ab3e6292eafebe460f857d139975afe20c1c081fd4403101935a21");
const Bytes P = fromHex("f2fcb6a1911f8fff8951a8ab358b775df262f1be2495dc41a319105f56083b5b"
                        "8a94303bee546f3c50832d9d85916925aa815654d289b64d94f821af7ef3cf1d");
const Bytes Q = fromHex("e875c703ebb94a890a0e4d3ddd22d007e73df359306abbe3e55dbaba68b26b8f"
                        "dab4fb054cb3ba5ea85836b208302e57ce642a74672202a3882572863aa30b77");
const Bytes DP = fromHex("85b64b49dd7260eb5dc571ebc52b5a24789dba29c8382f5c6f43fb9e7ad94cd0"
                         "b31198f961cd54e8fbe533d4db0b89b11082dbdf117c76b57aa490e4e2178881");
const Bytes DQ = fromHex("94a23a0e17baf21d8d80778306d22b91e2198a6f8cb5b24d956ac8ea47e74d3f"
                         "3de85a5899229217d42c134ce24f6c525875536ffa4194ce5b4f165b1d430321");
const Bytes QINV = fromHex("2ad76d3c890985be897ebda042b523c3b4acb0f39ea863c4a1168e01a036fdf7"
                           "df492ec260a073548d0faf0ecf57306717db7637b3366dcb7452c7ca926cc0aa");

const Bytes CARD_KEY_ID = fromHex("0000abcd");

Bytes pattern(std::size_t n, std::uint8_t seed = 5) {
    Bytes v(n);
    for (std::size_t i = 0; i < n; ++i)
        v[i] = static_cast<std::uint8_t>(seed + 13 * i);
    return v;
}

// A raw block below the modulus: a zero byte, then the pattern.
Bytes rawBlock(std::uint8_t seed = 5) {
    Bytes b = pattern(128, seed);
    b[0] = 0;
    return b;
}

// The data of a PKCS #1 block of the given type, after checking its form.
Bytes pkcs1Data(const Bytes &block, std::uint8_t type) {
    EXPECT_EQ(block.size(), 128u);
    EXPECT_EQ(block[0], 0);
    EXPECT_EQ(block[1], type);
    std::size_t i = 2;
    while (i < block.size() && block[i] != 0) {
        if (type == 1) {
            EXPECT_EQ(block[i], 0xff);
        }
        ++i;
    }
    EXPECT_GE(i, 10u);
    return i < block.size() ? Bytes(block.begin() + static_cast<std::ptrdiff_t>(i) + 1, block.end())
                            : Bytes{};
}

class Rsa : public CipherHost {
  protected:
    CK_OBJECT_HANDLE publicKey(const Bytes &modulus = N) {
        Template t;
        t.word(CKA_CLASS, CKO_PUBLIC_KEY)
            .word(CKA_KEY_TYPE, CKK_RSA)
            .bytes(CKA_MODULUS, modulus)
            .bytes(CKA_PUBLIC_EXPONENT, E)
            .flag(CKA_ENCRYPT, true)
            .flag(CKA_DECRYPT, true);
        return create(t);
    }
    // With `skip` set, that component is left out.
    CK_OBJECT_HANDLE privateKey(const Bytes &cardKeyId = {}, CK_ATTRIBUTE_TYPE skip = 0,
                                const Bytes &prime1 = P) {
        Template t;
        t.word(CKA_CLASS, CKO_PRIVATE_KEY).word(CKA_KEY_TYPE, CKK_RSA);
        const std::pair<CK_ATTRIBUTE_TYPE, const Bytes *> parts[] = {
            {CKA_MODULUS, &N},      {CKA_PUBLIC_EXPONENT, &E}, {CKA_PRIVATE_EXPONENT, &D},
            {CKA_PRIME_1, &prime1}, {CKA_PRIME_2, &Q},         {CKA_EXPONENT_1, &DP},
            {CKA_EXPONENT_2, &DQ},  {CKA_COEFFICIENT, &QINV},
        };
        for (const auto &[type, value] : parts) {
            if (type != skip) t.bytes(type, *value);
        }
        if (!cardKeyId.empty()) t.bytes(CKA_CARD_KEY_ID, cardKeyId);
        t.flag(CKA_ENCRYPT, true).flag(CKA_DECRYPT, true);
        return create(t);
    }

    Bytes encryptWith(CK_MECHANISM_TYPE mech, CK_OBJECT_HANDLE key, const Bytes &data) {
        EXPECT_EQ(init(Dir::Encrypt, mech, {}, key), CKR_OK);
        return oneShot(Dir::Encrypt, data);
    }
    Bytes decryptWith(CK_MECHANISM_TYPE mech, CK_OBJECT_HANDLE key, const Bytes &data) {
        EXPECT_EQ(init(Dir::Decrypt, mech, {}, key), CKR_OK);
        return oneShot(Dir::Decrypt, data);
    }

    // Stores the test key on the card under CARD_KEY_ID.
    void provisionCardKey() {
        const std::string path = dir.path() + "/key.pem";
        std::ofstream(path) << KEY_PEM;
        const ToolResult r = qvcard({"add-key", toHex(CARD_KEY_ID), "--key", path});
        ASSERT_EQ(r.status, 0) << r.err;
    }
    // Card-library calls of the raw private-key operation since the last
    // clear.
    std::vector<std::string> cardCalls() {
        std::vector<std::string> calls;
        for (const std::string &line : cardLog()) {
            if (line.find("SignDataRaw") != std::string::npos) calls.push_back(line);
        }
        return calls;
    }

    TempDir dir;
};

TEST_F(Rsa, SoftwareRoundTripsWithEitherKey) {
    const CK_OBJECT_HANDLE pub = publicKey(), priv = privateKey();
    struct Case {
        const char *name;
        CK_MECHANISM_TYPE mechanism;
        bool publicEncrypts;
        Bytes data;
    };
    const Case cases[] = {
        {"PKCS public to private, 117 bytes", CKM_RSA_PKCS, true, pattern(117)},
        {"PKCS private to public, 1 byte", CKM_RSA_PKCS, false, pattern(1)},
        {"raw public to private", CKM_RSA_X_509, true, rawBlock()},
        {"raw private to public", CKM_RSA_X_509, false, rawBlock(9)},
    };
    for (const Case &tc : cases) {
        SCOPED_TRACE(tc.name);
        const CK_OBJECT_HANDLE enc = tc.publicEncrypts ? pub : priv;
        const CK_OBJECT_HANDLE dec = tc.publicEncrypts ? priv : pub;
        const Bytes c = encryptWith(tc.mechanism, enc, tc.data);
        ASSERT_EQ(c.size(), 128u);
        EXPECT_TRUE(ended(Dir::Encrypt));
        EXPECT_EQ(decryptWith(tc.mechanism, dec, c), tc.data);
        EXPECT_TRUE(ended(Dir::Decrypt));

        // By parts: one block per part, nothing at the end.
        ASSERT_EQ(init(Dir::Encrypt, tc.mechanism, {}, enc), CKR_OK);
        const Bytes byParts1 = byParts(Dir::Encrypt, tc.data, {tc.data.size()});
        ASSERT_EQ(byParts1.size(), 128u);
        EXPECT_TRUE(ended(Dir::Encrypt));
        EXPECT_EQ(decryptWith(tc.mechanism, dec, byParts1), tc.data);
        if (!tc.publicEncrypts) {
            // Decryption by parts with a public key stays in software.
            ASSERT_EQ(init(Dir::Decrypt, tc.mechanism, {}, pub), CKR_OK);
            EXPECT_EQ(byParts(Dir::Decrypt, c, {128}), tc.data);
        }
        // The padding the other side strips is PKCS #1: type 2 under the
        // public key, type 1 under the private key.
        if (tc.mechanism == CKM_RSA_PKCS) {
            const Bytes block = decryptWith(CKM_RSA_X_509, dec, c);
            EXPECT_EQ(pkcs1Data(block, tc.publicEncrypts ? 2 : 1), tc.data);
        }
    }
}

TEST_F(Rsa, LengthLimits) {
    const CK_OBJECT_HANDLE pub = publicKey();
    Bytes out(256);
    CK_ULONG len = 0;

    // The length is answered from the modulus without encrypting.
    ASSERT_EQ(init(Dir::Encrypt, CKM_RSA_PKCS, {}, pub), CKR_OK);
    Bytes big = pattern(4000);
    ASSERT_EQ(f->C_Encrypt(s, big.data(), 4000, nullptr, &len), CKR_OK);
    EXPECT_EQ(len, 128u);
    // 117 bytes fit a PKCS #1 block of 128, 118 do not.
    EXPECT_EQ(oneShot(Dir::Encrypt, pattern(117)).size(), 128u);
    ASSERT_EQ(init(Dir::Encrypt, CKM_RSA_PKCS, {}, pub), CKR_OK);
    Bytes d118 = pattern(118);
    len = 256;
    EXPECT_EQ(whole(Dir::Encrypt, d118, out.data(), &len), CKR_GENERAL_ERROR);
    EXPECT_TRUE(ended(Dir::Encrypt));

    // Raw RSA takes exactly 128 bytes: more is refused at once by parts,
    // and ends the single-part call.
    Bytes d129 = pattern(129), d127 = pattern(127);
    ASSERT_EQ(init(Dir::Encrypt, CKM_RSA_X_509, {}, pub), CKR_OK);
    len = 256;
    EXPECT_EQ(update(Dir::Encrypt, d129, out.data(), &len), CKR_DATA_LEN_RANGE);
    EXPECT_FALSE(ended(Dir::Encrypt));
    len = 256;
    EXPECT_EQ(whole(Dir::Encrypt, d129, out.data(), &len), CKR_GENERAL_ERROR);
    EXPECT_TRUE(ended(Dir::Encrypt));
    ASSERT_EQ(init(Dir::Encrypt, CKM_RSA_X_509, {}, pub), CKR_OK);
    len = 256;
    EXPECT_EQ(whole(Dir::Encrypt, d127, out.data(), &len), CKR_GENERAL_ERROR);
    EXPECT_TRUE(ended(Dir::Encrypt));

    // Decryption of more than a block, or of garbage, fails and ends.
    const CK_OBJECT_HANDLE priv = privateKey();
    for (Bytes bad : {pattern(129), pattern(128, 0xff), Bytes(128, 0)}) {
        ASSERT_EQ(init(Dir::Decrypt, CKM_RSA_PKCS, {}, priv), CKR_OK);
        len = 256;
        EXPECT_EQ(whole(Dir::Decrypt, bad, out.data(), &len), CKR_GENERAL_ERROR);
        EXPECT_TRUE(ended(Dir::Decrypt));
    }
}

TEST_F(Rsa, EachPartIsItsOwnBlock) {
    const CK_OBJECT_HANDLE pub = publicKey(), priv = privateKey();
    ASSERT_EQ(init(Dir::Encrypt, CKM_RSA_PKCS, {}, pub), CKR_OK);
    const Bytes a = pattern(20, 1), b = pattern(30, 2);
    const Bytes both = byParts(Dir::Encrypt, a, {20});
    ASSERT_EQ(both.size(), 128u);
    ASSERT_EQ(init(Dir::Encrypt, CKM_RSA_PKCS, {}, pub), CKR_OK);
    Bytes joined = a;
    joined.insert(joined.end(), b.begin(), b.end());
    const Bytes two = byParts(Dir::Encrypt, joined, {20, 30});
    ASSERT_EQ(two.size(), 256u);
    EXPECT_EQ(decryptWith(CKM_RSA_PKCS, priv, Bytes(two.begin(), two.begin() + 128)), a);
    EXPECT_EQ(decryptWith(CKM_RSA_PKCS, priv, Bytes(two.begin() + 128, two.end())), b);
}

TEST_F(Rsa, LeadingZerosOfTheModulusAreDropped) {
    Bytes padded(3, 0);
    padded.insert(padded.end(), N.begin(), N.end());
    const Bytes block = rawBlock();
    const Bytes plain = encryptWith(CKM_RSA_X_509, publicKey(), block);
    const Bytes zeros = encryptWith(CKM_RSA_X_509, publicKey(padded), block);
    EXPECT_EQ(zeros, plain);
}

TEST_F(Rsa, KeysTheBlocksCannotHoldAreRefused) {
    Bytes n2048 = N;
    n2048.insert(n2048.end(), N.begin(), N.end());
    Bytes p65 = P;
    p65.insert(p65.begin(), 0x01);
    Template secret;
    secret.word(CKA_CLASS, CKO_SECRET_KEY).bytes(CKA_MODULUS, N).bytes(CKA_PUBLIC_EXPONENT, E);
    secret.flag(CKA_ENCRYPT, true).flag(CKA_DECRYPT, true);
    Template noClass;
    noClass.bytes(CKA_MODULUS, N).bytes(CKA_PUBLIC_EXPONENT, E).flag(CKA_ENCRYPT, true);
    Template noExponent;
    noExponent.word(CKA_CLASS, CKO_PUBLIC_KEY).bytes(CKA_MODULUS, N).flag(CKA_ENCRYPT, true);
    struct Case {
        const char *name;
        CK_OBJECT_HANDLE key;
    };
    const Case cases[] = {
        {"2048-bit modulus", publicKey(n2048)},
        {"zero modulus", publicKey(Bytes(128, 0))},
        {"65-byte prime", privateKey({}, 0, p65)},
        {"no coefficient", privateKey({}, CKA_COEFFICIENT)},
        {"no private exponent", privateKey({}, CKA_PRIVATE_EXPONENT)},
        {"secret key", create(secret)},
        {"no class", create(noClass)},
        {"no public exponent", create(noExponent)},
    };
    for (const Case &tc : cases) {
        SCOPED_TRACE(tc.name);
        for (CK_MECHANISM_TYPE mech : {CKM_RSA_PKCS, CKM_RSA_X_509}) {
            EXPECT_EQ(init(Dir::Encrypt, mech, {}, tc.key), CKR_GENERAL_ERROR);
            EXPECT_TRUE(ended(Dir::Encrypt));
        }
    }
}

TEST_F(Rsa, DecryptionByPartsGoesToTheCard) {
    provisionCardKey();
    const CK_OBJECT_HANDLE pub = publicKey(), priv = privateKey(CARD_KEY_ID);

    struct Case {
        const char *name;
        CK_MECHANISM_TYPE mechanism;
        Bytes plain;
    };
    const Case cases[] = {
        {"PKCS", CKM_RSA_PKCS, pattern(50)},
        {"PKCS, 117 bytes", CKM_RSA_PKCS, pattern(117)},
        {"raw", CKM_RSA_X_509, rawBlock()},
    };
    for (const Case &tc : cases) {
        SCOPED_TRACE(tc.name);
        const Bytes c = encryptWith(tc.mechanism, pub, tc.plain);
        cardLogClear();
        ASSERT_EQ(init(Dir::Decrypt, tc.mechanism, {}, priv), CKR_OK);
        // Query, too small, real call: the card works every time.
        EXPECT_EQ(byParts(Dir::Decrypt, c, {128}), tc.plain);
        EXPECT_TRUE(ended(Dir::Decrypt));
        const std::vector<std::string> calls = cardCalls();
        EXPECT_EQ(calls.size(), 3u);
        for (const std::string &call : calls) {
            EXPECT_NE(call.find("in=128"), std::string::npos) << call;
            EXPECT_NE(call.find("0000abcd"), std::string::npos) << call;
        }
        // The single-part call stays in software.
        cardLogClear();
        EXPECT_EQ(decryptWith(tc.mechanism, priv, c), tc.plain);
        EXPECT_TRUE(cardCalls().empty());
    }
}

TEST_F(Rsa, CardDecryptionFailuresEndTheOperation) {
    provisionCardKey();
    const CK_OBJECT_HANDLE pub = publicKey();
    const Bytes good = encryptWith(CKM_RSA_PKCS, pub, pattern(40));
    // A raw block that is not of type 2.
    Bytes type1 = rawBlock();
    type1[1] = 1;
    const Bytes notType2 = encryptWith(CKM_RSA_X_509, pub, type1);
    // A type-2 block with only 7 bytes of padding.
    Bytes shortPad = rawBlock();
    shortPad[1] = 2;
    for (std::size_t i = 2; i < 128; ++i)
        shortPad[i] |= 1;
    shortPad[9] = 0;
    const Bytes badPad = encryptWith(CKM_RSA_X_509, pub, shortPad);

    struct Case {
        const char *name;
        Bytes keyId;
        Bytes input;
        bool cardFails;
        CK_RV expected;
        std::size_t cardCalls;
    };
    const Case cases[] = {
        {"key without a card key id", {}, good, false, CKR_GENERAL_ERROR, 0},
        {"card key id of 3 bytes", fromHex("0000ab"), good, false, CKR_GENERAL_ERROR, 0},
        {"unknown card key", fromHex("00001234"), good, false, CKR_HOST_MEMORY, 1},
        {"card fails", CARD_KEY_ID, good, true, CKR_HOST_MEMORY, 1},
        {"not a type-2 block", CARD_KEY_ID, notType2, false, CKR_GENERAL_ERROR, 1},
        {"7 bytes of padding", CARD_KEY_ID, badPad, false, CKR_GENERAL_ERROR, 1},
        {"longer than a block", CARD_KEY_ID, pattern(129), false, CKR_GENERAL_ERROR, 0},
    };
    for (const Case &tc : cases) {
        SCOPED_TRACE(tc.name);
        const CK_OBJECT_HANDLE priv = privateKey(tc.keyId);
        if (tc.cardFails) {
            ASSERT_EQ(qvcard({"fail", "SignDataRaw"}).status, 0);
        }
        cardLogClear();
        ASSERT_EQ(init(Dir::Decrypt, CKM_RSA_PKCS, {}, priv), CKR_OK);
        Bytes in = tc.input, out(256, 0xee);
        CK_ULONG len = 256;
        EXPECT_EQ(update(Dir::Decrypt, in, out.data(), &len), tc.expected);
        EXPECT_EQ(len, 256u);
        EXPECT_EQ(out, Bytes(256, 0xee));
        EXPECT_TRUE(ended(Dir::Decrypt));
        EXPECT_EQ(cardCalls().size(), tc.cardCalls);
    }
}

} // namespace
