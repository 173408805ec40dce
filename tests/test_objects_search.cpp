// The search by template size, the fixed answers of the object functions,
// the refusal of bad arguments, and a stock host reading the certificate.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "tests/harness.h"

namespace {

using qvtest::Bytes;

// The two handles that C_FindObjects answers with.
constexpr CK_OBJECT_HANDLE kCertificate = 10000, kPrivateKey = 10001;

class ObjectFunctions : public ::testing::Test {
  protected:
    qvtest::TestCard card;
    qvtest::Module m;
    CK_SESSION_HANDLE session = 0;

    void SetUp() override { session = qvtest::initAndOpen(m.functions()); }
};

// Before any C_FindObjectsInit, C_FindObjects answers CKR_CANCEL. In the rows, template sizes 3
// and 1 select the certificate and the private key. Sizes 0, 2 and 4 are refused with CKR_CANCEL
// and keep the earlier mode, so row 2 still yields the certificate. Rows 4 and 5 still yield the
// private key.
TEST_F(ObjectFunctions, TheTemplateSizeChoosesTheCardObject) {
    CK_OBJECT_HANDLE found = 0;
    CK_ULONG count = 0;
    EXPECT_EQ(m->C_FindObjects(session, &found, 1, &count), CKR_CANCEL) << "no search prepared";

    CK_ATTRIBUTE t[4] = {};
    struct Row {
        CK_ULONG templateSize;
        CK_RV init;
        CK_OBJECT_HANDLE yields; // a refused init keeps the earlier mode
    } rows[] = {{3, CKR_OK, kCertificate},    {2, CKR_CANCEL, kCertificate},
                {1, CKR_OK, kPrivateKey},     {0, CKR_CANCEL, kPrivateKey},
                {4, CKR_CANCEL, kPrivateKey}, {3, CKR_OK, kCertificate}};
    for (const Row &row : rows) {
        SCOPED_TRACE("template of " + std::to_string(row.templateSize));
        EXPECT_EQ(m->C_FindObjectsInit(session, t, row.templateSize), row.init);
        // A second call returns the same single handle, even though 10 are allowed.
        for (int call = 0; call < 2; ++call) { // the search keeps no position
            found = 0;
            // count is preset to 7 so that the check proves the call writes 1.
            count = 7;
            ASSERT_EQ(m->C_FindObjects(session, &found, 10, &count), CKR_OK);
            EXPECT_EQ(found, row.yields);
            EXPECT_EQ(count, 1u);
        }
        EXPECT_EQ(m->C_FindObjectsFinal(session), CKR_OK);
    }
    // The mode belongs to the library, not the session.
    CK_SESSION_HANDLE other = 0;
    // This session never ran C_FindObjectsInit, yet it finds the certificate left by the last
    // size-3 init.
    ASSERT_EQ(m->C_OpenSession(1, CKF_SERIAL_SESSION, nullptr, nullptr, &other), CKR_OK);
    ASSERT_EQ(m->C_FindObjects(other, &found, 1, &count), CKR_OK);
    EXPECT_EQ(found, kCertificate);
}

// A null template with size 1 is accepted, so the template content is not read here. maxCount 0
// writes count 0 and leaves found untouched.
TEST_F(ObjectFunctions, FindObjectsWritesNoMoreThanTheCallerAllows) {
    ASSERT_EQ(m->C_FindObjectsInit(session, nullptr, 1), CKR_OK);
    CK_OBJECT_HANDLE found = 55;
    CK_ULONG count = 7;
    EXPECT_EQ(m->C_FindObjects(session, &found, 0, &count), CKR_OK);
    EXPECT_EQ(count, 0u);
    EXPECT_EQ(found, 55u);
    EXPECT_EQ(m->C_FindObjects(session, nullptr, 1, &count), CKR_ARGUMENTS_BAD);
    EXPECT_EQ(m->C_FindObjects(session, &found, 1, nullptr), CKR_ARGUMENTS_BAD);
    EXPECT_EQ(m->C_FindObjects(session + 100, &found, 1, &count), CKR_SESSION_HANDLE_INVALID);
    EXPECT_EQ(m->C_FindObjectsFinal(session + 100), CKR_SESSION_HANDLE_INVALID);
}

// The first object of a fresh store gets handle 1, and an empty template reports a size of 24.
// C_DestroyObject answers CKR_OK for 0, for an unknown 555 and twice for h, yet afterwards h is
// invalid.
TEST_F(ObjectFunctions, SizesAndDestroyGiveTheirFixedAnswers) {
    CK_OBJECT_HANDLE h = 0;
    ASSERT_EQ(m->C_CreateObject(session, nullptr, 0, &h), CKR_OK);
    EXPECT_EQ(h, 1u);
    CK_ULONG size = 0;
    EXPECT_EQ(m->C_GetObjectSize(session, h, &size), CKR_OK);
    EXPECT_EQ(size, 24u);
    EXPECT_EQ(m->C_GetObjectSize(session, h, nullptr), CKR_ARGUMENTS_BAD);
    for (CK_OBJECT_HANDLE onCard : {kCertificate, kPrivateKey})
        EXPECT_EQ(m->C_GetObjectSize(session, onCard, &size), CKR_OBJECT_HANDLE_INVALID);

    for (CK_OBJECT_HANDLE target : {CK_OBJECT_HANDLE{0}, CK_OBJECT_HANDLE{555}, h, h})
        EXPECT_EQ(m->C_DestroyObject(session, target), CKR_OK);
    EXPECT_EQ(m->C_GetObjectSize(session, h, &size), CKR_OBJECT_HANDLE_INVALID);
}

TEST_F(ObjectFunctions, BadArgumentsAreRefusedBeforeAnythingChanges) {
    const CK_BBOOL yes = CK_TRUE;
    CK_ATTRIBUTE good[] = {{CKA_TOKEN, const_cast<CK_BBOOL *>(&yes), 1},
                           {CKA_LABEL, const_cast<char *>("ab"), 2}};
    CK_OBJECT_HANDLE source = 0;
    ASSERT_EQ(m->C_CreateObject(session, good, 2, &source), CKR_OK);
    const Bytes image = qvtest::cardRead("public");
    qvtest::cardLogClear();

    // A value-less entry after a valid one: nothing of the template applies.
    CK_ATTRIBUTE bad[] = {{CKA_LABEL, const_cast<char *>("zz"), 2}, {CKA_ID, nullptr, 4}};
    // The bad template has a null pValue with length 4 in its second entry, so the label "zz" in
    // the first entry must not apply.
    CK_OBJECT_HANDLE h = 0;
    // std::function lets each row capture the fixture members and h by reference.
    const struct {
        const char *name;
        std::function<CK_RV()> call;
    } rows[] = {
        {"create, no template", [&] { return m->C_CreateObject(session, nullptr, 2, &h); }},
        {"create, NULL value", [&] { return m->C_CreateObject(session, bad, 2, &h); }},
        {"create, no handle", [&] { return m->C_CreateObject(session, good, 2, nullptr); }},
        {"copy, no template", [&] { return m->C_CopyObject(session, source, nullptr, 1, &h); }},
        {"copy, NULL value", [&] { return m->C_CopyObject(session, source, bad, 2, &h); }},
        {"copy, no handle", [&] { return m->C_CopyObject(session, source, good, 2, nullptr); }},
        {"set, no template", [&] { return m->C_SetAttributeValue(session, source, nullptr, 1); }},
        {"set, NULL value", [&] { return m->C_SetAttributeValue(session, source, bad, 2); }},
    };
    for (const auto &row : rows) {
        SCOPED_TRACE(row.name);
        EXPECT_EQ(row.call(), CKR_ARGUMENTS_BAD);
    }
    EXPECT_TRUE(qvtest::cardLog().empty());
    EXPECT_EQ(qvtest::cardRead("public"), image);
    ASSERT_EQ(m->C_CreateObject(session, nullptr, 0, &h), CKR_OK);
    // The refused calls took no handle from the counter, so the next create gets source + 1.
    EXPECT_EQ(h, source + 1) << "no handle was used up";
}

// A stock host finds the certificate with a three-attribute template and
// reads its value.
TEST(Hosts, Pkcs11ToolReadsTheCardCertificate) {
    // A plain TEST needs its own card, since no fixture supplies one.
    qvtest::TestCard card;
    std::vector<std::string> argv;
#if defined(__SANITIZE_ADDRESS__)
    // The sanitizer runtime must come first in a host built without it.
    const qvtest::ToolResult lib = qvtest::run({"gcc", "-print-file-name=libasan.so"});
    // Keeps only the first line of gcc's output. A result without a '/' is taken as "not found".
    const std::string runtime = lib.out.substr(0, lib.out.find('\n'));
    if (lib.status != 0 || runtime.find('/') == std::string::npos)
        GTEST_SKIP() << "sanitizer runtime not found";
    // env preloads the runtime into pkcs11-tool and turns off leak detection for that process.
    argv = {"env", "LD_PRELOAD=" + runtime, "ASAN_OPTIONS=detect_leaks=0"};
#endif
    // The id and label values need not match anything on the card, because the module picks its
    // object by template size.
    argv.insert(argv.end(), {"pkcs11-tool", "--module", QV_MODULE_PATH, "--read-object", "--type",
                             "cert", "--id", "01", "--label", "any"});
    const qvtest::ToolResult r = qvtest::run(argv);
    if (r.err == "spawn failed") GTEST_SKIP() << "pkcs11-tool cannot be run here";
    ASSERT_EQ(r.status, 0) << r.err;
    const Bytes cert = qvtest::cardRead("cert");
    ASSERT_FALSE(cert.empty());
    // pkcs11-tool writes the object's value to stdout, and that output must equal the card
    // certificate byte for byte.
    EXPECT_EQ(Bytes(r.out.begin(), r.out.end()), cert);
}

} // namespace
