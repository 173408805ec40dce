// Sessions: handles, counts and limits, session information, login through
// the card, logout, and the saved state of a digest.
#include <gtest/gtest.h>

#include <sys/mman.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <vector>

#include "tests/harness.h"

using namespace qvtest;

namespace {

// Read-only sessions carry only the serial flag; OpenChecksSlotBeforeSerialFlag shows that any
// flag set lacking CKF_SERIAL_SESSION is refused.
constexpr CK_FLAGS kRo = CKF_SERIAL_SESSION;
// Sessions opened with kRw count against both the total limit and the read-write limit, as
// ReadWriteAndTotalLimits shows.
constexpr CK_FLAGS kRw = CKF_SERIAL_SESSION | CKF_RW_SESSION;

// Views the string's own bytes as a PIN without copying them, so the string must outlive the call;
// the length passed beside the pointer is what the module goes by.
CK_UTF8CHAR *pinBytes(std::string &pin) { return reinterpret_cast<CK_UTF8CHAR *>(pin.data()); }

// gtest builds a new fixture for each test, so every test has its own TestCard and Module and, as
// the tests below expect, handle numbering starts again at 1.
struct Sessions : ::testing::Test {
    TestCard card;
    Module m;
    CK_FUNCTION_LIST *f = m.functions();

    // An ASSERT in SetUp stops the test before its body runs if the module cannot be initialised.
    void SetUp() override { ASSERT_EQ(f->C_Initialize(nullptr), CKR_OK); }

    // Opens on slot 1 and records a failure without stopping; the returned handle stays 0 if the
    // module never wrote it.
    CK_SESSION_HANDLE open(CK_FLAGS flags = kRw) {
        CK_SESSION_HANDLE h = 0;
        EXPECT_EQ(f->C_OpenSession(1, flags, nullptr, nullptr, &h), CKR_OK);
        return h;
    }
    // Reads slot 1's token description; the tests here use it for the live session counts.
    CK_TOKEN_INFO token() {
        CK_TOKEN_INFO info{};
        EXPECT_EQ(f->C_GetTokenInfo(1, &info), CKR_OK);
        return info;
    }
};

} // namespace

// Handles count up from 1 and are not reused: closing handle 1 does not free the number, so the
// third open gets 3, and handle 0 is refused.
TEST_F(Sessions, HandlesRunInOpeningOrder) {
    EXPECT_EQ(open(), 1u);
    EXPECT_EQ(open(kRo), 2u);
    ASSERT_EQ(f->C_CloseSession(1), CKR_OK);
    EXPECT_EQ(open(), 3u);
    EXPECT_EQ(f->C_CloseSession(1), CKR_SESSION_HANDLE_INVALID);
    EXPECT_EQ(f->C_CloseSession(0), CKR_SESSION_HANDLE_INVALID);
    CK_SESSION_INFO info;
    EXPECT_EQ(f->C_GetSessionInfo(1, &info), CKR_SESSION_HANDLE_INVALID);
    EXPECT_EQ(f->C_GetSessionInfo(2, &info), CKR_OK);
}

TEST_F(Sessions, OpenChecksSlotBeforeSerialFlag) {
    CK_SESSION_HANDLE h = 0;
    // Slot 5 is reported as a bad slot even though the flags also lack CKF_SERIAL_SESSION, so the
    // slot is checked first.
    EXPECT_EQ(f->C_OpenSession(5, CKF_RW_SESSION, nullptr, nullptr, &h), CKR_SLOT_ID_INVALID);
    EXPECT_EQ(f->C_OpenSession(1, CKF_RW_SESSION, nullptr, nullptr, &h),
              CKR_SESSION_PARALLEL_NOT_SUPPORTED);
    // With no flags at all, the missing serial flag is still the error reported.
    EXPECT_EQ(f->C_OpenSession(1, 0, nullptr, nullptr, &h), CKR_SESSION_PARALLEL_NOT_SUPPORTED);
    // The refused opens left the output handle untouched and counted no session.
    EXPECT_EQ(h, 0u);
    EXPECT_EQ(token().ulSessionCount, 0u);
    EXPECT_EQ(open(), 1u) << "refused opens take no handle";
}

TEST_F(Sessions, SessionInfoReportsFlagsAndState) {
    int app = 0;
    // Each row opens its own session; the flags come back exactly as given, including a bit
    // outside the defined set, and the state follows only the read-write bit.
    const struct {
        const char *name;
        CK_FLAGS flags;
        CK_STATE state;
    } rows[] = {
        {"read-only", kRo, CKS_RO_PUBLIC_SESSION},
        {"read-write", kRw, CKS_RW_PUBLIC_SESSION},
        {"extra flag bits kept", kRw | 0x100, CKS_RW_PUBLIC_SESSION},
    };
    std::string pin = "12345678";
    for (const auto &row : rows) {
        SCOPED_TRACE(row.name);
        CK_SESSION_HANDLE h = 0;
        ASSERT_EQ(f->C_OpenSession(1, row.flags, &app, nullptr, &h), CKR_OK);
        CK_SESSION_INFO info;
        // Filling with 0xAA means every field checked below must have been written by
        // C_GetSessionInfo, not left at zero by chance.
        std::memset(&info, 0xAA, sizeof info);
        ASSERT_EQ(f->C_GetSessionInfo(h, &info), CKR_OK);
        EXPECT_EQ(info.slotID, 1u);
        EXPECT_EQ(info.state, row.state);
        EXPECT_EQ(info.flags, row.flags);
        EXPECT_EQ(info.ulDeviceError, 0u);
        // Login changes no session state.
        ASSERT_EQ(f->C_Login(h, CKU_USER, pinBytes(pin), 8), CKR_OK);
        CK_SESSION_INFO after;
        ASSERT_EQ(f->C_GetSessionInfo(h, &after), CKR_OK);
        // The whole record must match before and after the login, so the state stays a public one
        // even with the user logged in.
        EXPECT_EQ(std::memcmp(&info, &after, sizeof info), 0);
    }
}

TEST_F(Sessions, ReadWriteAndTotalLimits) {
    CK_SESSION_HANDLE h = 0;
    // The 2000 read-write opens take handles 1 to 2000, the read-write limit reported by the
    // token.
    for (int i = 0; i < 2000; ++i)
        ASSERT_EQ(f->C_OpenSession(1, kRw, nullptr, nullptr, &h), CKR_OK) << i;
    EXPECT_EQ(h, 2000u);
    // A refused open leaves no session but uses up the handle it reports.
    EXPECT_EQ(f->C_OpenSession(1, kRw, nullptr, nullptr, &h), CKR_SESSION_COUNT);
    // The refused 2001st read-write open still wrote 2001 into h, and that number is spent.
    EXPECT_EQ(h, 2001u);
    // These read-only opens take handles 2002 to 3001 and bring the total to the limit of 3000.
    for (int i = 0; i < 1000; ++i)
        ASSERT_EQ(f->C_OpenSession(1, kRo, nullptr, nullptr, &h), CKR_OK) << i;
    EXPECT_EQ(token().ulSessionCount, 3000u);
    EXPECT_EQ(token().ulRwSessionCount, 2000u);
    // Both kinds now hit the total limit; the two refused opens spend handles 3002 and 3003.
    EXPECT_EQ(f->C_OpenSession(1, kRo, nullptr, nullptr, &h), CKR_SESSION_COUNT);
    EXPECT_EQ(f->C_OpenSession(1, kRw, nullptr, nullptr, &h), CKR_SESSION_COUNT);
    EXPECT_EQ(h, 3003u);
    EXPECT_EQ(token().ulSessionCount, 3000u);

    // Handle 1 was read-write, so closing it frees one read-write place; the next open gets 3004,
    // not the freed number.
    ASSERT_EQ(f->C_CloseSession(1), CKR_OK);
    EXPECT_EQ(token().ulRwSessionCount, 1999u);
    EXPECT_EQ(open(kRw), 3004u);

    ASSERT_EQ(f->C_CloseAllSessions(1), CKR_OK);
    EXPECT_EQ(token().ulSessionCount, 0u);
    EXPECT_EQ(token().ulRwSessionCount, 0u);
    CK_SESSION_INFO info;
    EXPECT_EQ(f->C_GetSessionInfo(3004, &info), CKR_SESSION_HANDLE_INVALID);
    // Only slot 1 exists, so closing all sessions on slot 2 is refused.
    EXPECT_EQ(f->C_CloseAllSessions(2), CKR_SLOT_ID_INVALID);
    EXPECT_EQ(open(kRo), 3005u) << "closing all sessions does not restart the handles";
}

TEST_F(Sessions, LoginChecksTheUserPinOnTheCard) {
    const CK_SESSION_HANDLE h = open();
    // Rows run in order on one session: a security-officer login passes whatever PIN is given, a
    // repeated user login is accepted, and only the stated length of each PIN is compared.
    const struct {
        const char *name;
        CK_USER_TYPE user;
        const char *pin;
        CK_ULONG length;
        CK_RV rv;
    } rows[] = {
        {"security officer, any PIN", CKU_SO, "whatever", 8, CKR_OK},
        {"security officer, no PIN", CKU_SO, nullptr, 0, CKR_OK},
        {"user, right PIN", CKU_USER, "12345678", 8, CKR_OK},
        {"user, right PIN again", CKU_USER, "12345678", 8, CKR_OK},
        {"user, wrong PIN", CKU_USER, "12345679", 8, CKR_PIN_INCORRECT},
        {"user, stated length cuts the buffer", CKU_USER, "12345678XYZ", 8, CKR_OK},
        {"user, stated length too long", CKU_USER, "123456789", 9, CKR_PIN_INCORRECT},
        {"user, stated length too short", CKU_USER, "12345678", 7, CKR_PIN_INCORRECT},
        {"user, empty PIN", CKU_USER, nullptr, 0, CKR_PIN_INCORRECT},
        {"user, null PIN with a length", CKU_USER, nullptr, 8, CKR_ARGUMENTS_BAD},
        {"other user type checks the user PIN", CKU_CONTEXT_SPECIFIC, "12345679", 8,
         CKR_PIN_INCORRECT},
    };
    for (const auto &row : rows) {
        SCOPED_TRACE(row.name);
        // A null row PIN stays a null pointer rather than an empty buffer, so the null-with-length
        // row reaches the module as a null pointer with length 8.
        std::string pin = row.pin != nullptr ? row.pin : "";
        CK_UTF8CHAR *p = row.pin != nullptr ? pinBytes(pin) : nullptr;
        EXPECT_EQ(f->C_Login(h, row.user, p, row.length), row.rv);
    }
    std::string pin = "12345678";
    // h + 1 was never opened in this test.
    EXPECT_EQ(f->C_Login(h + 1, CKU_USER, pinBytes(pin), 8), CKR_SESSION_HANDLE_INVALID);
}

// A PIN that fills the end of a page, followed by an inaccessible page: the
// card must get a terminated copy, never the host's buffer.
TEST_F(Sessions, PinIsReadNoFurtherThanItsLength) {
    // The page size comes from sysconf so the guard page lines up on any page size.
    const auto page = static_cast<std::size_t>(sysconf(_SC_PAGESIZE));
    void *mem = mmap(nullptr, 2 * page, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    ASSERT_NE(mem, MAP_FAILED);
    auto *base = static_cast<CK_UTF8CHAR *>(mem);
    // The second page is made inaccessible, so any read past the eighth PIN byte would fault.
    ASSERT_EQ(mprotect(base + page, page, PROT_NONE), 0);
    // The PIN's last byte is the last readable byte of the first page.
    CK_UTF8CHAR *pin = base + page - 8;
    std::memcpy(pin, "12345678", 8);

    const CK_SESSION_HANDLE h = open();
    EXPECT_EQ(f->C_Login(h, CKU_USER, pin, 8), CKR_OK);
    // Old and new PIN are the same buffer, so the PIN keeps its value while both reads must still
    // stop at 8 bytes.
    EXPECT_EQ(f->C_SetPIN(h, pin, 8, pin, 8), CKR_OK);
    munmap(mem, 2 * page);
}

TEST_F(Sessions, LogoutFailuresReadAsNotInitialised) {
    const CK_SESSION_HANDLE h = open();
    // Logout succeeds without any login, and again when repeated.
    EXPECT_EQ(f->C_Logout(h), CKR_OK) << "no login needed";
    EXPECT_EQ(f->C_Logout(h), CKR_OK);
    // For a handle that was never opened, C_Logout returns CKR_CRYPTOKI_NOT_INITIALIZED while
    // C_GetSessionInfo reports the same handle as invalid.
    EXPECT_EQ(f->C_Logout(h + 7), CKR_CRYPTOKI_NOT_INITIALIZED);
    CK_SESSION_INFO info;
    EXPECT_EQ(f->C_GetSessionInfo(h + 7, &info), CKR_SESSION_HANDLE_INVALID);
}

TEST_F(Sessions, OperationStateNeedsADigest) {
    const CK_SESSION_HANDLE h = open();
    CK_BYTE state[256];
    CK_ULONG length = sizeof state;
    // With no digest active, the call fails and leaves the caller's length as it was.
    EXPECT_EQ(f->C_GetOperationState(h, state, &length), CKR_CRYPTOKI_NOT_INITIALIZED);
    EXPECT_EQ(length, sizeof state);
    EXPECT_EQ(f->C_GetOperationState(h + 1, state, &length), CKR_SESSION_HANDLE_INVALID);
    EXPECT_EQ(f->C_SetOperationState(h + 1, state, 8, 0, 0), CKR_SESSION_HANDLE_INVALID);
    // On a valid session, a null state with a nonzero length is refused.
    EXPECT_EQ(f->C_SetOperationState(h, nullptr, 100, 0, 0), CKR_ARGUMENTS_BAD);
}

// An MD5 digest saved in one session and restored into another ends with the
// same value; a session closed mid-digest releases its context.
TEST_F(Sessions, DigestStateMovesBetweenSessions) {
    // Session a starts the digest, b (read-only) continues it from the saved state, and whole
    // computes the reference digest in one call.
    const CK_SESSION_HANDLE a = open(), b = open(kRo), whole = open();
    CK_MECHANISM md5{CKM_MD5, nullptr, 0};
    const CK_RV init = f->C_DigestInit(a, &md5);
    // A build without digesting makes the test skip rather than fail.
    if (init == CKR_FUNCTION_NOT_SUPPORTED) GTEST_SKIP() << "digesting not built in";
    ASSERT_EQ(init, CKR_OK);
    std::string head = "The quick brown fox ", tail = "jumps over the lazy dog";
    auto bytes = [](std::string &s) { return reinterpret_cast<CK_BYTE *>(s.data()); };
    ASSERT_EQ(f->C_DigestUpdate(a, bytes(head), head.size()), CKR_OK);

    CK_ULONG length = 0;
    // A null buffer asks only for the size; the saved state takes 100 bytes.
    ASSERT_EQ(f->C_GetOperationState(a, nullptr, &length), CKR_OK);
    EXPECT_EQ(length, 100u);
    std::vector<CK_BYTE> state(length);
    // A buffer one byte short is refused and the needed size written back.
    CK_ULONG small = length - 1;
    EXPECT_EQ(f->C_GetOperationState(a, state.data(), &small), CKR_BUFFER_TOO_SMALL);
    EXPECT_EQ(small, 100u);
    ASSERT_EQ(f->C_GetOperationState(a, state.data(), &length), CKR_OK);
    // The state is restored into b with no encryption or authentication key handles (0, 0).
    ASSERT_EQ(f->C_SetOperationState(b, state.data(), length, 0, 0), CKR_OK);

    // b now holds the state after the head and takes the tail.
    ASSERT_EQ(f->C_DigestUpdate(b, bytes(tail), tail.size()), CKR_OK);
    CK_BYTE restored[16], expected[16];
    CK_ULONG restoredLen = sizeof restored, expectedLen = sizeof expected;
    ASSERT_EQ(f->C_DigestFinal(b, restored, &restoredLen), CKR_OK);
    std::string all = head + tail;
    ASSERT_EQ(f->C_DigestInit(whole, &md5), CKR_OK);
    ASSERT_EQ(f->C_Digest(whole, bytes(all), all.size(), expected, &expectedLen), CKR_OK);
    // Comparing as hex makes a mismatch print readably.
    EXPECT_EQ(toHex(Bytes(restored, restored + 16)), toHex(Bytes(expected, expected + 16)));

    // Session a still holds its digest context.
    EXPECT_EQ(f->C_CloseSession(a), CKR_OK);
}
