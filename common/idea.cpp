#include "common/idea.h"

#include "common/secure.h"

namespace qv::idea {

namespace {

constexpr std::size_t ROUNDS = 8;
constexpr std::size_t SUBKEYS = 6 * ROUNDS + 4;
static_assert(SUBKEYS == sizeof(KeySchedule::subkeys) / sizeof(KeySchedule::subkeys[0]));

// The mask of masked IDEA: fixed for good, since ciphertexts and MACs made
// with it must stay readable. The value itself is arbitrary; every byte is
// non-zero so that the mask changes every byte of a block.
constexpr std::uint8_t MASK[BLOCK_SIZE] = {0x5A, 0xC3, 0x96, 0x3C, 0xA5, 0x69, 0xE1, 0x0F};

// Multiplication modulo 65537 of two 16-bit values, 0 standing for 65536.
// For non-zero a and b, with p = a*b = hi*65536 + lo and 65536 = -1, the
// result is lo - hi, plus 65537 when that is negative, which in 16-bit
// arithmetic is adding back the borrow. When the product is 0, one factor
// is 65536 = -1 and the result is 1 - a - b modulo 65536 (also right when
// both are 0: 1).
inline std::uint16_t mul(std::uint16_t a, std::uint16_t b) noexcept {
    const std::uint32_t p = static_cast<std::uint32_t>(a) * b;
    if (p != 0) {
        std::uint16_t r;
        const bool borrow = __builtin_sub_overflow(static_cast<std::uint16_t>(p),
                                                   static_cast<std::uint16_t>(p >> 16), &r);
        return static_cast<std::uint16_t>(r + borrow);
    }
    return static_cast<std::uint16_t>(1 - a - b);
}

inline std::uint16_t add(std::uint16_t a, std::uint16_t b) noexcept {
    return static_cast<std::uint16_t>(a + b);
}

// The multiplicative inverse modulo 65537 (0 standing for 65536, its own
// inverse), as x^(65537-2) by Fermat.
std::uint16_t mulInverse(std::uint16_t x) noexcept {
    std::uint64_t base = x == 0 ? 65536 : x;
    std::uint64_t result = 1;
    for (std::uint32_t e = 65537 - 2; e != 0; e >>= 1) {
        if (e & 1) result = result * base % 65537;
        base = base * base % 65537;
    }
    return static_cast<std::uint16_t>(result); // 65536 becomes 0
}

inline std::uint16_t load16(const std::uint8_t *p) noexcept {
    return static_cast<std::uint16_t>(p[0] << 8 | p[1]);
}
inline void store16(std::uint8_t *p, std::uint16_t v) noexcept {
    p[0] = static_cast<std::uint8_t>(v >> 8);
    p[1] = static_cast<std::uint8_t>(v);
}

} // namespace

void expandEncryptKey(const std::uint8_t key[KEY_SIZE], KeySchedule &enc) noexcept {
    // The 128-bit key as two halves; each group of eight subkeys is the key
    // read as eight big-endian words, then the key is rotated left by 25.
    std::uint64_t half[2] = {0, 0};
    for (std::size_t i = 0; i < KEY_SIZE; ++i)
        half[i / 8] = half[i / 8] << 8 | key[i];
    for (std::size_t i = 0; i < SUBKEYS; ++i) {
        const std::size_t word = i % 8;
        enc.subkeys[i] = static_cast<std::uint16_t>(half[word / 4] >> (48 - 16 * (word % 4)));
        if (word == 7) {
            const std::uint64_t hi = half[0];
            half[0] = hi << 25 | half[1] >> 39;
            half[1] = half[1] << 25 | hi >> 39;
        }
    }
    wipe(half, sizeof half);
}

void invertKey(const KeySchedule &enc, KeySchedule &dec) noexcept {
    // Decryption round r uses the keys of encryption round 8 - r (round 8
    // being the output transformation): inverted multiplication keys,
    // negated addition keys, and the multiply-add keys of the encryption
    // round before. The two addition keys trade places in the inner rounds,
    // because the cipher swaps the middle words after every round but the
    // last.
    KeySchedule out;
    for (std::size_t r = 0; r <= ROUNDS; ++r) {
        const std::uint16_t *e = enc.subkeys + 6 * (ROUNDS - r);
        std::uint16_t *d = out.subkeys + 6 * r;
        const bool outer = r == 0 || r == ROUNDS;
        d[0] = mulInverse(e[0]);
        d[1] = static_cast<std::uint16_t>(-e[outer ? 1 : 2]);
        d[2] = static_cast<std::uint16_t>(-e[outer ? 2 : 1]);
        d[3] = mulInverse(e[3]);
        if (r < ROUNDS) {
            d[4] = e[-2];
            d[5] = e[-1];
        }
    }
    dec = out; // enc and dec may be the same schedule
    wipe(&out, sizeof out);
}

void cryptBlock(const KeySchedule &ks, const std::uint8_t in[BLOCK_SIZE],
                std::uint8_t out[BLOCK_SIZE]) noexcept {
    std::uint16_t x1 = load16(in), x2 = load16(in + 2), x3 = load16(in + 4), x4 = load16(in + 6);
    const std::uint16_t *k = ks.subkeys;
#pragma GCC unroll 8
    for (std::size_t r = 0; r < ROUNDS; ++r, k += 6) {
        x1 = mul(x1, k[0]);
        x2 = add(x2, k[1]);
        x3 = add(x3, k[2]);
        x4 = mul(x4, k[3]);
        std::uint16_t t0 = mul(x1 ^ x3, k[4]);
        const std::uint16_t t1 = mul(add(t0, x2 ^ x4), k[5]);
        t0 = add(t0, t1);
        x1 ^= t1;
        x4 ^= t0;
        const std::uint16_t swapped = x2 ^ t0;
        x2 = x3 ^ t1;
        x3 = swapped;
    }
    // Output transformation, undoing the last swap.
    store16(out, mul(x1, k[0]));
    store16(out + 2, add(x3, k[1]));
    store16(out + 4, add(x2, k[2]));
    store16(out + 6, mul(x4, k[3]));
}

const std::uint8_t *mask() noexcept { return MASK; }

void maskedEncryptBlock(const KeySchedule &enc, const std::uint8_t in[BLOCK_SIZE],
                        std::uint8_t out[BLOCK_SIZE]) noexcept {
    cryptBlock(enc, in, out);
    for (std::size_t i = 0; i < BLOCK_SIZE; ++i)
        out[i] ^= MASK[i];
}

void maskedDecryptBlock(const KeySchedule &dec, const std::uint8_t in[BLOCK_SIZE],
                        std::uint8_t out[BLOCK_SIZE]) noexcept {
    std::uint8_t y[BLOCK_SIZE];
    for (std::size_t i = 0; i < BLOCK_SIZE; ++i)
        y[i] = static_cast<std::uint8_t>(in[i] ^ MASK[i]);
    cryptBlock(dec, y, out);
}

} // namespace qv::idea
