// LZO1X-1 images of the private data area: round trips, the worst case of
// incompressible data, and refusal of images that are corrupt or too long.
#include <gtest/gtest.h>

#include <random>
#include <string>

#include "common/lzo_image.h"
#include "harness.h"

using qvtest::Bytes;

namespace {

constexpr std::size_t AREA = 10240;

Bytes randomBytes(std::size_t n, unsigned seed) {
    std::mt19937 rng(seed);
    Bytes b(n);
    for (auto &x : b)
        x = static_cast<std::uint8_t>(rng());
    return b;
}

// Entries much like serialised attributes: compressible, but not trivially.
Bytes areaLike(std::size_t n) {
    Bytes b;
    std::mt19937 rng(7);
    while (b.size() < n) {
        const std::uint8_t entry[] = {3, 0x00, 0x00, 0x00, 0x00, 4, 0, 0, 0, 1, 0, 0, 0};
        b.insert(b.end(), std::begin(entry), std::end(entry));
        for (int i = 0; i < 20; ++i)
            b.push_back(static_cast<std::uint8_t>('a' + rng() % 4));
    }
    b.resize(n);
    return b;
}

TEST(LzoImage, RoundTrips) {
    const struct {
        const char *name;
        Bytes data;
    } cases[] = {
        {"empty", {}},
        {"one byte", {0x42}},
        {"area-like, full", areaLike(AREA)},
        {"zeros, full", Bytes(AREA, 0)},
        {"random, full", randomBytes(AREA, 1)},
        {"random, odd length", randomBytes(3001, 2)},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        qv::SecureBytes image, back;
        ASSERT_TRUE(qv::compressImage(c.data, image));
        EXPECT_LE(image.size(), qv::lzoCompressBound(c.data.size()));
        ASSERT_TRUE(qv::decompressImage(image, AREA, back));
        EXPECT_EQ(Bytes(back.begin(), back.end()), c.data);
    }
    // Sanity of the compression itself: a zero-filled area shrinks a lot.
    qv::SecureBytes zeros;
    ASSERT_TRUE(qv::compressImage(Bytes(AREA, 0), zeros));
    EXPECT_LT(zeros.size(), 200u);
}

TEST(LzoImage, BadImagesRefusedOutputUntouched) {
    const Bytes data = areaLike(4000);
    qv::SecureBytes good;
    ASSERT_TRUE(qv::compressImage(data, good));
    const Bytes image(good.begin(), good.end());

    Bytes truncated(image.begin(), image.end() - 3);
    Bytes trailing = image;
    trailing.push_back(0);
    const struct {
        const char *name;
        Bytes in;
        std::size_t maxOut;
    } cases[] = {
        {"output bound one byte short", image, data.size() - 1},
        {"output bound zero", image, 0},
        {"truncated", truncated, AREA},
        {"bytes after the end", trailing, AREA},
        {"empty input", {}, AREA},
        {"garbage", randomBytes(300, 3), AREA},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        qv::SecureBytes out{1, 2, 3};
        EXPECT_FALSE(qv::decompressImage(c.in, c.maxOut, out));
        EXPECT_EQ(out, (qv::SecureBytes{1, 2, 3}));
    }
    qv::SecureBytes exact;
    EXPECT_TRUE(qv::decompressImage(image, data.size(), exact));
    EXPECT_EQ(exact.size(), data.size());
}

TEST(LzoImage, CorruptedImagesNeverOverrun) {
    // Every single-byte corruption of a valid image either fails or yields
    // at most the bound; under the address sanitizer this also shows that
    // neither buffer is overrun.
    const Bytes data = areaLike(2000);
    qv::SecureBytes good;
    ASSERT_TRUE(qv::compressImage(data, good));
    std::mt19937 rng(11);
    std::size_t accepted = 0;
    for (std::size_t i = 0; i < good.size(); ++i) {
        Bytes bad(good.begin(), good.end());
        bad[i] = static_cast<std::uint8_t>(bad[i] ^ (1 + rng() % 255));
        qv::SecureBytes out;
        if (qv::decompressImage(bad, data.size(), out)) {
            ++accepted;
            EXPECT_LE(out.size(), data.size()) << "byte " << i;
        }
    }
    // Corrupted literals still decode: both outcomes were exercised.
    EXPECT_GT(accepted, 0u);
    EXPECT_LT(accepted, good.size());
}

} // namespace
