// Locking: the host's mutex callbacks around every guarded call, the answers
// when they fail, and hosts that call from several threads at once.
#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

#include "tests/harness.h"

using namespace qvtest;

namespace {

// A host's mutex callbacks over real mutexes, counting every call.
struct HostLocks {
    // The state lives in static members so that the plain function pointers handed over in
    // CK_C_INITIALIZE_ARGS can reach it without any object. Mutexes are handed out round-robin
    // from these eight.
    static inline std::mutex mutexes[8];
    static inline std::atomic<int> created{0}, destroyed{0}, locks{0}, unlocks{0};
    static inline std::atomic<bool> failLock{false}, failUnlock{false};
    static inline std::atomic<bool> createFails{false};

    // Hands out slot created % 8 and then increments the counter, so the first call gets
    // mutexes[0] and leaves created at 1. With createFails set, it returns CKR_HOST_MEMORY before
    // writing *mutex.
    static CK_RV create(CK_VOID_PTR_PTR mutex) {
        if (createFails) return CKR_HOST_MEMORY;
        *mutex = &mutexes[created++ % 8];
        return CKR_OK;
    }
    // Only counts the call; the std::mutex stays in the static array for later reuse.
    static CK_RV destroy(CK_VOID_PTR) {
        ++destroyed;
        return CKR_OK;
    }
    // A forced failure returns before touching the mutex, so the mutex is left unheld. The locks
    // counter counts only real acquisitions.
    static CK_RV lock(CK_VOID_PTR mutex) {
        if (failLock) return CKR_GENERAL_ERROR;
        static_cast<std::mutex *>(mutex)->lock();
        ++locks;
        return CKR_OK;
    }
    // Always releases the mutex and counts the call, even when failUnlock makes it report an
    // error. This keeps locks and unlocks balanced, and no mutex stays held across tests.
    static CK_RV unlock(CK_VOID_PTR mutex) {
        static_cast<std::mutex *>(mutex)->unlock();
        ++unlocks;
        return failUnlock ? CKR_GENERAL_ERROR : CKR_OK;
    }
    // The flags stay zero, so only the four callbacks are offered, without CKF_OS_LOCKING_OK.
    static CK_C_INITIALIZE_ARGS args() {
        CK_C_INITIALIZE_ARGS a{};
        a.CreateMutex = create;
        a.DestroyMutex = destroy;
        a.LockMutex = lock;
        a.UnlockMutex = unlock;
        return a;
    }
};

// Members are built in declaration order: the card comes before the module, and f is taken from m
// only once m exists.
struct Locking : ::testing::Test {
    TestCard card;
    Module m;
    CK_FUNCTION_LIST *f = m.functions();
};

} // namespace

TEST_F(Locking, HostCallbacksWrapEveryGuardedCall) {
    CK_C_INITIALIZE_ARGS args = HostLocks::args();
    ASSERT_EQ(f->C_Initialize(&args), CKR_OK);
    EXPECT_EQ(HostLocks::created, 1);
    EXPECT_EQ(HostLocks::locks, 0) << "C_Initialize runs outside the guard";

    CK_ULONG count = 0;
    CK_INFO info;
    CK_SESSION_HANDLE h = 0;
    EXPECT_EQ(f->C_GetSlotList(CK_FALSE, nullptr, &count), CKR_OK);
    EXPECT_EQ(f->C_GetInfo(&info), CKR_OK);
    EXPECT_EQ(f->C_OpenSession(1, CKF_SERIAL_SESSION, nullptr, nullptr, &h), CKR_OK);
    // h + 100 is not an open session. The failed call still takes and releases the lock, which
    // makes it the fourth pair.
    EXPECT_EQ(f->C_CloseSession(h + 100), CKR_SESSION_HANDLE_INVALID);
    EXPECT_EQ(HostLocks::locks, 4);
    EXPECT_EQ(HostLocks::unlocks, 4);

    // The host mutex is destroyed at finalisation, after C_Finalize has
    // released it, and no longer used afterwards.
    EXPECT_EQ(f->C_Finalize(nullptr), CKR_OK);
    EXPECT_EQ(HostLocks::destroyed, 1);
    EXPECT_EQ(HostLocks::locks, 5);
    EXPECT_EQ(HostLocks::unlocks, 5);
    // After finalisation this call still answers CKR_OK, but it no longer reaches the host
    // callbacks.
    EXPECT_EQ(f->C_GetSlotList(CK_FALSE, nullptr, &count), CKR_OK);
    EXPECT_EQ(HostLocks::locks, 5);
}

TEST_F(Locking, FailingCallbacksGiveGeneralError) {
    CK_C_INITIALIZE_ARGS args = HostLocks::args();
    ASSERT_EQ(f->C_Initialize(&args), CKR_OK);
    CK_INFO info;
    CK_SLOT_INFO slot;

    HostLocks::failLock = true;
    EXPECT_EQ(f->C_GetInfo(&info), CKR_GENERAL_ERROR);
    EXPECT_EQ(HostLocks::unlocks, 0) << "nothing is unlocked after a failed lock";
    HostLocks::failLock = false;
    // The module's own lock was not left held.
    EXPECT_EQ(f->C_GetInfo(&info), CKR_OK);

    // A failing unlock spoils a successful call, not a failed one.
    HostLocks::failUnlock = true;
    EXPECT_EQ(f->C_GetInfo(&info), CKR_GENERAL_ERROR);
    // Slot 9 is refused with its own error, and the failing unlock does not replace that answer.
    EXPECT_EQ(f->C_GetSlotInfo(9, &slot), CKR_SLOT_ID_INVALID);
    HostLocks::failUnlock = false;
    EXPECT_EQ(f->C_GetInfo(&info), CKR_OK);
    // Every successful lock was matched by an unlock, including the unlocks that reported failure.
    EXPECT_EQ(HostLocks::locks, HostLocks::unlocks);
}

TEST_F(Locking, FailingCreateMutexLeavesTheLibraryUninitialised) {
    HostLocks::createFails = true;
    CK_C_INITIALIZE_ARGS args = HostLocks::args();
    EXPECT_EQ(f->C_Initialize(&args), CKR_HOST_MEMORY);
    CK_INFO info;
    EXPECT_EQ(f->C_GetInfo(&info), CKR_CRYPTOKI_NOT_INITIALIZED);
    EXPECT_EQ(HostLocks::locks, 0);
}

// Threads open sessions, query and close them; at the end every handle is
// distinct and the counts are exact.
TEST_F(Locking, ConcurrentSessionsStayConsistent) {
    // The same workload runs twice, first with the library's own locking and then with the host
    // callbacks. Each pass initialises and finalises.
    for (bool hostCallbacks : {false, true}) {
        SCOPED_TRACE(hostCallbacks ? "host callbacks" : "OS locking");
        CK_C_INITIALIZE_ARGS args{};
        if (hostCallbacks) {
            args = HostLocks::args();
        } else {
            args.flags = CKF_OS_LOCKING_OK;
        }
        ASSERT_EQ(f->C_Initialize(&args), CKR_OK);
        // 8 threads times 20000 rounds gives 160000 opens. Each thread keeps its first 20 sessions
        // open, so 160 stay open in total.
        constexpr int kThreads = 8, kRounds = 20000, kKept = 20;
        std::vector<std::vector<CK_SESSION_HANDLE>> kept(kThreads);
        std::atomic<int> failures{0}, ready{0};
        std::vector<std::thread> threads;
        for (int t = 0; t < kThreads; ++t) {
            threads.emplace_back([&, t] {
                // All threads start together.
                ++ready;
                // A spin barrier: no thread starts opening sessions until all eight have
                // incremented ready.
                while (ready < kThreads)
                    std::this_thread::yield();
                for (int i = 0; i < kRounds; ++i) {
                    // The parity of i + t alternates RW and read-only sessions. For example, t = 1
                    // and i = 0 gives 1, so that session is read-only.
                    const bool rw = (i + t) % 2 == 0;
                    const CK_FLAGS flags = CKF_SERIAL_SESSION | (rw ? CKF_RW_SESSION : 0);
                    CK_SESSION_HANDLE h = 0;
                    CK_SESSION_INFO info;
                    CK_TOKEN_INFO token;
                    // Short-circuit evaluation stops at the first failing step. A failed round is
                    // counted, and its session is neither kept nor closed. The reported flags must
                    // equal the requested flags exactly.
                    if (f->C_OpenSession(1, flags, nullptr, nullptr, &h) != CKR_OK ||
                        f->C_GetSessionInfo(h, &info) != CKR_OK || info.flags != flags ||
                        f->C_GetTokenInfo(1, &token) != CKR_OK || token.ulSessionCount < 1) {
                        ++failures;
                        continue;
                    }
                    if (i < kKept) {
                        kept[t].push_back(h);
                    } else if (f->C_CloseSession(h) != CKR_OK) {
                        ++failures;
                    }
                }
            });
        }
        for (auto &th : threads)
            th.join();
        EXPECT_EQ(failures, 0);

        // The set drops duplicates, so a size of 160 proves that every kept handle is distinct.
        std::set<CK_SESSION_HANDLE> handles;
        CK_ULONG rwKept = 0;
        for (int t = 0; t < kThreads; ++t) {
            handles.insert(kept[t].begin(), kept[t].end());
            // For any t, exactly 10 of i = 0..19 give an even i + t. So rwKept adds up to 8 × 10 =
            // 80.
            for (int i = 0; i < kKept; ++i)
                rwKept += (i + t) % 2 == 0 ? 1 : 0;
        }
        EXPECT_EQ(handles.size(), std::size_t{kThreads * kKept});
        CK_TOKEN_INFO token;
        ASSERT_EQ(f->C_GetTokenInfo(1, &token), CKR_OK);
        EXPECT_EQ(token.ulSessionCount, CK_ULONG{kThreads * kKept});
        EXPECT_EQ(token.ulRwSessionCount, rwKept);
        // Every open took exactly one handle from the counter.
        CK_SESSION_HANDLE next = 0;
        ASSERT_EQ(f->C_OpenSession(1, CKF_SERIAL_SESSION, nullptr, nullptr, &next), CKR_OK);
        // Opens 1 to 160000 used handles 1 to 160000, and no handle was reused, so the next is
        // 160001. The second pass expects the same value, so the counter starts again at 1 after
        // C_Initialize.
        EXPECT_EQ(next, CK_ULONG{kThreads * kRounds + 1});
        ASSERT_EQ(f->C_Finalize(nullptr), CKR_OK);
    }
    // Checked after both passes, so the OS-locking pass must not have called the host callbacks at
    // all.
    EXPECT_EQ(HostLocks::locks, HostLocks::unlocks);
    EXPECT_EQ(HostLocks::created, HostLocks::destroyed);
}
