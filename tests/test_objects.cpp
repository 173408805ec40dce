// The object functions as a host sees them: what token objects put on the
// card, the search by template size, and the certificate answer.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <string>

#include "tests/area_image.h"
#include "tests/harness.h"

namespace {

using areaimage::Attrs;
using qvtest::Bytes;
using qvtest::cardLog;
using qvtest::cardLogClear;
using qvtest::cardRead;

// Single-byte booleans whose addresses go into templates. They sit at namespace scope so that they
// outlive every template that points at them.
const CK_BBOOL kTrue = CK_TRUE, kFalse = CK_FALSE;

// The const_cast is needed because pValue is non-const. The values passed in these tests are only
// read.
CK_ATTRIBUTE attr(CK_ATTRIBUTE_TYPE type, const void *value, CK_ULONG length) {
    return CK_ATTRIBUTE{type, const_cast<void *>(value), length};
}

// Matches by substring, so "Write" counts WritePubData and WritePriData alike.
int countCalls(const std::vector<std::string> &log, const std::string &call) {
    return static_cast<int>(std::count_if(log.begin(), log.end(), [&](const std::string &line) {
        return line.find(call) != std::string::npos;
    }));
}

class Objects : public ::testing::Test {
  protected:
    qvtest::TestCard card;
    qvtest::Module m;
    CK_SESSION_HANDLE session = 0;

    void SetUp() override { session = qvtest::initAndOpen(m.functions()); }

    // The template is taken by value, so a braced list lives for the whole call. A null h sends
    // the new handle to a local variable.
    CK_RV create(std::vector<CK_ATTRIBUTE> t, CK_OBJECT_HANDLE *h = nullptr) {
        CK_OBJECT_HANDLE local = 0;
        return m->C_CreateObject(session, t.data(), static_cast<CK_ULONG>(t.size()),
                                 h != nullptr ? h : &local);
    }
    CK_OBJECT_HANDLE publicObject(const std::string &label) {
        CK_OBJECT_HANDLE h = 0;
        EXPECT_EQ(create({attr(CKA_TOKEN, &kTrue, 1),
                          attr(CKA_LABEL, label.data(), static_cast<CK_ULONG>(label.size()))},
                         &h),
                  CKR_OK);
        return h;
    }
    // A parse failure fails the test, but the function still returns whatever entries were parsed.
    std::vector<Attrs> publicEntries() {
        std::vector<Attrs> entries;
        EXPECT_TRUE(areaimage::parseImage(cardRead("public"), entries));
        return entries;
    }
};

// By the 30 + n rule below, a label of 2 bytes gives a 32-byte area.
TEST_F(Objects, APublicTokenObjectReachesTheCardByteForByte) {
    cardLogClear();
    ASSERT_EQ(create({attr(CKA_TOKEN, &kTrue, 1), attr(CKA_LABEL, "ab", 2)}), CKR_OK);
    const Bytes written = cardRead("public");
    ASSERT_EQ(written.size(), 32u);
    const Bytes head = qvtest::fromHex("03"
                                       "01000000 01000000 01"
                                       "03000000 02000000 6162"
                                       "01000080 04000000");
    // Only the first 28 of the 32 bytes are compared; the last four are left unchecked.
    EXPECT_EQ(Bytes(written.begin(), written.begin() + 28), head);
    EXPECT_EQ(countCalls(cardLog(), "WritePubData"), 1);

    // Private token objects and session objects leave the card alone.
    cardLogClear();
    ASSERT_EQ(create({attr(CKA_TOKEN, &kTrue, 1), attr(CKA_PRIVATE, &kTrue, 1)}), CKR_OK);
    ASSERT_EQ(create({attr(CKA_TOKEN, &kFalse, 1), attr(CKA_LABEL, "s", 1)}), CKR_OK);
    // Neither object caused any card write of either kind.
    EXPECT_EQ(countCalls(cardLog(), "Write"), 0);
}

TEST_F(Objects, ThePublicAreaTakes1023BytesButNever1024) {
    // Each entry of TOKEN and a label of n bytes takes 30 + n bytes.
    const CK_OBJECT_HANDLE first = publicObject(std::string(500, 'a'));
    // 30 + 500 plus 30 + 463 gives 530 + 493 = 1023 bytes.
    CK_OBJECT_HANDLE second = publicObject(std::string(463, 'b'));
    EXPECT_EQ(cardRead("public").size(), 1023u);
    ASSERT_EQ(m->C_DestroyObject(session, second), CKR_OK);
    const Bytes before = cardRead("public");
    // With the second object gone, only the first entry remains: 30 + 500 = 530 bytes.
    ASSERT_EQ(before.size(), 530u);

    cardLogClear();
    const std::string label(464, 'c');
    CK_OBJECT_HANDLE refused = 0;
    // 530 + 30 + 464 = 1024, one byte over the limit. The write is refused with CKR_HOST_MEMORY
    // before the card is called.
    EXPECT_EQ(create({attr(CKA_TOKEN, &kTrue, 1), attr(CKA_LABEL, label.data(), 464)}, &refused),
              CKR_HOST_MEMORY);
    EXPECT_EQ(countCalls(cardLog(), "WritePubData"), 0);
    EXPECT_EQ(cardRead("public"), before);
    CK_ULONG size = 0;
    // Although the write was refused, the object stays in the module's store.
    EXPECT_EQ(m->C_GetObjectSize(session, refused, &size), CKR_OK) << "the object stays";

    // Its serial is in no entry: destroying it rewrites the area unchanged,
    // and the card gets it again.
    ASSERT_EQ(m->C_DestroyObject(session, refused), CKR_OK);
    // The destroy rewrites the area once, even though its content does not change.
    EXPECT_EQ(countCalls(cardLog(), "WritePubData"), 1);
    EXPECT_EQ(cardRead("public"), before);

    // The last public token object gone, the card holds an empty area.
    ASSERT_EQ(m->C_DestroyObject(session, first), CKR_OK);
    // With the last public token object destroyed, the area is empty.
    EXPECT_TRUE(cardRead("public").empty());
}

TEST_F(Objects, ChangingAnObjectRewritesItsEntryInPlace) {
    publicObject("one");
    const CK_OBJECT_HANDLE second = publicObject("two");
    publicObject("six");
    std::vector<Attrs> entries = publicEntries();
    ASSERT_EQ(entries.size(), 3u);

    const Bytes id{0x42};
    CK_ATTRIBUTE change[] = {attr(CKA_LABEL, "seventeen", 9), attr(CKA_ID, id.data(), 1)};
    ASSERT_EQ(m->C_SetAttributeValue(session, second, change, 2), CKR_OK);
    // Index [1][1] is the label, because publicObject gives CKA_TOKEN first and CKA_LABEL second.
    // The ID is appended after it, and the other two entries must stay as they were.
    entries[1][1].second = qvtest::toBytes("seventeen");
    entries[1].push_back({CKA_ID, id});
    EXPECT_EQ(publicEntries(), entries);
}

TEST_F(Objects, SessionCopiesAndDemotedObjectsLeaveTheCardAlone) {
    const CK_OBJECT_HANDLE token = publicObject("tok");
    const Bytes image = cardRead("public");
    cardLogClear();

    // A session copy carries the source's serial but is no token object.
    CK_OBJECT_HANDLE copy = 0;
    CK_ATTRIBUTE notToken[] = {attr(CKA_TOKEN, &kFalse, 1)};
    ASSERT_EQ(m->C_CopyObject(session, token, notToken, 1, &copy), CKR_OK);
    ASSERT_EQ(m->C_DestroyObject(session, copy), CKR_OK);
    // Made a session object by set: its entry stays, also after destroy.
    ASSERT_EQ(m->C_SetAttributeValue(session, token, notToken, 1), CKR_OK);
    ASSERT_EQ(m->C_DestroyObject(session, token), CKR_OK);
    // Made a token object only by set: it has no serial, so no entry.
    const std::uint8_t two = 2;
    CK_OBJECT_HANDLE late = 0;
    ASSERT_EQ(create({attr(CKA_TOKEN, &two, 1)}, &late), CKR_OK);
    CK_ATTRIBUTE makeToken[] = {attr(CKA_TOKEN, &kTrue, 1)};
    ASSERT_EQ(m->C_SetAttributeValue(session, late, makeToken, 1), CKR_OK);
    ASSERT_EQ(m->C_DestroyObject(session, late), CKR_OK);

    EXPECT_EQ(countCalls(cardLog(), "Write"), 0);
    EXPECT_EQ(cardRead("public"), image);
}

// A private token object is not written when it is created; it stays pending. Here a second
// C_Initialize tries the pending write and reports the card's refusal as CKR_HOST_MEMORY.
TEST_F(Objects, PrivateObjectsReachTheCardAtAFlushAndARefusedFlushIsRetried) {
    const Bytes value{1, 2, 3, 4, 5};
    cardLogClear();
    ASSERT_EQ(create({attr(CKA_TOKEN, &kTrue, 1), attr(CKA_PRIVATE, &kTrue, 1),
                      attr(CKA_VALUE, value.data(), 5)}),
              CKR_OK);
    EXPECT_EQ(countCalls(cardLog(), "WritePriData"), 0);

    // The fake card refuses the named call until the failure is cleared with --clear.
    ASSERT_EQ(qvtest::qvcard({"fail", "WritePriData"}).status, 0);
    EXPECT_EQ(m->C_Initialize(nullptr), CKR_HOST_MEMORY);
    ASSERT_EQ(qvtest::qvcard({"fail", "--clear"}).status, 0);
    // Still initialised, still pending: finalising writes it.
    ASSERT_EQ(m->C_Finalize(nullptr), CKR_OK);

    std::vector<Attrs> entries;
    ASSERT_TRUE(areaimage::parseImage(cardRead("private"), entries));
    ASSERT_EQ(entries.size(), 1u);
    // The entry holds the three attributes given plus a serial, which is appended last.
    ASSERT_EQ(entries[0].size(), 4u);
    EXPECT_EQ(entries[0][2], (std::pair<CK_ULONG, Bytes>{CKA_VALUE, value}));
    EXPECT_EQ(entries[0][3].first, CKA_OBJECT_SERIAL);
}

// The refused write fails the create with CKR_HOST_MEMORY, but the entry stays pending. Finalising
// writes it as 30 + 2 = 32 bytes.
TEST_F(Objects, ARefusedPublicWriteIsWrittenAtTheNextFlush) {
    ASSERT_EQ(qvtest::qvcard({"fail", "WritePubData"}).status, 0);
    EXPECT_EQ(create({attr(CKA_TOKEN, &kTrue, 1), attr(CKA_LABEL, "ab", 2)}), CKR_HOST_MEMORY);
    ASSERT_EQ(qvtest::qvcard({"fail", "--clear"}).status, 0);
    EXPECT_TRUE(cardRead("public").empty());
    ASSERT_EQ(m->C_Finalize(nullptr), CKR_OK);
    EXPECT_EQ(cardRead("public").size(), 32u);
}

TEST_F(Objects, TheCertificateAnswersEveryAttributeRead) {
    const Bytes cert = cardRead("cert");
    ASSERT_FALSE(cert.empty());
    // Any handle, whether 10000 or 77, answers with the card certificate.
    for (CK_OBJECT_HANDLE h : {CK_OBJECT_HANDLE{10000}, CK_OBJECT_HANDLE{77}}) {
        SCOPED_TRACE(h);
        // With null pValue both lengths are only queried. The label asked for alongside does not
        // make the call fail.
        CK_ATTRIBUTE t[2] = {attr(CKA_VALUE, nullptr, 0), attr(CKA_LABEL, nullptr, 0)};
        ASSERT_EQ(m->C_GetAttributeValue(session, h, t, 2), CKR_OK);
        EXPECT_EQ(t[0].ulValueLen, cert.size());
        Bytes buffer(cert.size() + 10, 0xEE);
        t[0] = attr(CKA_VALUE, buffer.data(), static_cast<CK_ULONG>(buffer.size()));
        ASSERT_EQ(m->C_GetAttributeValue(session, h, t, 1), CKR_OK);
        EXPECT_EQ(t[0].ulValueLen, cert.size());
        EXPECT_EQ(Bytes(buffer.begin(), buffer.begin() + cert.size()), cert);
    }
    // One byte short: nothing is copied, the length needed is reported.
    Bytes small(cert.size() - 1, 0xEE);
    CK_ATTRIBUTE t = attr(CKA_VALUE, small.data(), static_cast<CK_ULONG>(small.size()));
    // Handle 1 is used here, so the length check does not depend on the handle either.
    EXPECT_EQ(m->C_GetAttributeValue(session, 1, &t, 1), CKR_BUFFER_TOO_SMALL);
    EXPECT_EQ(t.ulValueLen, cert.size());
    // The refused read leaves the whole short buffer untouched.
    EXPECT_EQ(small, Bytes(cert.size() - 1, 0xEE));
    // No first entry: refused without reading the card.
    cardLogClear();
    // Both a null template and a count of zero are refused before any certificate read.
    EXPECT_EQ(m->C_GetAttributeValue(session, 1, nullptr, 1), CKR_ARGUMENTS_BAD);
    EXPECT_EQ(m->C_GetAttributeValue(session, 1, &t, 0), CKR_ARGUMENTS_BAD);
    EXPECT_EQ(countCalls(cardLog(), "ReadUserEncCert"), 0);
}

} // namespace
