// Library lifecycle and the call guard: what answers before C_Initialize,
// repeated initialisation and finalisation, the initialisation arguments, the
// library description and the entry points that do no work.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "tests/harness.h"
#include "tests/text_fields.h"

using namespace qvtest;

namespace {

// By member order, card is constructed before m and destroyed after it. f is read from m once, at
// construction.
struct Lifecycle : ::testing::Test {
    TestCard card;
    Module m;
    CK_FUNCTION_LIST *f = m.functions();
};

} // namespace

TEST_F(Lifecycle, BeforeInitializeOnlyTheSlotQueriesAnswer) {
    CK_ULONG count = 0;
    EXPECT_EQ(f->C_GetSlotList(CK_TRUE, nullptr, &count), CKR_OK);
    // Before initialisation the slot list already reports one slot.
    EXPECT_EQ(count, 1u);

    // The slot table still holds identifier 0: slot 1 is unknown, slot 0
    // answers with an all-zero description.
    CK_SLOT_INFO slot;
    CK_TOKEN_INFO token;
    EXPECT_EQ(f->C_GetSlotInfo(1, &slot), CKR_SLOT_ID_INVALID);
    EXPECT_EQ(f->C_GetTokenInfo(1, &token), CKR_SLOT_ID_INVALID);
    // Prefilling both structures with 0xAA makes the comparison with zero prove that every byte
    // was written.
    std::memset(&slot, 0xAA, sizeof slot);
    std::memset(&token, 0xAA, sizeof token);
    ASSERT_EQ(f->C_GetSlotInfo(0, &slot), CKR_OK);
    ASSERT_EQ(f->C_GetTokenInfo(0, &token), CKR_OK);
    CK_SLOT_INFO zeroSlot{};
    CK_TOKEN_INFO zeroToken{};
    EXPECT_EQ(std::memcmp(&slot, &zeroSlot, sizeof slot), 0);
    EXPECT_EQ(std::memcmp(&token, &zeroToken, sizeof token), 0);

    CK_INFO info;
    CK_MECHANISM_TYPE types[4];
    CK_MECHANISM_INFO mechInfo;
    CK_SESSION_HANDLE h = 0;
    CK_SESSION_INFO sessionInfo;
    CK_BYTE buf[16] = {};
    CK_ULONG len = sizeof buf;
    CK_SLOT_ID slotId = 0;
    CK_MECHANISM digest{CKM_MD5, nullptr, 0};
    // Eight digits; the length 8 passed below leaves out the terminating NUL.
    CK_UTF8CHAR pin[] = "12345678";
    // Every entry must report CKR_CRYPTOKI_NOT_INITIALIZED. That includes the bad slot 99 and the
    // functions that simply return CKR_OK once the library is initialised.
    const std::vector<std::pair<const char *, std::function<CK_RV()>>> calls = {
        {"C_Finalize", [&] { return f->C_Finalize(nullptr); }},
        {"C_GetInfo", [&] { return f->C_GetInfo(&info); }},
        // The initialised check comes before the slot check.
        {"C_GetMechanismList bad slot", [&] { return f->C_GetMechanismList(99, types, &len); }},
        {"C_GetMechanismInfo", [&] { return f->C_GetMechanismInfo(1, CKM_MD5, &mechInfo); }},
        {"C_InitToken", [&] { return f->C_InitToken(1, pin, 8, pin); }},
        {"C_InitPIN", [&] { return f->C_InitPIN(1, pin, 8); }},
        {"C_SetPIN", [&] { return f->C_SetPIN(1, pin, 8, pin, 8); }},
        {"C_OpenSession",
         [&] { return f->C_OpenSession(1, CKF_SERIAL_SESSION, nullptr, nullptr, &h); }},
        {"C_CloseSession", [&] { return f->C_CloseSession(1); }},
        {"C_CloseAllSessions", [&] { return f->C_CloseAllSessions(1); }},
        {"C_GetSessionInfo", [&] { return f->C_GetSessionInfo(1, &sessionInfo); }},
        {"C_GetOperationState", [&] { return f->C_GetOperationState(1, buf, &len); }},
        {"C_Login", [&] { return f->C_Login(1, CKU_USER, pin, 8); }},
        {"C_Logout", [&] { return f->C_Logout(1); }},
        {"C_DigestInit", [&] { return f->C_DigestInit(1, &digest); }},
        {"C_GenerateRandom", [&] { return f->C_GenerateRandom(1, buf, sizeof buf); }},
        {"C_DigestEncryptUpdate", [&] { return f->C_DigestEncryptUpdate(1, buf, 4, buf, &len); }},
        {"C_GetFunctionStatus", [&] { return f->C_GetFunctionStatus(1); }},
        {"C_CancelFunction", [&] { return f->C_CancelFunction(1); }},
        {"C_WaitForSlotEvent", [&] { return f->C_WaitForSlotEvent(0, &slotId, nullptr); }},
    };
    for (const auto &[name, call] : calls) {
        SCOPED_TRACE(name);
        EXPECT_EQ(call(), CKR_CRYPTOKI_NOT_INITIALIZED);
    }
    // The refused C_OpenSession wrote no handle.
    EXPECT_EQ(h, 0u);
}

TEST_F(Lifecycle, SlotIsCheckedBeforeAndAfterInitialize) {
    CK_SLOT_INFO slot;
    EXPECT_EQ(f->C_GetSlotInfo(2, &slot), CKR_SLOT_ID_INVALID);
    ASSERT_EQ(f->C_Initialize(nullptr), CKR_OK);
    EXPECT_EQ(f->C_GetSlotInfo(2, &slot), CKR_SLOT_ID_INVALID);
    // After initialisation slot 0 is refused too; slot 1 is the valid one.
    EXPECT_EQ(f->C_GetSlotInfo(0, &slot), CKR_SLOT_ID_INVALID);
    CK_ULONG count = 0;
    EXPECT_EQ(f->C_GetMechanismList(2, nullptr, &count), CKR_SLOT_ID_INVALID);

    // After finalisation the slot still answers with its last description.
    ASSERT_EQ(f->C_Finalize(nullptr), CKR_OK);
    CK_TOKEN_INFO token;
    // The token description of slot 1 outlives C_Finalize, while the mechanism list needs the
    // library initialised.
    ASSERT_EQ(f->C_GetTokenInfo(1, &token), CKR_OK);
    // field and padded compare the fixed 32-byte label with the expected text blank-padded to 32.
    EXPECT_EQ(field(token.label, 32), padded("TOVIX Software token", 32));
    EXPECT_EQ(f->C_GetMechanismList(1, nullptr, &count), CKR_CRYPTOKI_NOT_INITIALIZED);
}

TEST_F(Lifecycle, LibraryInfoIsBlankPaddedWithoutNul) {
    ASSERT_EQ(f->C_Initialize(nullptr), CKR_OK);
    CK_INFO info;
    // Zeroed first, so any byte the library leaves unwritten stays 0 and fails the comparison with
    // blanks.
    std::memset(&info, 0, sizeof info);
    ASSERT_EQ(f->C_GetInfo(&info), CKR_OK);
    EXPECT_EQ(info.cryptokiVersion.major, 2);
    EXPECT_EQ(info.cryptokiVersion.minor, 0);
    EXPECT_EQ(field(info.manufacturerID, 32), padded("Tovix In Security", 32));
    EXPECT_EQ(info.flags, 0u);
    EXPECT_EQ(field(info.libraryDescription, 32), padded("Tovix PKCS#11 Library", 32));
    EXPECT_EQ(info.libraryVersion.major, 1);
    EXPECT_EQ(info.libraryVersion.minor, 0);
}

// With nothing pending, C_Initialize on an initialised library makes no card call and keeps the
// open session.
TEST_F(Lifecycle, RepeatedInitializeWithNothingPendingKeepsEverything) {
    const CK_SESSION_HANDLE h = initAndOpen(f);
    cardLogClear();
    EXPECT_EQ(f->C_Initialize(nullptr), CKR_OK);
    // The arguments are not even looked at.
    int reserved = 0;
    CK_C_INITIALIZE_ARGS bad{};
    bad.pReserved = &reserved;
    // A pReserved that is refused on a first initialisation (see the argument table below) is
    // accepted here.
    EXPECT_EQ(f->C_Initialize(&bad), CKR_OK);
    EXPECT_TRUE(cardLog().empty());
    CK_SESSION_INFO info;
    EXPECT_EQ(f->C_GetSessionInfo(h, &info), CKR_OK);
    CK_TOKEN_INFO token;
    ASSERT_EQ(f->C_GetTokenInfo(1, &token), CKR_OK);
    EXPECT_EQ(token.ulSessionCount, 1u);
}

TEST_F(Lifecycle, FinalizeEndsSessionsAndRefusesArguments) {
    const CK_SESSION_HANDLE h = initAndOpen(f);
    int reserved = 0;
    // A non-null argument is refused, and the library stays initialised.
    EXPECT_EQ(f->C_Finalize(&reserved), CKR_ARGUMENTS_BAD);
    CK_SESSION_INFO info;
    EXPECT_EQ(f->C_GetSessionInfo(h, &info), CKR_OK) << "still initialised";

    EXPECT_EQ(f->C_Finalize(nullptr), CKR_OK);
    // A second finalisation finds nothing initialised.
    EXPECT_EQ(f->C_Finalize(nullptr), CKR_CRYPTOKI_NOT_INITIALIZED);

    // A fresh initialisation starts with no sessions and handle 1 again.
    ASSERT_EQ(f->C_Initialize(nullptr), CKR_OK);
    CK_TOKEN_INFO token;
    ASSERT_EQ(f->C_GetTokenInfo(1, &token), CKR_OK);
    EXPECT_EQ(token.ulSessionCount, 0u);
    EXPECT_EQ(token.ulRwSessionCount, 0u);
    CK_SESSION_HANDLE again = 0;
    ASSERT_EQ(f->C_OpenSession(1, CKF_SERIAL_SESSION, nullptr, nullptr, &again), CKR_OK);
    // Session handles start at 1 again after reinitialisation.
    EXPECT_EQ(again, 1u);
}

TEST_F(Lifecycle, CardLibraryFailures) {
    // The card library fails to start: nothing is initialised, a later call
    // starts it again.
    ASSERT_EQ(qvcard({"init"}).status, 0);
    ASSERT_EQ(qvcard({"fail", "Initialize"}).status, 0);
    // A failed card start is reported as CKR_HOST_MEMORY and leaves the library uninitialised.
    EXPECT_EQ(f->C_Initialize(nullptr), CKR_HOST_MEMORY);
    CK_INFO info;
    EXPECT_EQ(f->C_GetInfo(&info), CKR_CRYPTOKI_NOT_INITIALIZED);
    initAndOpen(f);

    // The card library fails to stop: the library is finalised all the same.
    ASSERT_EQ(qvcard({"fail", "Finalize"}).status, 0);
    // A failed card stop is reported as CKR_FUNCTION_FAILED, yet the library ends up finalised.
    EXPECT_EQ(f->C_Finalize(nullptr), CKR_FUNCTION_FAILED);
    EXPECT_EQ(f->C_GetInfo(&info), CKR_CRYPTOKI_NOT_INITIALIZED);
    ASSERT_EQ(f->C_Initialize(nullptr), CKR_OK);
    CK_TOKEN_INFO token;
    ASSERT_EQ(f->C_GetTokenInfo(1, &token), CKR_OK);
    EXPECT_EQ(token.ulSessionCount, 0u);
}

namespace {

// Creates a private token object, whose data wait in memory until they are
// flushed. False when the object store cannot create objects here.
bool createPrivateTokenObject(CK_FUNCTION_LIST *f, CK_SESSION_HANDLE h) {
    CK_BBOOL yes = CK_TRUE;
    // Two characters with no NUL, matching the length 2 in the template.
    CK_UTF8CHAR label[] = {'a', 'b'};
    CK_ATTRIBUTE tmpl[] = {{CKA_TOKEN, &yes, 1}, {CKA_PRIVATE, &yes, 1}, {CKA_LABEL, label, 2}};
    CK_OBJECT_HANDLE object = 0;
    const CK_RV rv = f->C_CreateObject(h, tmpl, 3, &object);
    EXPECT_TRUE(rv == CKR_OK || rv == CKR_FUNCTION_NOT_SUPPORTED) << rv;
    return rv == CKR_OK;
}

// Whether a card log line records a successful call of that operation
// ("icstore WritePriData len=43"; a failed one ends in " fail").
bool succeeded(const std::string &line, const std::string &call) {
    // A line ending in " fail" never counts. Otherwise it must equal the call or start with the
    // call and a space: "icstore Finalize" matches "icstore Finalize", but "icstore FinalizeX"
    // does not. rfind at position 0 is a prefix test.
    const bool failed = line.size() >= 5 && line.compare(line.size() - 5, 5, " fail") == 0;
    return !failed && (line == call || line.rfind(call + " ", 0) == 0);
}

long countCalls(const std::vector<std::string> &log, const std::string &call) {
    return std::count_if(log.begin(), log.end(),
                         [&](const std::string &line) { return succeeded(line, call); });
}

} // namespace

TEST_F(Lifecycle, RepeatedInitializeWritesPendingData) {
    const CK_SESSION_HANDLE h = initAndOpen(f);
    if (!createPrivateTokenObject(f, h)) GTEST_SKIP() << "objects cannot be created yet";
    cardLogClear();

    // A failed write leaves the library as it was, data still pending.
    ASSERT_EQ(qvcard({"fail", "WritePriData"}).status, 0);
    // A failed write of the pending private data is reported as CKR_HOST_MEMORY, and the session
    // stays valid.
    EXPECT_EQ(f->C_Initialize(nullptr), CKR_HOST_MEMORY);
    CK_SESSION_INFO info;
    EXPECT_EQ(f->C_GetSessionInfo(h, &info), CKR_OK);

    // The next one writes them once, then starts afresh.
    EXPECT_EQ(f->C_Initialize(nullptr), CKR_OK);
    const auto log = cardLog();
    // The log still holds the failed attempt from the previous call. countCalls skips it because
    // it ends in " fail", which leaves exactly one write.
    EXPECT_EQ(countCalls(log, "icstore WritePriData"), 1);
    EXPECT_EQ(countCalls(log, "icstore Finalize"), 1);
    EXPECT_EQ(countCalls(log, "icstore Initialize"), 1);
    // A successful reinitialisation drops the old sessions after the data is written.
    EXPECT_EQ(f->C_GetSessionInfo(h, &info), CKR_SESSION_HANDLE_INVALID);
    EXPECT_FALSE(cardRead("private").empty());

    cardLogClear();
    EXPECT_EQ(f->C_Initialize(nullptr), CKR_OK);
    EXPECT_TRUE(cardLog().empty()) << "nothing pending any more";
}

TEST_F(Lifecycle, FinalizeWritesPendingData) {
    CK_SESSION_HANDLE h = initAndOpen(f);
    if (!createPrivateTokenObject(f, h)) GTEST_SKIP() << "objects cannot be created yet";
    cardLogClear();
    EXPECT_EQ(f->C_Finalize(nullptr), CKR_OK);
    const auto log = cardLog();
    // Exactly two card calls, the write of the pending data followed by the card stop.
    ASSERT_EQ(log.size(), 2u);
    EXPECT_TRUE(succeeded(log[0], "icstore WritePriData")) << log[0];
    EXPECT_TRUE(succeeded(log[1], "icstore Finalize")) << log[1];

    // A failed write is reported, and the library is finalised all the same.
    h = initAndOpen(f);
    ASSERT_TRUE(createPrivateTokenObject(f, h));
    ASSERT_EQ(qvcard({"fail", "WritePriData"}).status, 0);
    cardLogClear();
    // A failed write is reported as CKR_HOST_MEMORY, yet the library is finalised and the card is
    // stopped once.
    EXPECT_EQ(f->C_Finalize(nullptr), CKR_HOST_MEMORY);
    CK_INFO info;
    EXPECT_EQ(f->C_GetInfo(&info), CKR_CRYPTOKI_NOT_INITIALIZED);
    EXPECT_EQ(countCalls(cardLog(), "icstore Finalize"), 1);
}

namespace {
// Every mutex gets the address of the same static int, and success is reported.
CK_RV createStub(CK_VOID_PTR_PTR mutex) {
    static int dummy;
    *mutex = &dummy;
    return CKR_OK;
}
// Reports success for destroy, lock and unlock alike.
CK_RV mutexStub(CK_VOID_PTR) { return CKR_OK; }
} // namespace

TEST_F(Lifecycle, InitializeArgumentsAreValidated) {
    struct Row {
        const char *name;
        bool create, destroy, lock, unlock;
        CK_FLAGS flags;
        bool reserved;
        CK_RV expected;
    };
    // The four mutex callbacks must be supplied all together or not at all, and pReserved must be
    // null. CKF_OS_LOCKING_OK is accepted with either choice.
    const Row rows[] = {
        {"no callbacks, no flags", false, false, false, false, 0, false, CKR_OK},
        {"no callbacks, OS locking", false, false, false, false, CKF_OS_LOCKING_OK, false, CKR_OK},
        {"all four callbacks", true, true, true, true, 0, false, CKR_OK},
        {"all four and OS locking", true, true, true, true, CKF_OS_LOCKING_OK, false, CKR_OK},
        {"only CreateMutex", true, false, false, false, 0, false, CKR_ARGUMENTS_BAD},
        {"only UnlockMutex", false, false, false, true, CKF_OS_LOCKING_OK, false,
         CKR_ARGUMENTS_BAD},
        {"three callbacks", true, true, true, false, 0, false, CKR_ARGUMENTS_BAD},
        {"pReserved set", false, false, false, false, 0, true, CKR_ARGUMENTS_BAD},
        {"pReserved set with callbacks", true, true, true, true, 0, true, CKR_ARGUMENTS_BAD},
    };
    int reserved = 0;
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        CK_C_INITIALIZE_ARGS args{};
        args.CreateMutex = row.create ? createStub : nullptr;
        args.DestroyMutex = row.destroy ? mutexStub : nullptr;
        args.LockMutex = row.lock ? mutexStub : nullptr;
        args.UnlockMutex = row.unlock ? mutexStub : nullptr;
        args.flags = row.flags;
        args.pReserved = row.reserved ? &reserved : nullptr;
        EXPECT_EQ(f->C_Initialize(&args), row.expected);
        CK_INFO info;
        // An accepted row is finalised so that the next row starts uninitialised. A refused row
        // leaves nothing to finalise.
        if (row.expected == CKR_OK) {
            EXPECT_EQ(f->C_GetInfo(&info), CKR_OK);
            EXPECT_EQ(f->C_Finalize(nullptr), CKR_OK);
        } else {
            EXPECT_EQ(f->C_GetInfo(&info), CKR_CRYPTOKI_NOT_INITIALIZED);
        }
    }
}

TEST_F(Lifecycle, DualAndParallelEntriesDoNothing) {
    ASSERT_EQ(f->C_Initialize(nullptr), CKR_OK);
    using Dual = CK_RV (*)(CK_SESSION_HANDLE, CK_BYTE_PTR, CK_ULONG, CK_BYTE_PTR, CK_ULONG_PTR);
    const std::pair<const char *, Dual> duals[] = {
        {"C_DigestEncryptUpdate", f->C_DigestEncryptUpdate},
        {"C_DecryptDigestUpdate", f->C_DecryptDigestUpdate},
        {"C_SignEncryptUpdate", f->C_SignEncryptUpdate},
        {"C_DecryptVerifyUpdate", f->C_DecryptVerifyUpdate},
    };
    for (const auto &[name, dual] : duals) {
        SCOPED_TRACE(name);
        CK_BYTE in[8] = {1, 2, 3, 4, 5, 6, 7, 8};
        CK_BYTE out[8];
        std::memset(out, 0x5A, sizeof out);
        // outLen 3 and the 0x5A fill show the call wrote neither a length nor any output.
        CK_ULONG outLen = 3;
        // Even for a session that does not exist.
        EXPECT_EQ(dual(77, in, sizeof in, out, &outLen), CKR_OK);
        EXPECT_EQ(outLen, 3u);
        for (CK_BYTE b : out)
            EXPECT_EQ(b, 0x5A);
    }
    EXPECT_EQ(f->C_GetFunctionStatus(77), CKR_OK);
    EXPECT_EQ(f->C_CancelFunction(77), CKR_OK);
    // Both the blocking and the non-blocking forms return at once and leave the slot variable at
    // 0xDEAD.
    for (CK_FLAGS flags : {CK_FLAGS{0}, CK_FLAGS{CKF_DONT_BLOCK}}) {
        CK_SLOT_ID slot = 0xDEAD;
        EXPECT_EQ(f->C_WaitForSlotEvent(flags, &slot, nullptr), CKR_OK);
        EXPECT_EQ(slot, 0xDEADu);
    }
}

TEST_F(Lifecycle, NullOutputPointersAreRefused) {
    // C_GetFunctionList is looked up by symbol and refuses a null pointer before the library is
    // initialised.
    auto getList = reinterpret_cast<CK_C_GetFunctionList>(m.symbol("C_GetFunctionList"));
    EXPECT_EQ(getList(nullptr), CKR_ARGUMENTS_BAD);
    const CK_SESSION_HANDLE h = initAndOpen(f);
    CK_SLOT_ID slots[1];
    CK_MECHANISM_TYPE types[1];
    const std::vector<std::pair<const char *, std::function<CK_RV()>>> calls = {
        {"C_GetInfo", [&] { return f->C_GetInfo(nullptr); }},
        {"C_GetSlotList", [&] { return f->C_GetSlotList(CK_FALSE, slots, nullptr); }},
        {"C_GetSlotInfo", [&] { return f->C_GetSlotInfo(1, nullptr); }},
        {"C_GetTokenInfo", [&] { return f->C_GetTokenInfo(1, nullptr); }},
        {"C_GetMechanismList", [&] { return f->C_GetMechanismList(1, types, nullptr); }},
        {"C_GetMechanismInfo", [&] { return f->C_GetMechanismInfo(1, CKM_MD5, nullptr); }},
        {"C_OpenSession",
         [&] { return f->C_OpenSession(1, CKF_SERIAL_SESSION, nullptr, nullptr, nullptr); }},
        {"C_GetSessionInfo", [&] { return f->C_GetSessionInfo(h, nullptr); }},
        {"C_GetOperationState", [&] { return f->C_GetOperationState(h, nullptr, nullptr); }},
        {"C_SetOperationState", [&] { return f->C_SetOperationState(h, nullptr, 8, 0, 0); }},
    };
    for (const auto &[name, call] : calls) {
        SCOPED_TRACE(name);
        EXPECT_EQ(call(), CKR_ARGUMENTS_BAD);
    }
    CK_TOKEN_INFO token;
    ASSERT_EQ(f->C_GetTokenInfo(1, &token), CKR_OK);
    // A session count of 1 shows the refused C_OpenSession opened nothing.
    EXPECT_EQ(token.ulSessionCount, 1u) << "the refused open left no session";
}
