// IDEA as published (eight rounds and the output transformation over 16-bit
// words, multiplication modulo 65537 with 0 standing for 65536), and masked
// IDEA, this module's own cipher: E(x) = IDEA(x) XOR mask and
// D(y) = IDEA^-1(y XOR mask).
#ifndef QV_COMMON_IDEA_H
#define QV_COMMON_IDEA_H

#include <cstddef>
#include <cstdint>

namespace qv::idea {

inline constexpr std::size_t KEY_SIZE = 16;
inline constexpr std::size_t BLOCK_SIZE = 8;

struct KeySchedule {
    std::uint16_t subkeys[52];
};

// The 52 encryption subkeys of a 16-byte key (eight big-endian words).
void expandEncryptKey(const std::uint8_t key[KEY_SIZE], KeySchedule &enc) noexcept;
// The decryption subkeys: inverses of the encryption subkeys, reversed.
void invertKey(const KeySchedule &enc, KeySchedule &dec) noexcept;
// One block through the cipher with the given schedule (encryption or
// decryption alike); in and out may be the same.
void cryptBlock(const KeySchedule &ks, const std::uint8_t in[BLOCK_SIZE],
                std::uint8_t out[BLOCK_SIZE]) noexcept;

// The fixed 8-byte mask of masked IDEA.
const std::uint8_t *mask() noexcept;
void maskedEncryptBlock(const KeySchedule &enc, const std::uint8_t in[BLOCK_SIZE],
                        std::uint8_t out[BLOCK_SIZE]) noexcept;
void maskedDecryptBlock(const KeySchedule &dec, const std::uint8_t in[BLOCK_SIZE],
                        std::uint8_t out[BLOCK_SIZE]) noexcept;

} // namespace qv::idea

#endif
