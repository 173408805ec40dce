// MD2 against the RFC 1319 test suite, fed whole, in pieces and byte by
// byte, and the context's behaviour as a saved and restored state.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "common/md2.h"
#include "harness.h"

using qvtest::Bytes;
using qvtest::toHex;

namespace {

struct Vector {
    const char *message;
    const char *digest;
};

constexpr Vector RFC_SUITE[] = {
    {"", "8350e5a3e24c153df2275c9f80692773"},
    {"a", "32ec01ec4a6dac72c0ab96fb34c0b5d1"},
    {"abc", "da853b0d3f88d99b30283a69e6ded6bb"},
    {"message digest", "ab4f496bfb2a530b219ff33031fe06b0"},
    {"abcdefghijklmnopqrstuvwxyz", "4e8ddff3650292ab5a4108c3aa47940b"},
    {"ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789",
     "da33def2a42df13975352846c30338cd"},
    {"1234567890123456789012345678901234567890123456789012345678901234567890"
     "1234567890",
     "d5976f79d83d3a0dc9806c3c66f3efd8"},
};

// Digest of message fed in pieces of at most `piece` bytes (0: whole).
std::string digestInPieces(const std::string &message, std::size_t piece) {
    qv::Md2Context ctx;
    qv::md2Init(ctx);
    const auto *p = reinterpret_cast<const std::uint8_t *>(message.data());
    std::size_t left = message.size();
    if (piece == 0) piece = left == 0 ? 1 : left;
    while (left != 0) {
        const std::size_t n = left < piece ? left : piece;
        qv::md2Update(ctx, p, n);
        p += n;
        left -= n;
    }
    qv::md2Update(ctx, nullptr, 0); // an empty update changes nothing
    Bytes digest(qv::MD2_DIGEST_SIZE);
    qv::md2Final(ctx, digest.data());
    return toHex(digest);
}

TEST(Md2, RfcSuiteWholeInPiecesAndByteByByte) {
    // 1 byte at a time, pieces that straddle block boundaries (7, 15, 17),
    // exactly one block (16), and the whole message.
    for (const auto &v : RFC_SUITE) {
        for (std::size_t piece : {0, 1, 7, 15, 16, 17}) {
            SCOPED_TRACE(std::string("\"") + v.message + "\" in pieces of " +
                         std::to_string(piece));
            EXPECT_EQ(digestInPieces(v.message, piece), v.digest);
        }
    }
}

TEST(Md2, CopiedContextContinuesToTheSameDigest) {
    // A digest state is saved and restored as the raw context fields; a copy
    // taken mid-block must carry on exactly as the original.
    const std::string message = RFC_SUITE[6].message;
    const auto *p = reinterpret_cast<const std::uint8_t *>(message.data());
    qv::Md2Context ctx;
    qv::md2Init(ctx);
    qv::md2Update(ctx, p, 37);
    EXPECT_EQ(ctx.num, 5u);
    EXPECT_TRUE(qv::md2ContextValid(ctx));

    qv::Md2Context restored;
    std::memcpy(&restored, &ctx, sizeof ctx);
    qv::md2Update(restored, p + 37, message.size() - 37);
    Bytes digest(qv::MD2_DIGEST_SIZE);
    qv::md2Final(restored, digest.data());
    EXPECT_EQ(toHex(digest), RFC_SUITE[6].digest);
}

TEST(Md2, OutOfRangeContextIsFlaggedAndStaysInBounds) {
    struct Case {
        const char *name;
        void (*spoil)(qv::Md2Context &);
    };
    const Case cases[] = {
        {"num 16", [](qv::Md2Context &c) { c.num = 16; }},
        {"num huge", [](qv::Md2Context &c) { c.num = 0xFFFFFFFF; }},
        {"checksum word 256", [](qv::Md2Context &c) { c.cksm[15] = 0x100; }},
        {"state word huge", [](qv::Md2Context &c) { c.state[3] = 0xDEADBEEF; }},
    };
    const std::uint8_t input[40] = {1, 2, 3};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        qv::Md2Context ctx;
        qv::md2Init(ctx);
        c.spoil(ctx);
        EXPECT_FALSE(qv::md2ContextValid(ctx));
        // Under the sanitizers this shows that nothing outside the context
        // is touched.
        qv::md2Update(ctx, input, 3);
        qv::md2Update(ctx, input, sizeof input);
        std::uint8_t digest[qv::MD2_DIGEST_SIZE];
        qv::md2Final(ctx, digest);
    }
}

} // namespace
