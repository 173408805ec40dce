// MD2 (RFC 1319). The context holds exactly the fields a saved digest state
// carries: the count of buffered bytes, the buffer, the checksum and the
// 48-byte state's first 16 words as kept by the transform.
#ifndef QV_COMMON_MD2_H
#define QV_COMMON_MD2_H

#include <cstddef>
#include <cstdint>

namespace qv {

inline constexpr std::size_t MD2_DIGEST_SIZE = 16;

struct Md2Context {
    std::uint32_t num;       // bytes buffered in data (0 to 15)
    std::uint8_t data[16];   // the partial block
    std::uint32_t cksm[16];  // the running checksum, one byte per word
    std::uint32_t state[16]; // the digest state, one byte per word
};

void md2Init(Md2Context &ctx) noexcept;
// True when every field is in range (num below 16, each checksum and state
// word below 256), as a context built from outside bytes must be checked
// before use. Update and final never step outside the context even when it
// is not, but they then compute no meaningful digest.
bool md2ContextValid(const Md2Context &ctx) noexcept;
void md2Update(Md2Context &ctx, const std::uint8_t *data, std::size_t length) noexcept;
// Writes the 16-byte digest; the context must be initialised again before reuse.
void md2Final(Md2Context &ctx, std::uint8_t digest[MD2_DIGEST_SIZE]) noexcept;

} // namespace qv

#endif
