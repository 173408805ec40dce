// Message digests through the module: the standards' known answers for MD2,
// MD5 and SHA-1 on every call path, the order in which the calls judge their
// state and arguments, sessions side by side, and digesting a key's value.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/harness.h"

using namespace qvtest;

namespace {

Bytes repeat(const std::string &text, std::size_t times) {
    Bytes out;
    for (std::size_t i = 0; i < times; ++i)
        out.insert(out.end(), text.begin(), text.end());
    return out;
}

struct KnownAnswer {
    const char *name;
    CK_MECHANISM_TYPE mechanism;
    Bytes message;
    std::string digest;
};

const std::string kAlnum = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";

// RFC 1319 (MD2), RFC 1321 (MD5) and RFC 3174 (SHA-1) test suites.
const std::vector<KnownAnswer> &knownAnswers() {
    // Built once, on the first call. The million-byte SHA-1 message makes this table costly to
    // build.
    static const std::vector<KnownAnswer> table = {
        {"MD2 empty", CKM_MD2, {}, "8350e5a3e24c153df2275c9f80692773"},
        {"MD2 a", CKM_MD2, toBytes("a"), "32ec01ec4a6dac72c0ab96fb34c0b5d1"},
        {"MD2 abc", CKM_MD2, toBytes("abc"), "da853b0d3f88d99b30283a69e6ded6bb"},
        {"MD2 message digest", CKM_MD2, toBytes("message digest"),
         "ab4f496bfb2a530b219ff33031fe06b0"},
        {"MD2 a-z", CKM_MD2, toBytes("abcdefghijklmnopqrstuvwxyz"),
         "4e8ddff3650292ab5a4108c3aa47940b"},
        {"MD2 A-Za-z0-9", CKM_MD2, toBytes(kAlnum), "da33def2a42df13975352846c30338cd"},
        {"MD2 8x1234567890", CKM_MD2, repeat("1234567890", 8), "d5976f79d83d3a0dc9806c3c66f3efd8"},
        {"MD5 empty", CKM_MD5, {}, "d41d8cd98f00b204e9800998ecf8427e"},
        {"MD5 a", CKM_MD5, toBytes("a"), "0cc175b9c0f1b6a831c399e269772661"},
        {"MD5 abc", CKM_MD5, toBytes("abc"), "900150983cd24fb0d6963f7d28e17f72"},
        {"MD5 message digest", CKM_MD5, toBytes("message digest"),
         "f96b697d7cb7938d525a2f31aaf161d0"},
        {"MD5 a-z", CKM_MD5, toBytes("abcdefghijklmnopqrstuvwxyz"),
         "c3fcd3d76192e4007dfb496cca67e13b"},
        {"MD5 A-Za-z0-9", CKM_MD5, toBytes(kAlnum), "d174ab98d277d9f5a5611c2c9f419d9f"},
        {"MD5 8x1234567890", CKM_MD5, repeat("1234567890", 8), "57edf4a22be3c955ac49da2e2107b67a"},
        {"SHA-1 abc", CKM_SHA_1, toBytes("abc"), "a9993e364706816aba3e25717850c26c9cd0d89d"},
        {"SHA-1 448 bits", CKM_SHA_1,
         toBytes("abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq"),
         "84983e441c3bd26ebaae4aa1f95129e5e54670f1"},
        {"SHA-1 a x 1000000", CKM_SHA_1, repeat("a", 1000000),
         "34aa973cd4c4daa4f61eeb2bdbad27316534016f"},
        {"SHA-1 10x01234567...", CKM_SHA_1,
         repeat("0123456701234567012345670123456701234567012345670123456701234567", 10),
         "dea356a2cddd90c7a7ecedc5ebb563934f460452"},
    };
    return table;
}

// The module takes non-const byte pointers, so the const is cast away; the data is only read.
CK_BYTE_PTR ptr(const Bytes &b) { return const_cast<CK_BYTE_PTR>(b.data()); }
CK_ULONG len(const Bytes &b) { return static_cast<CK_ULONG>(b.size()); }

CK_RV digestInit(CK_FUNCTION_LIST *f, CK_SESSION_HANDLE s, CK_MECHANISM_TYPE type) {
    CK_MECHANISM mechanism{type, nullptr, 0};
    return f->C_DigestInit(s, &mechanism);
}

// One way of driving a whole digest through the module; returns what it
// produced (empty on a failed call).
struct Path {
    const char *name;
    Bytes (*run)(CK_FUNCTION_LIST *f, CK_SESSION_HANDLE s, CK_MECHANISM_TYPE mech,
                 const Bytes &message, CK_ULONG size);
};

Bytes oneShot(CK_FUNCTION_LIST *f, CK_SESSION_HANDLE s, CK_MECHANISM_TYPE mech, const Bytes &msg,
              CK_ULONG) {
    if (digestInit(f, s, mech) != CKR_OK) return {};
    // 64 bytes is more than any digest here; the buffer is cut to the length returned.
    Bytes out(64);
    CK_ULONG outLen = len(out);
    if (f->C_Digest(s, ptr(msg), len(msg), out.data(), &outLen) != CKR_OK) return {};
    out.resize(outLen);
    return out;
}

Bytes queryThenDigest(CK_FUNCTION_LIST *f, CK_SESSION_HANDLE s, CK_MECHANISM_TYPE mech,
                      const Bytes &msg, CK_ULONG size) {
    if (digestInit(f, s, mech) != CKR_OK) return {};
    CK_ULONG outLen = 0;
    // A null output buffer only asks for the length: the call returns CKR_OK and the operation
    // stays active, so the second call still digests the message.
    EXPECT_EQ(f->C_Digest(s, ptr(msg), len(msg), nullptr, &outLen), CKR_OK);
    EXPECT_EQ(outLen, size);
    Bytes out(outLen);
    if (f->C_Digest(s, ptr(msg), len(msg), out.data(), &outLen) != CKR_OK) return {};
    return out;
}

Bytes shortBufferThenDigest(CK_FUNCTION_LIST *f, CK_SESSION_HANDLE s, CK_MECHANISM_TYPE mech,
                            const Bytes &msg, CK_ULONG size) {
    if (digestInit(f, s, mech) != CKR_OK) return {};
    Bytes out(size, 0xEE);
    // One byte short gives CKR_BUFFER_TOO_SMALL with the needed length written back and the 0xEE
    // buffer untouched. The retry reuses outLen, which now equals size.
    CK_ULONG outLen = size - 1;
    EXPECT_EQ(f->C_Digest(s, ptr(msg), len(msg), out.data(), &outLen), CKR_BUFFER_TOO_SMALL);
    EXPECT_EQ(outLen, size);
    EXPECT_EQ(out, Bytes(size, 0xEE));
    if (f->C_Digest(s, ptr(msg), len(msg), out.data(), &outLen) != CKR_OK) return {};
    return out;
}

Bytes partsOfSeven(CK_FUNCTION_LIST *f, CK_SESSION_HANDLE s, CK_MECHANISM_TYPE mech,
                   const Bytes &msg, CK_ULONG) {
    if (digestInit(f, s, mech) != CKR_OK) return {};
    // 7 does not divide the 16-byte MD2 block or the 64-byte MD5 and SHA-1 blocks, so the parts
    // straddle block boundaries. For example, the 26 letters go as 7, 7, 7 and 5. An empty message
    // makes no update call at all.
    for (std::size_t at = 0; at < msg.size(); at += 7) {
        CK_ULONG n = static_cast<CK_ULONG>(std::min<std::size_t>(7, msg.size() - at));
        if (f->C_DigestUpdate(s, ptr(msg) + at, n) != CKR_OK) return {};
    }
    Bytes out(64);
    CK_ULONG outLen = len(out);
    if (f->C_DigestFinal(s, out.data(), &outLen) != CKR_OK) return {};
    out.resize(outLen);
    return out;
}

// Byte by byte, then the final call asked for its length and given a short
// buffer before the right one.
Bytes byteByByte(CK_FUNCTION_LIST *f, CK_SESSION_HANDLE s, CK_MECHANISM_TYPE mech, const Bytes &msg,
                 CK_ULONG size) {
    if (digestInit(f, s, mech) != CKR_OK) return {};
    for (std::size_t at = 0; at < msg.size(); ++at)
        if (f->C_DigestUpdate(s, ptr(msg) + at, 1) != CKR_OK) return {};
    CK_ULONG outLen = 0;
    EXPECT_EQ(f->C_DigestFinal(s, nullptr, &outLen), CKR_OK);
    EXPECT_EQ(outLen, size);
    Bytes out(size);
    // The operation stays open after the length query, so a one-short buffer can be tried next.
    outLen = size - 1;
    EXPECT_EQ(f->C_DigestFinal(s, out.data(), &outLen), CKR_BUFFER_TOO_SMALL);
    EXPECT_EQ(outLen, size);
    if (f->C_DigestFinal(s, out.data(), &outLen) != CKR_OK) return {};
    return out;
}

// Updates with the first half; the single-part call adds the rest.
Bytes updateThenDigest(CK_FUNCTION_LIST *f, CK_SESSION_HANDLE s, CK_MECHANISM_TYPE mech,
                       const Bytes &msg, CK_ULONG) {
    if (digestInit(f, s, mech) != CKR_OK) return {};
    // C_Digest after an update adds its data to the running digest. For "abc" the parts are 1 and
    // 2 bytes.
    const std::size_t half = msg.size() / 2;
    if (f->C_DigestUpdate(s, ptr(msg), static_cast<CK_ULONG>(half)) != CKR_OK) return {};
    Bytes out(64);
    CK_ULONG outLen = len(out);
    if (f->C_Digest(s, ptr(msg) + half, static_cast<CK_ULONG>(msg.size() - half), out.data(),
                    &outLen) != CKR_OK)
        return {};
    out.resize(outLen);
    return out;
}

const Path kPaths[] = {
    {"one-shot", oneShot},
    {"length query, then one-shot", queryThenDigest},
    {"short buffer, then one-shot", shortBufferThenDigest},
    {"parts of 7 bytes, final", partsOfSeven},
    {"byte by byte, final after query and short buffer", byteByByte},
    {"update half, one-shot rest", updateThenDigest},
};

class Digest : public ::testing::Test {
  protected:
    // Members are built in declaration order: f must exist before initAndOpen uses it to set s.
    TestCard card;
    Module m;
    CK_FUNCTION_LIST *f = m.functions();
    CK_SESSION_HANDLE s = initAndOpen(f);

    // The digest of the message, in one call on a fresh operation.
    std::string digestOf(CK_MECHANISM_TYPE mech, const Bytes &msg) {
        // oneShot ignores the size, so 0 is passed.
        return toHex(oneShot(f, s, mech, msg, 0));
    }
    std::string finalHex(CK_SESSION_HANDLE h) {
        Bytes out(64);
        CK_ULONG outLen = len(out);
        EXPECT_EQ(f->C_DigestFinal(h, out.data(), &outLen), CKR_OK);
        out.resize(outLen);
        return toHex(out);
    }
};

TEST_F(Digest, KnownAnswersOnEveryPath) {
    for (const KnownAnswer &k : knownAnswers()) {
        for (const Path &path : kPaths) {
            SCOPED_TRACE(std::string(k.name) + " / " + path.name);
            // The expected size comes from the hex length, for example 32 hex digits give 16
            // bytes.
            const CK_ULONG size = static_cast<CK_ULONG>(k.digest.size() / 2);
            EXPECT_EQ(toHex(path.run(f, s, k.mechanism, k.message, size)), k.digest);
        }
    }
}

// With no digest ever started, the final call, whether it asks for a length or not, answers
// CKR_MECHANISM_INVALID. C_Digest, C_DigestUpdate and C_DigestKey answer
// CKR_CRYPTOKI_NOT_INITIALIZED.
TEST_F(Digest, FreshSessionFinalJudgesTheMechanismFirst) {
    Bytes out(20);
    CK_ULONG outLen = 0;
    EXPECT_EQ(f->C_DigestFinal(s, nullptr, &outLen), CKR_MECHANISM_INVALID);
    outLen = len(out);
    EXPECT_EQ(f->C_DigestFinal(s, out.data(), &outLen), CKR_MECHANISM_INVALID);
    Bytes data = toBytes("abc");
    EXPECT_EQ(f->C_Digest(s, ptr(data), len(data), out.data(), &outLen),
              CKR_CRYPTOKI_NOT_INITIALIZED);
    EXPECT_EQ(f->C_DigestUpdate(s, ptr(data), len(data)), CKR_CRYPTOKI_NOT_INITIALIZED);
    EXPECT_EQ(f->C_DigestKey(s, 1), CKR_CRYPTOKI_NOT_INITIALIZED);
}

TEST_F(Digest, FinishedDigestStillAnswersFinalLengthQueries) {
    ASSERT_EQ(digestOf(CKM_MD5, toBytes("abc")), "900150983cd24fb0d6963f7d28e17f72");
    Bytes out(16);
    CK_ULONG outLen = 0;
    // After a finished digest a length query still gets 16, and a short buffer still gets
    // CKR_BUFFER_TOO_SMALL. A real final call is refused because the digest has already been
    // delivered.
    EXPECT_EQ(f->C_DigestFinal(s, nullptr, &outLen), CKR_OK);
    EXPECT_EQ(outLen, 16u);
    outLen = 15;
    EXPECT_EQ(f->C_DigestFinal(s, out.data(), &outLen), CKR_BUFFER_TOO_SMALL);
    EXPECT_EQ(outLen, 16u);
    EXPECT_EQ(f->C_DigestFinal(s, out.data(), &outLen), CKR_CRYPTOKI_NOT_INITIALIZED);
    EXPECT_EQ(f->C_Digest(s, nullptr, 0, out.data(), &outLen), CKR_CRYPTOKI_NOT_INITIALIZED);
    EXPECT_EQ(f->C_DigestUpdate(s, nullptr, 0), CKR_CRYPTOKI_NOT_INITIALIZED);
    // The slot is idle again: a new digest may start.
    EXPECT_EQ(digestOf(CKM_SHA_1, toBytes("abc")), "a9993e364706816aba3e25717850c26c9cd0d89d");
}

TEST_F(Digest, SecondInitIsRefusedAndTheDigestGoesOn) {
    ASSERT_EQ(digestInit(f, s, CKM_MD5), CKR_OK);
    Bytes ab = toBytes("ab"), c = toBytes("c");
    ASSERT_EQ(f->C_DigestUpdate(s, ptr(ab), len(ab)), CKR_OK);
    // CKR_OPERATION_ACTIVE comes before any judgment of the mechanism, even for SHA-256, which is
    // refused on its own. The running MD5 of "ab" then carries on to MD5("abc").
    EXPECT_EQ(digestInit(f, s, CKM_SHA_1), CKR_OPERATION_ACTIVE);
    EXPECT_EQ(digestInit(f, s, CKM_MD5), CKR_OPERATION_ACTIVE);
    EXPECT_EQ(digestInit(f, s, CKM_SHA256), CKR_OPERATION_ACTIVE);
    ASSERT_EQ(f->C_DigestUpdate(s, ptr(c), len(c)), CKR_OK);
    EXPECT_EQ(finalHex(s), "900150983cd24fb0d6963f7d28e17f72");
}

TEST_F(Digest, UnknownMechanismChangesNothing) {
    const CK_MECHANISM_TYPE refused[] = {CKM_SHA256, CKM_MD5_HMAC, CKM_SHA_1_HMAC, CKM_RSA_PKCS,
                                         CKM_VENDOR_DEFINED + 0x210};
    // On a fresh session, and after a finished SHA-1 whose mechanism the
    // final call still answers for.
    for (bool afterSha1 : {false, true}) {
        if (afterSha1) {
            ASSERT_FALSE(digestOf(CKM_SHA_1, {}).empty());
        }
        for (CK_MECHANISM_TYPE mech : refused) {
            SCOPED_TRACE(testing::Message() << "mechanism 0x" << std::hex << mech
                                            << (afterSha1 ? " after SHA-1" : " fresh"));
            // A refused init starts no operation: the update that follows finds none.
            EXPECT_EQ(digestInit(f, s, mech), CKR_MECHANISM_INVALID);
            EXPECT_EQ(f->C_DigestUpdate(s, nullptr, 0), CKR_CRYPTOKI_NOT_INITIALIZED);
            CK_ULONG outLen = 0;
            // After the finished SHA-1 the final length query still answers 20, so a refused init
            // does not erase the mechanism the session remembers. On a fresh session outLen stays
            // 0.
            EXPECT_EQ(f->C_DigestFinal(s, nullptr, &outLen),
                      afterSha1 ? CKR_OK : CKR_MECHANISM_INVALID);
            EXPECT_EQ(outLen, afterSha1 ? 20u : 0u);
        }
    }
}

TEST_F(Digest, NullArgumentsAreRefusedAndTheDigestGoesOn) {
    EXPECT_EQ(f->C_DigestInit(s, nullptr), CKR_ARGUMENTS_BAD);
    ASSERT_EQ(digestInit(f, s, CKM_MD5), CKR_OK);
    Bytes ab = toBytes("ab"), c = toBytes("c"), out(16);
    ASSERT_EQ(f->C_DigestUpdate(s, ptr(ab), len(ab)), CKR_OK);

    CK_ULONG outLen = len(out);
    // Each null-argument call gives CKR_ARGUMENTS_BAD. At 1052 this holds even though the null
    // output would otherwise make a length query, because the null data is refused first. None of
    // them ends the MD5, whose final value is MD5("abc").
    EXPECT_EQ(f->C_DigestUpdate(s, nullptr, 1), CKR_ARGUMENTS_BAD);
    EXPECT_EQ(f->C_Digest(s, nullptr, 1, out.data(), &outLen), CKR_ARGUMENTS_BAD);
    EXPECT_EQ(f->C_Digest(s, nullptr, 1, nullptr, &outLen), CKR_ARGUMENTS_BAD);
    EXPECT_EQ(f->C_Digest(s, ptr(c), len(c), out.data(), nullptr), CKR_ARGUMENTS_BAD);
    EXPECT_EQ(f->C_DigestFinal(s, out.data(), nullptr), CKR_ARGUMENTS_BAD);
    EXPECT_EQ(f->C_DigestFinal(s, nullptr, nullptr), CKR_ARGUMENTS_BAD);
    // No data at all is not an error.
    EXPECT_EQ(f->C_DigestUpdate(s, nullptr, 0), CKR_OK);

    outLen = len(out);
    ASSERT_EQ(f->C_Digest(s, ptr(c), len(c), out.data(), &outLen), CKR_OK);
    EXPECT_EQ(toHex(out), "900150983cd24fb0d6963f7d28e17f72");
}

TEST_F(Digest, UnknownSessionHandleIsRefusedFirst) {
    Bytes out(20);
    CK_ULONG outLen = len(out);
    // Both a zero handle and one never opened are refused. Every call here also passes null
    // arguments, so the session handle is judged before anything else.
    for (CK_SESSION_HANDLE bad : {CK_SESSION_HANDLE{0}, s + 1}) {
        SCOPED_TRACE(bad);
        EXPECT_EQ(f->C_DigestInit(bad, nullptr), CKR_SESSION_HANDLE_INVALID);
        EXPECT_EQ(f->C_Digest(bad, nullptr, 1, nullptr, nullptr), CKR_SESSION_HANDLE_INVALID);
        EXPECT_EQ(f->C_DigestUpdate(bad, nullptr, 1), CKR_SESSION_HANDLE_INVALID);
        EXPECT_EQ(f->C_DigestKey(bad, 1), CKR_SESSION_HANDLE_INVALID);
        EXPECT_EQ(f->C_DigestFinal(bad, out.data(), &outLen), CKR_SESSION_HANDLE_INVALID);
    }
}

TEST_F(Digest, SessionsDigestSideBySide) {
    CK_SESSION_HANDLE t = 0;
    // Each session keeps its own digest state: interleaved updates, and finishing t before s, do
    // not disturb either one.
    ASSERT_EQ(f->C_OpenSession(1, CKF_SERIAL_SESSION, nullptr, nullptr, &t), CKR_OK);
    ASSERT_EQ(digestInit(f, s, CKM_MD5), CKR_OK);
    ASSERT_EQ(digestInit(f, t, CKM_SHA_1), CKR_OK);
    for (const char *part : {"a", "b", "c"}) {
        Bytes p = toBytes(part);
        ASSERT_EQ(f->C_DigestUpdate(s, ptr(p), 1), CKR_OK);
        ASSERT_EQ(f->C_DigestUpdate(t, ptr(p), 1), CKR_OK);
    }
    EXPECT_EQ(finalHex(t), "a9993e364706816aba3e25717850c26c9cd0d89d");
    EXPECT_EQ(finalHex(s), "900150983cd24fb0d6963f7d28e17f72");
}

// The contexts of digests in progress go with their sessions (the sanitizer
// build reports any that is not released).
TEST_F(Digest, ClosingSessionsReleasesRunningDigests) {
    CK_SESSION_HANDLE t = 0, u = 0;
    ASSERT_EQ(f->C_OpenSession(1, CKF_SERIAL_SESSION, nullptr, nullptr, &t), CKR_OK);
    ASSERT_EQ(f->C_OpenSession(1, CKF_SERIAL_SESSION, nullptr, nullptr, &u), CKR_OK);
    Bytes ab = toBytes("ab");
    for (CK_SESSION_HANDLE h : {s, t, u}) {
        ASSERT_EQ(digestInit(f, h, h == t ? CKM_SHA_1 : CKM_MD5), CKR_OK);
        ASSERT_EQ(f->C_DigestUpdate(h, ptr(ab), len(ab)), CKR_OK);
    }
    // Closing s discards its running MD5 and leaves t's SHA-1 to finish. t then starts a new MD5
    // that, like u's digest, is still running when C_Finalize is called.
    EXPECT_EQ(f->C_CloseSession(s), CKR_OK);
    Bytes c = toBytes("c");
    ASSERT_EQ(f->C_DigestUpdate(t, ptr(c), len(c)), CKR_OK);
    EXPECT_EQ(finalHex(t), "a9993e364706816aba3e25717850c26c9cd0d89d");
    ASSERT_EQ(digestInit(f, t, CKM_MD5), CKR_OK);
    EXPECT_EQ(f->C_Finalize(nullptr), CKR_OK);
}

class DigestKey : public Digest {
  protected:
    // Uses EXPECT, not ASSERT, so a failed create returns handle 0 and the test goes on.
    CK_OBJECT_HANDLE create(std::vector<CK_ATTRIBUTE> tmpl) {
        CK_OBJECT_HANDLE h = 0;
        EXPECT_EQ(f->C_CreateObject(s, tmpl.data(), static_cast<CK_ULONG>(tmpl.size()), &h),
                  CKR_OK);
        return h;
    }
};

TEST_F(DigestKey, HashesExactlyTheValueOfAnyObjectThatHasOne) {
    Bytes value = fromHex("0123456789abcdef");
    CK_OBJECT_CLASS secret = CKO_SECRET_KEY, data = CKO_DATA;
    CK_KEY_TYPE des = CKK_DES;
    CK_BBOOL yes = CK_TRUE, no = CK_FALSE;
    const CK_OBJECT_HANDLE sensitiveKey = create({
        {CKA_CLASS, &secret, sizeof secret},
        {CKA_KEY_TYPE, &des, sizeof des},
        {CKA_SENSITIVE, &yes, sizeof yes},
        {CKA_EXTRACTABLE, &no, sizeof no},
        {CKA_VALUE, value.data(), len(value)},
    });
    const CK_OBJECT_HANDLE dataObject = create({
        {CKA_CLASS, &data, sizeof data},
        {CKA_VALUE, value.data(), len(value)},
    });
    // The expected digest is that of ab ‖ value ‖ c, so C_DigestKey must insert exactly the
    // object's value at its place in the stream. This holds for a sensitive, non-extractable key
    // and for a plain data object.
    Bytes ab = toBytes("ab"), c = toBytes("c");
    Bytes whole = ab;
    whole.insert(whole.end(), value.begin(), value.end());
    whole.push_back('c');

    for (CK_OBJECT_HANDLE key : {sensitiveKey, dataObject}) {
        for (CK_MECHANISM_TYPE mech : {CKM_MD2, CKM_MD5, CKM_SHA_1}) {
            SCOPED_TRACE(testing::Message() << "object " << key << " mechanism " << mech);
            const std::string expected = digestOf(mech, whole);
            ASSERT_EQ(digestInit(f, s, mech), CKR_OK);
            ASSERT_EQ(f->C_DigestUpdate(s, ptr(ab), len(ab)), CKR_OK);
            ASSERT_EQ(f->C_DigestKey(s, key), CKR_OK);
            ASSERT_EQ(f->C_DigestUpdate(s, ptr(c), len(c)), CKR_OK);
            EXPECT_EQ(finalHex(s), expected);
        }
    }
}

TEST_F(DigestKey, RefusedObjectsLeaveTheDigestRunning) {
    CK_OBJECT_CLASS data = CKO_DATA;
    char label[] = "no value";
    const CK_OBJECT_HANDLE valueless = create({
        {CKA_CLASS, &data, sizeof data},
        {CKA_LABEL, label, sizeof label - 1},
    });
    ASSERT_EQ(digestInit(f, s, CKM_MD5), CKR_OK);
    Bytes abc = toBytes("abc");
    ASSERT_EQ(f->C_DigestUpdate(s, ptr(abc), len(abc)), CKR_OK);
    // An unknown handle gives CKR_OBJECT_HANDLE_INVALID and an object without a value gives
    // CKR_GENERAL_ERROR. Neither adds to or ends the digest, which still equals MD5("abc").
    EXPECT_EQ(f->C_DigestKey(s, valueless + 1000), CKR_OBJECT_HANDLE_INVALID);
    EXPECT_EQ(f->C_DigestKey(s, valueless), CKR_GENERAL_ERROR);
    EXPECT_EQ(finalHex(s), "900150983cd24fb0d6963f7d28e17f72");
}

} // namespace
