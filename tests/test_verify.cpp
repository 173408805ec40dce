// RSA verification in software: every mechanism single- and multi-part
// against signatures made here with the cryptographic library, the keys
// verification refuses, hostile lengths, and recovery of signed data.
#include <gtest/gtest.h>

#include "tests/harness.h"
#include "tests/rsa_fixtures.h"

using namespace qvtest;

namespace {

// Members initialize in declaration order. The session needs the function list, which needs the
// module, so reordering them breaks setup.
class VerifyTest : public ::testing::Test {
  protected:
    TestCard card;
    Module m;
    CK_FUNCTION_LIST *f = m.functions();
    CK_SESSION_HANDLE s = initAndOpen(f);
    RsaPtr rsa = makeRsa(1024);

    CK_RV init(CK_MECHANISM_TYPE type, CK_OBJECT_HANDLE key) {
        CK_MECHANISM mech{type, nullptr, 0};
        return f->C_VerifyInit(s, &mech, key);
    }
    CK_RV recoverInit(CK_MECHANISM_TYPE type, CK_OBJECT_HANDLE key) {
        CK_MECHANISM mech{type, nullptr, 0};
        return f->C_VerifyRecoverInit(s, &mech, key);
    }
    // Takes copies so callers can pass temporaries.
    CK_RV verify(Bytes data, Bytes sig) {
        return f->C_Verify(s, data.data(), data.size(), sig.data(), sig.size());
    }
    // C_VerifyUpdate with the data split at `split`, then C_VerifyFinal.
    CK_RV verifyParts(Bytes data, std::size_t split, Bytes sig) {
        EXPECT_EQ(f->C_VerifyUpdate(s, data.data(), split), CKR_OK);
        EXPECT_EQ(f->C_VerifyUpdate(s, data.data() + split, data.size() - split), CKR_OK);
        return f->C_VerifyFinal(s, sig.data(), sig.size());
    }
    CK_OBJECT_HANDLE publicKey(PublicKeyOptions options = {}) {
        return createPublicKey(f, s, rsa.get(), options);
    }
};

// Joins the hex prefix and the hex digest before converting them to bytes.
Bytes digestInfo(const char *prefix, const char *hash) {
    return fromHex(std::string(prefix) + hash);
}

// Toggles the lowest bit of one byte in a copy.
Bytes flipped(Bytes b, std::size_t at) {
    b[at] ^= 0x01;
    return b;
}

TEST_F(VerifyTest, EveryRsaMechanismSingleAndMultiPart) {
    // DigestInfos of "message digest" from published digests, so that the
    // module's hashing is checked against values it did not compute.
    const Bytes message = toBytes("message digest");
    const char *md5Prefix = "3020300c06082a864886f70d020505000410";
    const char *md2Prefix = "3020300c06082a864886f70d020205000410";
    const char *sha1Prefix = "3021300906052b0e03021a05000414";
    // block has 128 bytes, the full length of the 1024-bit modulus, which raw X.509 signing needs.
    // raw has 40 bytes; i * 7 wraps past 255 from i = 37.
    Bytes raw(40), block(128);
    for (std::size_t i = 0; i < raw.size(); ++i)
        raw[i] = static_cast<std::uint8_t>(i * 7);
    for (std::size_t i = 0; i < block.size(); ++i)
        block[i] = static_cast<std::uint8_t>(i + 1);

    const struct {
        const char *name;
        CK_MECHANISM_TYPE mechanism;
        Bytes data;    // what the host verifies
        Bytes payload; // what the signature holds
        int padding;
        CK_RV tamperedSignature; // a broken PKCS#1 block fails recovery
    } cases[] = {
        {"CKM_RSA_PKCS", CKM_RSA_PKCS, raw, raw, RSA_PKCS1_PADDING, CKR_GENERAL_ERROR},
        {"CKM_RSA_X_509", CKM_RSA_X_509, block, block, RSA_NO_PADDING, CKR_SIGNATURE_INVALID},
        {"CKM_MD2_RSA_PKCS", CKM_MD2_RSA_PKCS, message,
         digestInfo(md2Prefix, "ab4f496bfb2a530b219ff33031fe06b0"), RSA_PKCS1_PADDING,
         CKR_GENERAL_ERROR},
        {"CKM_MD5_RSA_PKCS", CKM_MD5_RSA_PKCS, message,
         digestInfo(md5Prefix, "f96b697d7cb7938d525a2f31aaf161d0"), RSA_PKCS1_PADDING,
         CKR_GENERAL_ERROR},
        {"CKM_SHA1_RSA_PKCS", CKM_SHA1_RSA_PKCS, message,
         digestInfo(sha1Prefix, "c12252ceda8be8994d5fa0290a47231c1d16aae3"), RSA_PKCS1_PADDING,
         CKR_GENERAL_ERROR},
    };
    const CK_OBJECT_HANDLE key = publicKey();
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        // Signs with the library's private key. For the digest mechanisms the payload is the
        // DigestInfo, so the module must hash the message itself to match.
        const Bytes sig = privateEncrypt(rsa.get(), c.payload, c.padding);
        // Changes the last data byte, so any part split still covers the change.
        const Bytes wrongData = flipped(c.data, c.data.size() - 1);

        ASSERT_EQ(init(c.mechanism, key), CKR_OK);
        EXPECT_EQ(verify(c.data, sig), CKR_OK);
        // Every outcome ends the operation.
        EXPECT_EQ(verify(c.data, sig), CKR_CRYPTOKI_NOT_INITIALIZED);
        ASSERT_EQ(init(c.mechanism, key), CKR_OK);
        EXPECT_EQ(verifyParts(c.data, 5, sig), CKR_OK);

        ASSERT_EQ(init(c.mechanism, key), CKR_OK);
        EXPECT_EQ(verify(wrongData, sig), CKR_SIGNATURE_INVALID);
        ASSERT_EQ(init(c.mechanism, key), CKR_OK);
        EXPECT_EQ(verifyParts(wrongData, 9, sig), CKR_SIGNATURE_INVALID);
        ASSERT_EQ(init(c.mechanism, key), CKR_OK);
        // For the PKCS#1 mechanisms, a changed byte breaks the recovered block, giving
        // CKR_GENERAL_ERROR. Raw X.509 just sees a mismatch.
        EXPECT_EQ(verify(c.data, flipped(sig, 60)), c.tamperedSignature);
        EXPECT_EQ(verify(c.data, sig), CKR_CRYPTOKI_NOT_INITIALIZED);
    }
    // Raw PKCS#1 compares lengths too: a prefix of the signed data fails.
    ASSERT_EQ(init(CKM_RSA_PKCS, key), CKR_OK);
    // The signature covers all 40 bytes, while only 39 are verified.
    EXPECT_EQ(verify(Bytes(raw.begin(), raw.end() - 1),
                     privateEncrypt(rsa.get(), raw, RSA_PKCS1_PADDING)),
              CKR_SIGNATURE_INVALID);
}

TEST_F(VerifyTest, InitRefusesUnusableKeysAndMechanisms) {
    RsaPtr big = makeRsa(2048);
    const struct {
        const char *what;
        CK_MECHANISM_TYPE mechanism;
        CK_OBJECT_HANDLE key;
        CK_RV expected;
    } cases[] = {
        {"no CKA_VERIFY", CKM_SHA1_RSA_PKCS, publicKey({.withVerifyAttribute = false}),
         CKR_GENERAL_ERROR},
        {"CKA_VERIFY false", CKM_RSA_PKCS, publicKey({.verify = false}), CKR_GENERAL_ERROR},
        {"no modulus", CKM_RSA_PKCS, publicKey({.withModulus = false}), CKR_GENERAL_ERROR},
        {"2048-bit key", CKM_SHA1_RSA_PKCS, createPublicKey(f, s, big.get()), CKR_GENERAL_ERROR},
        {"mechanism 0x80000007", CKM_VENDOR_DEFINED + 7, publicKey(), CKR_MECHANISM_INVALID},
        {"CKM_SHA256_RSA_PKCS", CKM_SHA256_RSA_PKCS, publicKey(), CKR_MECHANISM_INVALID},
        {"unknown handle", CKM_RSA_PKCS, 4242, CKR_OBJECT_HANDLE_INVALID},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(init(c.mechanism, c.key), c.expected);
        // A refused init leaves no operation behind.
        EXPECT_EQ(verify(Bytes(4), Bytes(128)), CKR_CRYPTOKI_NOT_INITIALIZED);
    }
    EXPECT_EQ(f->C_VerifyInit(s, nullptr, publicKey()), CKR_ARGUMENTS_BAD);

    // One verification at a time per session, recovery included.
    const CK_OBJECT_HANDLE key = publicKey({.leadingZero = true});
    ASSERT_EQ(init(CKM_RSA_PKCS, key), CKR_OK);
    EXPECT_EQ(init(CKM_RSA_PKCS, key), CKR_OPERATION_ACTIVE);
    EXPECT_EQ(recoverInit(CKM_RSA_PKCS, key), CKR_OPERATION_ACTIVE);
    // A modulus given with a leading zero byte is the same key.
    const Bytes data = toBytes("leading zero");
    EXPECT_EQ(verify(data, privateEncrypt(rsa.get(), data, RSA_PKCS1_PADDING)), CKR_OK);
}

TEST_F(VerifyTest, HostileLengthsAreRefusedWithoutReadingPastTheBuffers) {
    const CK_OBJECT_HANDLE key = publicKey();
    std::uint8_t small[8] = {};
    // 2^40 is larger than any real buffer. Reading that many bytes would run far past `small`.
    const CK_ULONG huge = CK_ULONG{1} << 40;

    // Raw RSA collects at most 256 bytes; more ends the operation.
    ASSERT_EQ(init(CKM_RSA_PKCS, key), CKR_OK);
    Bytes part(200, 1);
    // 200 + 56 = 256 bytes are accepted, and one byte more is refused.
    EXPECT_EQ(f->C_VerifyUpdate(s, part.data(), 200), CKR_OK);
    EXPECT_EQ(f->C_VerifyUpdate(s, part.data(), 56), CKR_OK);
    EXPECT_EQ(f->C_VerifyUpdate(s, part.data(), 1), CKR_DATA_LEN_RANGE);
    // The length error ended the operation.
    EXPECT_EQ(f->C_VerifyFinal(s, part.data(), 128), CKR_CRYPTOKI_NOT_INITIALIZED);
    ASSERT_EQ(init(CKM_RSA_X_509, key), CKR_OK);
    EXPECT_EQ(f->C_VerifyUpdate(s, small, huge), CKR_DATA_LEN_RANGE);

    // A signature longer than any modulus is refused before the library
    // sees it; so is a missing one.
    for (CK_MECHANISM_TYPE mechanism : {CKM_RSA_PKCS, CKM_SHA1_RSA_PKCS}) {
        ASSERT_EQ(init(mechanism, key), CKR_OK);
        // The length alone rejects the call, before anything is read.
        EXPECT_EQ(f->C_Verify(s, small, 8, small, huge), CKR_GENERAL_ERROR);
        ASSERT_EQ(init(mechanism, key), CKR_OK);
        EXPECT_EQ(f->C_VerifyFinal(s, nullptr, 0), CKR_GENERAL_ERROR);
    }
    ASSERT_EQ(init(CKM_RSA_PKCS, key), CKR_OK);
    // Each null pointer with a nonzero length is refused, and the operation stays active for the
    // final check.
    EXPECT_EQ(f->C_Verify(s, nullptr, 8, small, 8), CKR_ARGUMENTS_BAD);
    EXPECT_EQ(f->C_Verify(s, small, 8, nullptr, 8), CKR_ARGUMENTS_BAD);
    EXPECT_EQ(f->C_VerifyUpdate(s, nullptr, 8), CKR_ARGUMENTS_BAD);
    EXPECT_EQ(f->C_VerifyFinal(s, nullptr, 8), CKR_ARGUMENTS_BAD);
    // Bad arguments leave the operation as it was.
    const Bytes data = toBytes("still active");
    EXPECT_EQ(verify(data, privateEncrypt(rsa.get(), data, RSA_PKCS1_PADDING)), CKR_OK);
}

TEST_F(VerifyTest, RecoverAnswersTheLengthThenTheData) {
    const Bytes data = toBytes("thirty bytes of signed data..");
    const Bytes sig = privateEncrypt(rsa.get(), data, RSA_PKCS1_PADDING);
    // Recovery does not ask for CKA_VERIFY.
    const CK_OBJECT_HANDLE key = publicKey({.withVerifyAttribute = false});
    // The 0xEE fill shows whether recovery writes past the length it reports.
    Bytes in(sig), out(64, 0xEE);

    ASSERT_EQ(recoverInit(CKM_RSA_PKCS, key), CKR_OK);
    CK_ULONG len = 0;
    // A null output only reports the length and keeps the operation active.
    EXPECT_EQ(f->C_VerifyRecover(s, in.data(), in.size(), nullptr, &len), CKR_OK);
    EXPECT_EQ(len, data.size());
    len = data.size() - 1;
    // Too small: the needed length comes back and the operation continues.
    EXPECT_EQ(f->C_VerifyRecover(s, in.data(), in.size(), out.data(), &len), CKR_BUFFER_TOO_SMALL);
    EXPECT_EQ(len, data.size());
    // A null length pointer is refused without ending the operation, as the next call succeeds.
    EXPECT_EQ(f->C_VerifyRecover(s, in.data(), in.size(), out.data(), nullptr), CKR_ARGUMENTS_BAD);
    len = out.size();
    ASSERT_EQ(f->C_VerifyRecover(s, in.data(), in.size(), out.data(), &len), CKR_OK);
    EXPECT_EQ(Bytes(out.begin(), out.begin() + static_cast<long>(len)), data);
    EXPECT_EQ(out[len], 0xEE);
    // The successful recovery ended the operation.
    EXPECT_EQ(f->C_VerifyRecover(s, in.data(), in.size(), out.data(), &len),
              CKR_CRYPTOKI_NOT_INITIALIZED);

    // A broken signature, or a slot verifying with another mechanism, ends
    // the operation.
    Bytes broken = flipped(sig, 3);
    ASSERT_EQ(recoverInit(CKM_RSA_PKCS, key), CKR_OK);
    EXPECT_EQ(f->C_VerifyRecover(s, broken.data(), broken.size(), nullptr, &len),
              CKR_GENERAL_ERROR);
    EXPECT_EQ(f->C_VerifyRecover(s, in.data(), in.size(), nullptr, &len),
              CKR_CRYPTOKI_NOT_INITIALIZED);
    ASSERT_EQ(init(CKM_SHA1_RSA_PKCS, publicKey()), CKR_OK);
    // The active operation is an ordinary verification, so recovery is refused and the operation
    // ends.
    EXPECT_EQ(f->C_VerifyRecover(s, in.data(), in.size(), nullptr, &len), CKR_MECHANISM_INVALID);
    EXPECT_EQ(f->C_VerifyRecover(s, in.data(), in.size(), nullptr, &len),
              CKR_CRYPTOKI_NOT_INITIALIZED);
    // Recovery accepts CKM_RSA_PKCS but not raw X.509.
    EXPECT_EQ(recoverInit(CKM_RSA_X_509, key), CKR_MECHANISM_INVALID);
}

} // namespace
