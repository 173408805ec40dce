// The 64-bit block ciphers behind encryption, CBC-MAC verification and key
// wrapping: DES, two- and three-key triple DES, IDEA, masked IDEA and RC2
// with effective key bits. One keyed cipher encrypts or decrypts one 8-byte
// block; the ECB, CBC and CBC-with-padding helpers below run it over longer
// data, calling the bulk routines of the library where it has them.
#ifndef QV_COMMON_BLOCK_CIPHER_H
#define QV_COMMON_BLOCK_CIPHER_H

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>

#include "common/idea.h"
#include "common/openssl.h"

namespace qv::cipher {

inline constexpr std::size_t BLOCK_SIZE = 8;
using Block = std::array<std::uint8_t, BLOCK_SIZE>;

enum class Algorithm : std::uint8_t {
    None,       // not keyed
    Des,        // 8-byte key
    TripleDes2, // 16-byte key: K1 K2 K1
    TripleDes3, // 24-byte key: K1 K2 K3
    Idea,
    MaskedIdea,
    Rc2,
};

enum class Direction : std::uint8_t { Encrypt, Decrypt };

// A keyed block cipher. It holds the schedules of both directions, is fixed
// in size, and wipes its key material when it dies or is keyed afresh.
class BlockCipher {
  public:
    BlockCipher() noexcept;
    ~BlockCipher();
    BlockCipher(const BlockCipher &) = delete;
    BlockCipher &operator=(const BlockCipher &) = delete;

    // Each setter keys the cipher and returns true, or returns false and
    // leaves it unkeyed when the key value does not suit the cipher.
    // DES: exactly 8 bytes.
    bool setDes(std::span<const std::uint8_t> key) noexcept;
    // Triple DES: 16 bytes (two-key, K1 reused as K3) or 24 bytes.
    bool setTripleDes(std::span<const std::uint8_t> key) noexcept;
    // IDEA and masked IDEA: the first 16 bytes of a value of at least 16.
    bool setIdea(std::span<const std::uint8_t> key) noexcept;
    bool setMaskedIdea(std::span<const std::uint8_t> key) noexcept;
    // RC2: a key of at least one byte (only the first 128 count), 1 to 1024
    // effective key bits.
    bool setRc2(std::span<const std::uint8_t> key, unsigned long effectiveBits) noexcept;

    Algorithm algorithm() const noexcept { return algorithm_; }
    bool keyed() const noexcept { return algorithm_ != Algorithm::None; }

    // One block; in and out may be the same. An unkeyed cipher writes zeros.
    void encryptBlock(const std::uint8_t *in, std::uint8_t *out) const noexcept;
    void decryptBlock(const std::uint8_t *in, std::uint8_t *out) const noexcept;
    void cryptBlock(Direction d, const std::uint8_t *in, std::uint8_t *out) const noexcept {
        d == Direction::Encrypt ? encryptBlock(in, out) : decryptBlock(in, out);
    }

    // ECB over in.size() bytes, a multiple of 8, into out (at least as long;
    // it may be in.data() itself).
    void ecb(Direction d, std::span<const std::uint8_t> in, std::uint8_t *out) const noexcept;
    // CBC over in.size() bytes, a multiple of 8, chaining from iv and leaving
    // the last ciphertext block in iv so that a later call continues the
    // chain. out may be in.data() itself.
    void cbc(Direction d, std::span<const std::uint8_t> in, std::uint8_t *out,
             Block &iv) const noexcept;
    // CBC-MAC step: chain = E(chain XOR block) for each whole block of in
    // (in.size() a multiple of 8).
    void cbcMac(std::span<const std::uint8_t> in, Block &chain) const noexcept;

  private:
    void wipeKeys() noexcept;

    struct IdeaKeys {
        idea::KeySchedule enc;
        idea::KeySchedule dec;
    };
    union Keys {
        DES_key_schedule des[3];
        IdeaKeys idea;
        RC2_KEY rc2;
    };
    // The library's routines take their schedules through non-const pointers
    // but only read them.
    mutable Keys keys_;
    Algorithm algorithm_ = Algorithm::None;
};

// CBC with PKCS #5 padding, in one piece.

// Length of the padded ciphertext of n bytes: the next multiple of 8 above n
// (a whole block of padding when n is already a multiple).
constexpr std::size_t paddedLength(std::size_t n) noexcept {
    return n + BLOCK_SIZE - n % BLOCK_SIZE;
}
// The last block of padded data ending in the r = tail.size() < 8 bytes
// given: those bytes, then 8 - r bytes of value 8 - r.
Block padBlock(std::span<const std::uint8_t> tail) noexcept;
// Encrypts in with padding into out, which holds paddedLength(in.size())
// bytes (out may be in.data() itself), and advances iv.
void cbcPadEncrypt(const BlockCipher &c, std::span<const std::uint8_t> in, std::uint8_t *out,
                   Block &iv) noexcept;
// The number of pad bytes (1 to 8) that ends a decrypted last block, or 0
// when its last byte is 0 or above 8.
std::size_t padCount(const Block &plain) noexcept;
// The plaintext length of a padded ciphertext, found by decrypting its last
// block only; iv is not changed. Returns false when in.size() is not a
// non-zero multiple of 8 or the padding is bad.
bool cbcPadPlainLength(const BlockCipher &c, std::span<const std::uint8_t> in, const Block &iv,
                       std::size_t &length) noexcept;
// Decrypts a padded ciphertext whose plaintext length cbcPadPlainLength has
// found into out (that many bytes; out may be in.data() itself) and advances
// iv.
void cbcPadDecrypt(const BlockCipher &c, std::span<const std::uint8_t> in, std::uint8_t *out,
                   Block &iv) noexcept;

// A CBC chain fed in parts of any length: bytes that have not yet made a
// whole block to process wait in pending (at most 8 of them).
struct CbcStream {
    Block iv{};
    Block pending{};
    std::size_t count = 0;
};
// Processes the first `blocks` whole blocks of the bytes pending followed by
// in, writing blocks * 8 bytes to out, and keeps what follows them pending.
// The caller ensures that count + in.size() - blocks * 8 lies between 0 and
// 8. out may be in.data() itself: every input byte is read before the output
// byte at its position is written.
void cbcStream(const BlockCipher &c, Direction d, CbcStream &s, std::span<const std::uint8_t> in,
               std::uint8_t *out, std::size_t blocks) noexcept;

} // namespace qv::cipher

#endif
