#include "common/md2.h"

#include <cstring>

#include "common/secure.h"

namespace qv {

namespace {

constexpr std::size_t BLOCK = 16;

// The substitution table built from the digits of pi: a permutation of 0..255.
constexpr std::uint8_t PI_SUBST[256] = {
    0x29, 0x2E, 0x43, 0xC9, 0xA2, 0xD8, 0x7C, 0x01, 0x3D, 0x36, 0x54, 0xA1, 0xEC, 0xF0, 0x06, 0x13,
    0x62, 0xA7, 0x05, 0xF3, 0xC0, 0xC7, 0x73, 0x8C, 0x98, 0x93, 0x2B, 0xD9, 0xBC, 0x4C, 0x82, 0xCA,
    0x1E, 0x9B, 0x57, 0x3C, 0xFD, 0xD4, 0xE0, 0x16, 0x67, 0x42, 0x6F, 0x18, 0x8A, 0x17, 0xE5, 0x12,
    0xBE, 0x4E, 0xC4, 0xD6, 0xDA, 0x9E, 0xDE, 0x49, 0xA0, 0xFB, 0xF5, 0x8E, 0xBB, 0x2F, 0xEE, 0x7A,
    0xA9, 0x68, 0x79, 0x91, 0x15, 0xB2, 0x07, 0x3F, 0x94, 0xC2, 0x10, 0x89, 0x0B, 0x22, 0x5F, 0x21,
    0x80, 0x7F, 0x5D, 0x9A, 0x5A, 0x90, 0x32, 0x27, 0x35, 0x3E, 0xCC, 0xE7, 0xBF, 0xF7, 0x97, 0x03,
    0xFF, 0x19, 0x30, 0xB3, 0x48, 0xA5, 0xB5, 0xD1, 0xD7, 0x5E, 0x92, 0x2A, 0xAC, 0x56, 0xAA, 0xC6,
    0x4F, 0xB8, 0x38, 0xD2, 0x96, 0xA4, 0x7D, 0xB6, 0x76, 0xFC, 0x6B, 0xE2, 0x9C, 0x74, 0x04, 0xF1,
    0x45, 0x9D, 0x70, 0x59, 0x64, 0x71, 0x87, 0x20, 0x86, 0x5B, 0xCF, 0x65, 0xE6, 0x2D, 0xA8, 0x02,
    0x1B, 0x60, 0x25, 0xAD, 0xAE, 0xB0, 0xB9, 0xF6, 0x1C, 0x46, 0x61, 0x69, 0x34, 0x40, 0x7E, 0x0F,
    0x55, 0x47, 0xA3, 0x23, 0xDD, 0x51, 0xAF, 0x3A, 0xC3, 0x5C, 0xF9, 0xCE, 0xBA, 0xC5, 0xEA, 0x26,
    0x2C, 0x53, 0x0D, 0x6E, 0x85, 0x28, 0x84, 0x09, 0xD3, 0xDF, 0xCD, 0xF4, 0x41, 0x81, 0x4D, 0x52,
    0x6A, 0xDC, 0x37, 0xC8, 0x6C, 0xC1, 0xAB, 0xFA, 0x24, 0xE1, 0x7B, 0x08, 0x0C, 0xBD, 0xB1, 0x4A,
    0x78, 0x88, 0x95, 0x8B, 0xE3, 0x63, 0xE8, 0x6D, 0xE9, 0xCB, 0xD5, 0xFE, 0x3B, 0x00, 0x1D, 0x39,
    0xF2, 0xEF, 0xB7, 0x0E, 0x66, 0x58, 0xD0, 0xE4, 0xA6, 0x77, 0x72, 0xF8, 0xEB, 0x75, 0x4B, 0x0A,
    0x31, 0x44, 0x50, 0xB4, 0x8F, 0xED, 0x1F, 0x1A, 0xDB, 0x99, 0x8D, 0x33, 0x9F, 0x11, 0x83, 0x14,
};

constexpr bool isPermutation() {
    bool seen[256]{};
    for (std::uint8_t v : PI_SUBST) {
        if (seen[v]) return false;
        seen[v] = true;
    }
    return true;
}
static_assert(isPermutation());

// The same table in 32-bit entries: the lookup result is then a whole
// register, ready to be the next index without a byte extension, which
// shortens the serial chain of the transform by one step.
struct WideTable {
    std::uint32_t v[256];
};
constexpr WideTable widen() {
    WideTable t{};
    for (std::size_t i = 0; i < 256; ++i)
        t.v[i] = PI_SUBST[i];
    return t;
}
constexpr WideTable PI_WIDE = widen();

// The 48-byte working buffer of the transform, as six 64-bit words: byte k
// is bits 8*(k%8) to 8*(k%8)+7 of word k/8. Only its first 16 bytes survive
// a block (they are the state); the rest is rebuilt from the state and the
// message block each time. Held in words, the buffer stays in registers and
// each step's dependency is only the table lookup and an XOR. One buffer
// serves a whole update and is wiped afterwards, since it holds message
// bytes.
struct Work {
    std::uint64_t x[6];
    Work() = default;
    Work(const Work &) = delete;
    Work &operator=(const Work &) = delete;
    ~Work() { wipe(x, sizeof x); }
};

void transform(Md2Context &ctx, const std::uint8_t *block, Work &w) noexcept {
    std::uint64_t *x = w.x;
    for (std::size_t i = 0; i < 6; ++i)
        x[i] = 0;
    // Checksum: carried from the last checksum byte of the previous block.
    std::uint8_t l = static_cast<std::uint8_t>(ctx.cksm[BLOCK - 1]);
    for (std::size_t i = 0; i < BLOCK; ++i) {
        const std::uint8_t s = static_cast<std::uint8_t>(ctx.state[i]);
        const std::uint8_t m = block[i];
        const unsigned shift = 8 * (i % 8);
        x[i / 8] |= std::uint64_t{s} << shift;
        x[2 + i / 8] |= std::uint64_t{m} << shift;
        x[4 + i / 8] |= std::uint64_t(s ^ m) << shift;
        l = static_cast<std::uint8_t>(ctx.cksm[i] ^ PI_SUBST[m ^ l]);
        ctx.cksm[i] = l;
    }
    // Eighteen passes over the buffer; each byte is mixed with the table
    // entry of the byte before it.
    std::uint64_t t = 0;
    for (std::uint64_t round = 0; round < 18; ++round) {
#pragma GCC unroll 6
        for (std::size_t g = 0; g < 6; ++g) {
            const std::uint64_t in = x[g];
            std::uint64_t out = 0;
#pragma GCC unroll 8
            for (unsigned b = 0; b < 64; b += 8) {
                t = PI_WIDE.v[t] ^ ((in >> b) & 0xFF);
                out |= t << b;
            }
            x[g] = out;
        }
        t = (t + round) & 0xFF;
    }
    for (std::size_t i = 0; i < BLOCK; ++i)
        ctx.state[i] = (x[i / 8] >> (8 * (i % 8))) & 0xFF;
}

// The count of buffered bytes, kept inside the buffer even for a context
// that was not checked.
std::size_t buffered(const Md2Context &ctx) noexcept { return ctx.num < BLOCK ? ctx.num : 0; }

} // namespace

void md2Init(Md2Context &ctx) noexcept { std::memset(&ctx, 0, sizeof ctx); }

bool md2ContextValid(const Md2Context &ctx) noexcept {
    if (ctx.num >= BLOCK) return false;
    for (std::size_t i = 0; i < BLOCK; ++i)
        if (ctx.cksm[i] > 0xFF || ctx.state[i] > 0xFF) return false;
    return true;
}

void md2Update(Md2Context &ctx, const std::uint8_t *data, std::size_t length) noexcept {
    if (length == 0) return;
    std::size_t num = buffered(ctx);
    Work w;
    if (num != 0) {
        const std::size_t take = BLOCK - num < length ? BLOCK - num : length;
        std::memcpy(ctx.data + num, data, take);
        num += take;
        data += take;
        length -= take;
        if (num < BLOCK) {
            ctx.num = static_cast<std::uint32_t>(num);
            return;
        }
        transform(ctx, ctx.data, w);
    }
    for (; length >= BLOCK; data += BLOCK, length -= BLOCK)
        transform(ctx, data, w);
    if (length != 0) std::memcpy(ctx.data, data, length);
    ctx.num = static_cast<std::uint32_t>(length);
}

void md2Final(Md2Context &ctx, std::uint8_t digest[MD2_DIGEST_SIZE]) noexcept {
    // Padding: i bytes of value i, 1 <= i <= 16, to complete the last block.
    const std::size_t num = buffered(ctx);
    const auto pad = static_cast<std::uint8_t>(BLOCK - num);
    std::memset(ctx.data + num, pad, pad);
    Work w;
    transform(ctx, ctx.data, w);
    // Then the checksum as a block of its own (copied first: the transform
    // updates the checksum while it reads the block).
    std::uint8_t check[BLOCK];
    for (std::size_t i = 0; i < BLOCK; ++i)
        check[i] = static_cast<std::uint8_t>(ctx.cksm[i]);
    transform(ctx, check, w);
    for (std::size_t i = 0; i < MD2_DIGEST_SIZE; ++i)
        digest[i] = static_cast<std::uint8_t>(ctx.state[i]);
    wipe(check, sizeof check);
    wipe(&ctx, sizeof ctx);
}

} // namespace qv
