// Random numbers: seeding and drawing through a session, and the arguments
// the two calls refuse.
#include <gtest/gtest.h>

#include "tests/harness.h"

using namespace qvtest;

namespace {

class Random : public ::testing::Test {
  protected:
    TestCard card;
    Module m;
    CK_FUNCTION_LIST *f = m.functions();
    CK_SESSION_HANDLE s = initAndOpen(f);
};

TEST_F(Random, UnknownSessionIsRefusedAndNothingIsWritten) {
    Bytes seed = toBytes("seed"), out(16, 0xA5);
    for (CK_SESSION_HANDLE bad : {CK_SESSION_HANDLE{0}, s + 1}) {
        SCOPED_TRACE(bad);
        EXPECT_EQ(f->C_SeedRandom(bad, seed.data(), 4), CKR_SESSION_HANDLE_INVALID);
        EXPECT_EQ(f->C_GenerateRandom(bad, out.data(), 16), CKR_SESSION_HANDLE_INVALID);
        EXPECT_EQ(out, Bytes(16, 0xA5));
    }
}

TEST_F(Random, SeedIsMixedInAndNullSeedNeedsZeroLength) {
    Bytes seed(64, 0x42);
    EXPECT_EQ(f->C_SeedRandom(s, seed.data(), 0), CKR_OK);
    EXPECT_EQ(f->C_SeedRandom(s, nullptr, 0), CKR_OK);
    EXPECT_EQ(f->C_SeedRandom(s, seed.data(), 64), CKR_OK);
    EXPECT_EQ(f->C_SeedRandom(s, nullptr, 16), CKR_ARGUMENTS_BAD);
    // A fixed seed adds to the pool; it does not make the output repeat.
    Bytes a(16), b(16);
    ASSERT_EQ(f->C_GenerateRandom(s, a.data(), 16), CKR_OK);
    ASSERT_EQ(f->C_SeedRandom(s, seed.data(), 64), CKR_OK);
    ASSERT_EQ(f->C_GenerateRandom(s, b.data(), 16), CKR_OK);
    EXPECT_NE(a, b);
}

TEST_F(Random, DrawsFillExactlyTheRequestedLength) {
    Bytes a(16), b(16);
    ASSERT_EQ(f->C_GenerateRandom(s, a.data(), 16), CKR_OK);
    ASSERT_EQ(f->C_GenerateRandom(s, b.data(), 16), CKR_OK);
    EXPECT_NE(a, b);

    // Only the requested bytes change: the tail of the buffer keeps its fill,
    // and a large draw reaches its last bytes.
    const std::size_t n = 1 << 20;
    Bytes big(n + 8, 0xA5);
    ASSERT_EQ(f->C_GenerateRandom(s, big.data(), n), CKR_OK);
    EXPECT_EQ(Bytes(big.begin() + n, big.end()), Bytes(8, 0xA5));
    EXPECT_NE(Bytes(big.end() - 40, big.end() - 8), Bytes(32, 0xA5));

    Bytes untouched(4, 0xA5);
    EXPECT_EQ(f->C_GenerateRandom(s, untouched.data(), 0), CKR_OK);
    EXPECT_EQ(untouched, Bytes(4, 0xA5));
    EXPECT_EQ(f->C_GenerateRandom(s, nullptr, 0), CKR_OK);
    EXPECT_EQ(f->C_GenerateRandom(s, nullptr, 16), CKR_ARGUMENTS_BAD);
}

} // namespace
