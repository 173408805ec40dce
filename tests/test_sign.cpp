// Signing by the card: single-part signing of given bytes, multi-part SHA-1
// signing over the module-wide context, signing with recovery by a card key
// named by its object, and what reaches the card.
#include <algorithm>

#include <gtest/gtest.h>

#include "tests/harness.h"
#include "tests/rsa_fixtures.h"

using namespace qvtest;

namespace {

// Every signature in these tests is 128 bytes, the size of an RSA-1024 modulus, and the helpers
// size their buffers to it.
constexpr CK_ULONG SIG_LEN = 128;

// Members are initialised in declaration order, so f exists before initAndOpen uses it to set s,
// the session every helper works on.
class SignTest : public ::testing::Test {
  protected:
    TestCard card;
    Module m;
    CK_FUNCTION_LIST *f = m.functions();
    CK_SESSION_HANDLE s = initAndOpen(f);

    // Defaults to the card key with SHA-1 and RSA PKCS; the mechanism takes no parameter.
    CK_RV signInit(CK_OBJECT_HANDLE key = CARD_KEY_HANDLE,
                   CK_MECHANISM_TYPE type = CKM_SHA1_RSA_PKCS) {
        CK_MECHANISM mech{type, nullptr, 0};
        return f->C_SignInit(s, &mech, key);
    }

    // C_Sign into a 128-byte buffer; the signature, or empty on failure.
    Bytes sign(Bytes data, CK_RV expected = CKR_OK) {
        // The data is taken by value so callers can pass temporaries; the EXPECT records a wrong
        // return without stopping the test.
        Bytes sig(SIG_LEN);
        CK_ULONG len = sig.size();
        EXPECT_EQ(f->C_Sign(s, data.data(), data.size(), sig.data(), &len), expected);
        // On an expected failure the reported length is not used and the result is emptied.
        sig.resize(expected == CKR_OK ? len : 0);
        return sig;
    }

    Bytes signFinal() {
        Bytes sig(SIG_LEN);
        CK_ULONG len = sig.size();
        // Expects success and trims the buffer to the length the module reports.
        EXPECT_EQ(f->C_SignFinal(s, sig.data(), &len), CKR_OK);
        sig.resize(len);
        return sig;
    }

    CK_RV update(Bytes part, CK_SESSION_HANDLE session = 0) {
        // Session 0 stands for the fixture's session s, since handle 0 is never a valid session.
        return f->C_SignUpdate(session != 0 ? session : s, part.data(), part.size());
    }

    // How many signatures the card was asked for since the log was cleared.
    static long cardSignatures() {
        // Counts log lines naming SignDataRaw; the tests below count one such line for each
        // signature the card made.
        const auto log = cardLog();
        return std::count_if(log.begin(), log.end(), [](const std::string &line) {
            return line.find("SignDataRaw") != std::string::npos;
        });
    }

    // The public key from the card's certificate checks signatures made with the card's own key.
    RsaPtr cardKey() { return certificateKey(cardRead("cert")); }

    // A private-key object naming a card key by its identifier.
    CK_OBJECT_HANDLE cardKeyObject(const Bytes &id) {
        CK_OBJECT_CLASS cls = CKO_PRIVATE_KEY;
        CK_KEY_TYPE type = CKK_RSA;
        // A copy is taken because the attribute needs a non-const pointer that stays valid through
        // C_CreateObject.
        Bytes value(id);
        std::vector<CK_ATTRIBUTE> templ{{CKA_CLASS, &cls, sizeof cls},
                                        {CKA_KEY_TYPE, &type, sizeof type}};
        // An empty id leaves CKA_CARD_KEY_ID out entirely, which is the "no card key id" case of
        // SignRecoverInitRefusesUnusableKeys.
        if (!id.empty()) templ.push_back({CKA_CARD_KEY_ID, value.data(), value.size()});
        CK_OBJECT_HANDLE h = 0;
        EXPECT_EQ(f->C_CreateObject(s, templ.data(), templ.size(), &h), CKR_OK);
        return h;
    }

    // Provisions a fresh RSA-1024 key on the card under 00 00 ab cd.
    RsaPtr provisionKey() {
        // A fresh key on each call, so a recovered signature proves this key was used and not the
        // card's own.
        RsaPtr rsa = makeRsa(1024);
        // The PEM file lives in a temporary directory only while the card tool reads it.
        TempDir dir;
        const std::string pem = dir.path() + "/key.pem";
        writePrivateKeyPem(rsa.get(), pem);
        // The tool stores the key under the four-byte identifier; a nonzero exit status is
        // reported with the tool's error output.
        ToolResult r = qvcard({"add-key", "0000abcd", "--key", pem});
        EXPECT_EQ(r.status, 0) << r.err;
        return rsa;
    }

    // Defaults to plain RSA PKCS, the mechanism these tests expect C_SignRecoverInit to accept.
    CK_RV signRecoverInit(CK_OBJECT_HANDLE key, CK_MECHANISM_TYPE type = CKM_RSA_PKCS) {
        CK_MECHANISM mech{type, nullptr, 0};
        return f->C_SignRecoverInit(s, &mech, key);
    }
};

TEST_F(SignTest, SingleAndMultiPartSignaturesAgreeAndVerifyWithTheCertificate) {
    const Bytes message = toBytes("A message of some length, signed in one piece and in parts "
                                  "spread over two sessions of the same module.");
    // C_Sign on the DigestInfo of the message must equal the multi-part SHA-1 signature over the
    // raw message.
    const Bytes single = sign(sha1DigestInfo(message));
    ASSERT_EQ(single.size(), SIG_LEN);

    CK_SESSION_HANDLE other = 0;
    ASSERT_EQ(f->C_OpenSession(1, CKF_SERIAL_SESSION, nullptr, nullptr, &other), CKR_OK);
    // The multi-part context belongs to the module, not the session: it is started in s, fed
    // through other, then finished in s.
    ASSERT_EQ(signInit(), CKR_OK);
    ASSERT_EQ(update(Bytes(message.begin(), message.begin() + 17), other), CKR_OK);
    // An empty update with null data is accepted and adds nothing.
    ASSERT_EQ(f->C_SignUpdate(s, nullptr, 0), CKR_OK);
    ASSERT_EQ(update(Bytes(message.begin() + 17, message.end())), CKR_OK);
    EXPECT_EQ(signFinal(), single);

    // The certificate the module serves is the card's, and its key verifies.
    const Bytes cert = moduleCertificate(f, s);
    // The certificate the module serves matches the card's byte for byte.
    EXPECT_EQ(cert, cardRead("cert"));
    RsaPtr rsa = certificateKey(cert);
    ASSERT_NE(rsa, nullptr);
    unsigned char md[SHA_DIGEST_LENGTH];
    // RSA_verify takes the SHA-1 digest of the message, not the message itself.
    SHA1(message.data(), message.size(), md);
    EXPECT_EQ(RSA_verify(NID_sha1, md, sizeof md, single.data(),
                         static_cast<unsigned>(single.size()), rsa.get()),
              1);

    // A finished multi-part signature leaves no context behind.
    CK_ULONG len = SIG_LEN;
    Bytes sig(SIG_LEN);
    // After a finished C_SignFinal, both C_SignFinal and C_SignUpdate report no active operation.
    EXPECT_EQ(f->C_SignFinal(s, sig.data(), &len), CKR_CRYPTOKI_NOT_INITIALIZED);
    EXPECT_EQ(update(message), CKR_CRYPTOKI_NOT_INITIALIZED);
}

TEST_F(SignTest, SignsTypeOneBlocksOfUpTo117Bytes) {
    RsaPtr rsa = cardKey();
    ASSERT_NE(rsa, nullptr);
    // 117 is 128 minus 11: two header bytes, at least eight 0xFF bytes and one zero separator.
    for (std::size_t n : {0u, 1u, 35u, 117u}) {
        SCOPED_TRACE("data of " + std::to_string(n) + " bytes");
        Bytes data(n);
        for (std::size_t i = 0; i < n; ++i)
            data[i] = static_cast<std::uint8_t>(i + 1);
        Bytes block{0x00, 0x01};
        // 2 + (125 - n) + 1 + n = 128 bytes; for n = 35 that is 00 01, ninety 0xFF bytes, 00, then
        // the data bytes 1 to 35, and for n = 117 exactly eight 0xFF bytes.
        block.insert(block.end(), 125 - n, 0xFF);
        block.push_back(0x00);
        block.insert(block.end(), data.begin(), data.end());
        // Decrypting without removing padding shows the whole block the card signed.
        EXPECT_EQ(toHex(publicDecrypt(rsa.get(), sign(data), RSA_NO_PADDING)), toHex(block));
    }

    // Too much data is refused before the card is asked, whatever the host
    // claims its buffer holds.
    cardLogClear();
    // 118 bytes would leave fewer than eight 0xFF bytes, and the module refuses them.
    sign(Bytes(118, 0x5A), CKR_GENERAL_ERROR);
    Bytes sig(SIG_LEN);
    CK_ULONG len = SIG_LEN;
    std::uint8_t small[4] = {};
    // A claimed length of 2^40 over a 4-byte buffer must be refused on the length alone; the
    // buffer is never read that far.
    EXPECT_EQ(f->C_Sign(s, small, CK_ULONG{1} << 40, sig.data(), &len), CKR_GENERAL_ERROR);
    // Neither refusal reached the card.
    EXPECT_EQ(cardSignatures(), 0);
}

TEST_F(SignTest, LengthQueriesAndShortBuffersSignNothing) {
    const Bytes message = toBytes("length protocol");
    Bytes info = sha1DigestInfo(message);
    cardLogClear();

    CK_ULONG len = 0;
    // A null output buffer asks only for the length, and no signature is made.
    EXPECT_EQ(f->C_Sign(s, info.data(), info.size(), nullptr, &len), CKR_OK);
    EXPECT_EQ(len, SIG_LEN);
    Bytes buffer(200, 0xAA);
    len = 127;
    // 127 is one byte short: refused, with the needed length written back.
    EXPECT_EQ(f->C_Sign(s, info.data(), info.size(), buffer.data(), &len), CKR_BUFFER_TOO_SMALL);
    EXPECT_EQ(len, SIG_LEN);
    // Neither the length query nor the short buffer asked the card for a signature.
    EXPECT_EQ(cardSignatures(), 0);

    // A larger buffer receives 128 bytes and nothing beyond them.
    len = buffer.size();
    ASSERT_EQ(f->C_Sign(s, info.data(), info.size(), buffer.data(), &len), CKR_OK);
    EXPECT_EQ(len, SIG_LEN);
    // The bytes past 128 keep their 0xAA fill.
    EXPECT_TRUE(
        std::all_of(buffer.begin() + SIG_LEN, buffer.end(), [](auto b) { return b == 0xAA; }));
    const Bytes single(buffer.begin(), buffer.begin() + SIG_LEN);

    // The same protocol for the multi-part signature, which stays active.
    ASSERT_EQ(signInit(), CKR_OK);
    ASSERT_EQ(update(message), CKR_OK);
    len = 0;
    // The length query and the short buffer both leave the multi-part context active, so signFinal
    // below still completes it.
    EXPECT_EQ(f->C_SignFinal(s, nullptr, &len), CKR_OK);
    EXPECT_EQ(len, SIG_LEN);
    len = 127;
    EXPECT_EQ(f->C_SignFinal(s, buffer.data(), &len), CKR_BUFFER_TOO_SMALL);
    EXPECT_EQ(len, SIG_LEN);
    EXPECT_EQ(signFinal(), single);
    // Two card signatures: the single-part one and the multi-part final; the queries made none.
    EXPECT_EQ(cardSignatures(), 2);
}

TEST_F(SignTest, InitTakesOnlyTheCardKeyWhateverTheMechanism) {
    // Any key handle other than CARD_KEY_HANDLE, including the certificate's, is refused with
    // CKR_CANCEL.
    EXPECT_EQ(signInit(CARD_CERT_HANDLE), CKR_CANCEL);
    EXPECT_EQ(signInit(1), CKR_CANCEL);
    // The mechanism is not checked: a DES MAC mechanism is accepted with the card key.
    EXPECT_EQ(signInit(CARD_KEY_HANDLE, CKM_DES_MAC), CKR_OK);
    // A null mechanism is refused, yet a context stays active, since the update below succeeds.
    EXPECT_EQ(f->C_SignInit(s, nullptr, CARD_KEY_HANDLE), CKR_ARGUMENTS_BAD);
    // Re-initialising replaces the context: the signature covers only what
    // followed the last C_SignInit.
    ASSERT_EQ(update(toBytes("dropped")), CKR_OK);
    ASSERT_EQ(signInit(), CKR_OK);
    ASSERT_EQ(update(toBytes("kept")), CKR_OK);
    EXPECT_EQ(signFinal(), sign(sha1DigestInfo(toBytes("kept"))));
}

TEST_F(SignTest, BadSessionsAndArgumentsAreRefused) {
    const CK_SESSION_HANDLE bad = 4242;
    Bytes data(20, 1), sig(SIG_LEN);
    CK_ULONG len = SIG_LEN;
    CK_MECHANISM mech{CKM_RSA_PKCS, nullptr, 0};
    // A multi-part context is active before the bad calls, so the final check shows none of them
    // touched it.
    ASSERT_EQ(signInit(), CKR_OK);
    // Each call runs while the array is built, in order, before any result is checked.
    const struct {
        const char *call;
        CK_RV rv, expected;
    } cases[] = {
        {"C_SignInit", f->C_SignInit(bad, &mech, CARD_KEY_HANDLE), CKR_SESSION_HANDLE_INVALID},
        {"C_Sign", f->C_Sign(bad, data.data(), 20, sig.data(), &len), CKR_SESSION_HANDLE_INVALID},
        {"C_SignUpdate", f->C_SignUpdate(bad, data.data(), 20), CKR_SESSION_HANDLE_INVALID},
        {"C_SignFinal", f->C_SignFinal(bad, sig.data(), &len), CKR_SESSION_HANDLE_INVALID},
        {"C_SignRecoverInit", f->C_SignRecoverInit(bad, &mech, 1), CKR_SESSION_HANDLE_INVALID},
        {"C_SignRecover", f->C_SignRecover(bad, data.data(), 20, sig.data(), &len),
         CKR_SESSION_HANDLE_INVALID},
        {"C_Sign no length", f->C_Sign(s, data.data(), 20, sig.data(), nullptr), CKR_ARGUMENTS_BAD},
        {"C_Sign no data", f->C_Sign(s, nullptr, 20, sig.data(), &len), CKR_ARGUMENTS_BAD},
        {"C_SignUpdate no data", f->C_SignUpdate(s, nullptr, 20), CKR_ARGUMENTS_BAD},
        {"C_SignFinal no length", f->C_SignFinal(s, sig.data(), nullptr), CKR_ARGUMENTS_BAD},
        {"C_SignRecoverInit no mechanism", f->C_SignRecoverInit(s, nullptr, 1), CKR_ARGUMENTS_BAD},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.call);
        EXPECT_EQ(c.rv, c.expected);
    }
    // None of them disturbed the multi-part signature.
    EXPECT_EQ(signFinal(), sign(sha1DigestInfo({})));
}

TEST_F(SignTest, CardFailuresAreReportedAsHostMemory) {
    const Bytes info = sha1DigestInfo(toBytes("x"));
    // Arms a failure of the card's SignDataRaw command; the last step of this test shows it is
    // spent after one use.
    ASSERT_EQ(qvcard({"fail", "SignDataRaw"}).status, 0);
    // The card's failure reaches the caller as CKR_HOST_MEMORY.
    sign(info, CKR_HOST_MEMORY);

    // A failed C_SignFinal has finished its hash: the context is gone and a
    // new C_SignInit is needed.
    ASSERT_EQ(signInit(), CKR_OK);
    ASSERT_EQ(update(toBytes("x")), CKR_OK);
    ASSERT_EQ(qvcard({"fail", "SignDataRaw"}).status, 0);
    Bytes sig(SIG_LEN);
    CK_ULONG len = SIG_LEN;
    EXPECT_EQ(f->C_SignFinal(s, sig.data(), &len), CKR_HOST_MEMORY);
    // The failed final already ended the operation, so a second final finds none.
    EXPECT_EQ(f->C_SignFinal(s, sig.data(), &len), CKR_CRYPTOKI_NOT_INITIALIZED);

    // The card works again once the fault is spent.
    EXPECT_EQ(sign(info).size(), SIG_LEN);
}

TEST_F(SignTest, SignRecoverSignsWithTheObjectsCardKey) {
    RsaPtr rsa = provisionKey();
    // The object names the key just provisioned by its four-byte identifier.
    const CK_OBJECT_HANDLE key = cardKeyObject(fromHex("0000abcd"));
    ASSERT_EQ(signRecoverInit(key), CKR_OK);
    // A second init while one is active is refused.
    EXPECT_EQ(signRecoverInit(key), CKR_OPERATION_ACTIVE);

    Bytes data = toBytes("twenty bytes of data"), sig(SIG_LEN);
    CK_ULONG len = 0;
    // Neither the length query nor the short buffer below ends the operation.
    EXPECT_EQ(f->C_SignRecover(s, data.data(), data.size(), nullptr, &len), CKR_OK);
    EXPECT_EQ(len, SIG_LEN);
    len = 127;
    EXPECT_EQ(f->C_SignRecover(s, data.data(), data.size(), sig.data(), &len),
              CKR_BUFFER_TOO_SMALL);
    EXPECT_EQ(len, SIG_LEN);
    ASSERT_EQ(f->C_SignRecover(s, data.data(), data.size(), sig.data(), &len), CKR_OK);
    ASSERT_EQ(len, SIG_LEN);
    // Recovering with PKCS#1 padding gives the data back, so the signature was made with the
    // provisioned key.
    EXPECT_EQ(publicDecrypt(rsa.get(), sig, RSA_PKCS1_PADDING), data);

    // The operation has ended; plain signing still uses the card's own key.
    EXPECT_EQ(f->C_SignRecover(s, data.data(), data.size(), sig.data(), &len),
              CKR_CRYPTOKI_NOT_INITIALIZED);
    RsaPtr own = cardKey();
    // Plain C_Sign still uses the card's own key and signs the 20 raw bytes as given.
    EXPECT_EQ(publicDecrypt(own.get(), sign(data), RSA_PKCS1_PADDING), data);
}

TEST_F(SignTest, SignRecoverInitRefusesUnusableKeys) {
    // Each key object is created while the array is built, before any init is tried.
    const struct {
        const char *what;
        CK_OBJECT_HANDLE key;
        CK_MECHANISM_TYPE mechanism;
        CK_RV expected;
    } cases[] = {
        {"no card key id", cardKeyObject({}), CKM_RSA_PKCS, CKR_GENERAL_ERROR},
        {"short card key id", cardKeyObject(fromHex("abcd")), CKM_RSA_PKCS, CKR_GENERAL_ERROR},
        {"other mechanism", cardKeyObject(fromHex("0000abcd")), CKM_SHA1_RSA_PKCS,
         CKR_MECHANISM_INVALID},
        {"unknown handle", 4242, CKM_RSA_PKCS, CKR_OBJECT_HANDLE_INVALID},
    };
    Bytes data(20, 7), sig(SIG_LEN);
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(signRecoverInit(c.key, c.mechanism), c.expected);
        CK_ULONG len = SIG_LEN;
        // After every refused init, no recover operation is active.
        EXPECT_EQ(f->C_SignRecover(s, data.data(), data.size(), sig.data(), &len),
                  CKR_CRYPTOKI_NOT_INITIALIZED);
    }
}

TEST_F(SignTest, SignRecoverFailuresEndTheOperation) {
    provisionKey();
    const CK_OBJECT_HANDLE key = cardKeyObject(fromHex("0000abcd"));
    // An identifier with no key on the card: the init accepts it and the failure comes only at
    // signing.
    const CK_OBJECT_HANDLE unknown = cardKeyObject(fromHex("11223344"));
    const struct {
        const char *what;
        CK_OBJECT_HANDLE key;
        std::size_t dataLength;
        bool cardFault;
        CK_RV expected;
    } cases[] = {
        {"118 bytes", key, 118, false, CKR_GENERAL_ERROR},
        {"card fault", key, 20, true, CKR_HOST_MEMORY},
        {"key not on the card", unknown, 20, false, CKR_HOST_MEMORY},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        // Each case starts a fresh operation, since the previous one ended with its failure.
        ASSERT_EQ(signRecoverInit(c.key), CKR_OK);
        if (c.cardFault) {
            ASSERT_EQ(qvcard({"fail", "SignDataRaw"}).status, 0);
        }
        Bytes data(c.dataLength, 3), sig(SIG_LEN);
        CK_ULONG len = SIG_LEN;
        EXPECT_EQ(f->C_SignRecover(s, data.data(), data.size(), sig.data(), &len), c.expected);
        // Whatever the failure, the operation has ended and a further call finds none.
        EXPECT_EQ(f->C_SignRecover(s, data.data(), 20, sig.data(), &len),
                  CKR_CRYPTOKI_NOT_INITIALIZED);
    }
}

} // namespace
