/*
 * Implements the keyed 64-bit block cipher and the modes built on it. Each setter wipes the
 * previous schedule, checks the key length and records the algorithm. ecb and the single-block
 * calls dispatch on that tag block by block. cbc hands DES, triple DES and RC2 to the library's
 * bulk CBC routines in slices, and runs IDEA, masked IDEA and the unkeyed case block by block
 * through encryptBlock and decryptBlock. The padding helpers split data into whole blocks plus one
 * padded final block; cbcPadPlainLength comes before cbcPadDecrypt to size its output, and
 * cbcStream carries partial blocks between calls in a CbcStream.
 */
#include "common/block_cipher.h"

#include <algorithm>
#include <cstring>

#include "common/secure.h"

namespace qv::cipher {

namespace {

// The library's bulk routines take a signed length; longer data goes through
// them in slices of this size (a multiple of the block size).
constexpr std::size_t SLICE = std::size_t{1} << 30;

// DES routines take fixed 8-byte array types, so raw block pointers are cast to them.
DES_cblock *desBlock(std::uint8_t *p) noexcept { return reinterpret_cast<DES_cblock *>(p); }
// const_DES_cblock is not const in the library's declaration; the routines
// taking it only read it.
const_DES_cblock *desBlock(const std::uint8_t *p) noexcept {
    return reinterpret_cast<const_DES_cblock *>(const_cast<std::uint8_t *>(p));
}

// memcpy that also takes the null pointer of an empty span.
void copyBytes(std::uint8_t *to, const std::uint8_t *from, std::size_t n) noexcept {
    if (n != 0) std::memcpy(to, from, n);
}

// Maps Direction onto the library's DES flag.
int desFlag(Direction d) noexcept { return d == Direction::Encrypt ? DES_ENCRYPT : DES_DECRYPT; }

} // namespace

// The key union starts zeroed so an unkeyed cipher holds no stray bytes.
BlockCipher::BlockCipher() noexcept { std::memset(&keys_, 0, sizeof keys_); }

BlockCipher::~BlockCipher() { wipeKeys(); }

void BlockCipher::wipeKeys() noexcept {
    wipe(&keys_, sizeof keys_);
    algorithm_ = Algorithm::None;
}

bool BlockCipher::setDes(std::span<const std::uint8_t> key) noexcept {
    // Each setter wipes first, so a rejected key leaves the cipher unkeyed rather than keyed with
    // the old value.
    wipeKeys();
    if (key.size() != 8) return false;
    // The unchecked setter takes any 8 bytes, including keys with bad parity or weak keys.
    DES_set_key_unchecked(desBlock(key.data()), &keys_.des[0]);
    algorithm_ = Algorithm::Des;
    return true;
}

bool BlockCipher::setTripleDes(std::span<const std::uint8_t> key) noexcept {
    wipeKeys();
    if (key.size() != 16 && key.size() != 24) return false;
    DES_set_key_unchecked(desBlock(key.data()), &keys_.des[0]);
    DES_set_key_unchecked(desBlock(key.data() + 8), &keys_.des[1]);
    if (key.size() == 24) {
        DES_set_key_unchecked(desBlock(key.data() + 16), &keys_.des[2]);
        algorithm_ = Algorithm::TripleDes3;
    } else {
        // Two-key triple DES copies the K1 schedule into the third slot, so the three-key routines
        // serve both key sizes.
        keys_.des[2] = keys_.des[0];
        algorithm_ = Algorithm::TripleDes2;
    }
    return true;
}

bool BlockCipher::setIdea(std::span<const std::uint8_t> key) noexcept {
    wipeKeys();
    if (key.size() < idea::KEY_SIZE) return false;
    // The decryption schedule is derived from the encryption one once here, so each block needs no
    // key work.
    idea::expandEncryptKey(key.data(), keys_.idea.enc);
    idea::invertKey(keys_.idea.enc, keys_.idea.dec);
    algorithm_ = Algorithm::Idea;
    return true;
}

bool BlockCipher::setMaskedIdea(std::span<const std::uint8_t> key) noexcept {
    // Masked IDEA uses the same schedules as IDEA; only the tag changes, and that tag sends ecb to
    // the masked block routines.
    if (!setIdea(key)) return false;
    algorithm_ = Algorithm::MaskedIdea;
    return true;
}

bool BlockCipher::setRc2(std::span<const std::uint8_t> key, unsigned long effectiveBits) noexcept {
    wipeKeys();
    // The checks keep the int casts below in range.
    if (key.empty() || effectiveBits == 0 || effectiveBits > 1024) return false;
    // The schedule depends on the first 128 bytes only.
    RC2_set_key(&keys_.rc2, static_cast<int>(std::min<std::size_t>(key.size(), 128)), key.data(),
                static_cast<int>(effectiveBits));
    algorithm_ = Algorithm::Rc2;
    return true;
}

// Both one-block calls go through ecb with one block, so they share its dispatch and its zero
// output when unkeyed.
void BlockCipher::encryptBlock(const std::uint8_t *in, std::uint8_t *out) const noexcept {
    ecb(Direction::Encrypt, std::span(in, BLOCK_SIZE), out);
}

void BlockCipher::decryptBlock(const std::uint8_t *in, std::uint8_t *out) const noexcept {
    ecb(Direction::Decrypt, std::span(in, BLOCK_SIZE), out);
}

void BlockCipher::ecb(Direction d, std::span<const std::uint8_t> in,
                      std::uint8_t *out) const noexcept {
    const bool enc = d == Direction::Encrypt;
    // Only whole blocks are processed; trailing bytes of in are left alone and nothing is written
    // for them.
    for (std::size_t i = 0; i + BLOCK_SIZE <= in.size(); i += BLOCK_SIZE) {
        const std::uint8_t *src = in.data() + i;
        std::uint8_t *dst = out + i;
        switch (algorithm_) {
        case Algorithm::Des:
            DES_ecb_encrypt(desBlock(src), desBlock(dst), &keys_.des[0], desFlag(d));
            break;
        case Algorithm::TripleDes2:
        case Algorithm::TripleDes3:
            DES_ecb3_encrypt(desBlock(src), desBlock(dst), &keys_.des[0], &keys_.des[1],
                             &keys_.des[2], desFlag(d));
            break;
        case Algorithm::Idea:
            idea::cryptBlock(enc ? keys_.idea.enc : keys_.idea.dec, src, dst);
            break;
        case Algorithm::MaskedIdea:
            if (enc) {
                idea::maskedEncryptBlock(keys_.idea.enc, src, dst);
            } else {
                idea::maskedDecryptBlock(keys_.idea.dec, src, dst);
            }
            break;
        case Algorithm::Rc2:
            RC2_ecb_encrypt(src, dst, &keys_.rc2, enc ? RC2_ENCRYPT : RC2_DECRYPT);
            break;
        case Algorithm::None:
            std::memset(dst, 0, BLOCK_SIZE);
            break;
        }
    }
}

void BlockCipher::cbc(Direction d, std::span<const std::uint8_t> in, std::uint8_t *out,
                      Block &iv) const noexcept {
    // n rounds down to whole blocks, e.g. 20 bytes gives 16; the rest is ignored.
    const std::size_t n = in.size() - in.size() % BLOCK_SIZE;
    switch (algorithm_) {
    case Algorithm::Des:
    case Algorithm::TripleDes2:
    case Algorithm::TripleDes3:
    case Algorithm::Rc2:
        // The library takes a long length, so data runs through in slices of SLICE bytes; the
        // library updates iv after each slice, which carries the chain into the next.
        for (std::size_t done = 0; done < n;) {
            const std::size_t len = std::min(SLICE, n - done);
            const long slice = static_cast<long>(len);
            const std::uint8_t *src = in.data() + done;
            std::uint8_t *dst = out + done;
            if (algorithm_ == Algorithm::Des) {
                DES_ncbc_encrypt(src, dst, slice, &keys_.des[0], desBlock(iv.data()), desFlag(d));
            } else if (algorithm_ == Algorithm::Rc2) {
                RC2_cbc_encrypt(src, dst, slice, &keys_.rc2, iv.data(),
                                d == Direction::Encrypt ? RC2_ENCRYPT : RC2_DECRYPT);
            } else {
                DES_ede3_cbc_encrypt(src, dst, slice, &keys_.des[0], &keys_.des[1], &keys_.des[2],
                                     desBlock(iv.data()), desFlag(d));
            }
            done += len;
        }
        return;
    case Algorithm::Idea:
    case Algorithm::MaskedIdea:
    case Algorithm::None:
        break;
    }
    // Block by block through the one-block function.
    Block x;
    // The library-less path does CBC by hand: encrypt C = E(P XOR iv), and decrypt P = D(C) XOR
    // iv.
    for (std::size_t i = 0; i < n; i += BLOCK_SIZE) {
        if (d == Direction::Encrypt) {
            for (std::size_t j = 0; j < BLOCK_SIZE; ++j)
                x[j] = in[i + j] ^ iv[j];
            encryptBlock(x.data(), out + i);
            // The new ciphertext block becomes the next iv.
            std::memcpy(iv.data(), out + i, BLOCK_SIZE);
        } else {
            Block c;
            // The ciphertext is copied before decrypting, because out may be in and writing the
            // plaintext would destroy the block needed as the next iv.
            std::memcpy(c.data(), in.data() + i, BLOCK_SIZE);
            decryptBlock(c.data(), x.data());
            for (std::size_t j = 0; j < BLOCK_SIZE; ++j)
                out[i + j] = x[j] ^ iv[j];
            iv = c;
        }
    }
    wipe(x.data(), x.size());
}

void BlockCipher::cbcMac(std::span<const std::uint8_t> in, Block &chain) const noexcept {
    // Trailing bytes that do not fill a block are ignored.
    for (std::size_t i = 0; i + BLOCK_SIZE <= in.size(); i += BLOCK_SIZE) {
        for (std::size_t j = 0; j < BLOCK_SIZE; ++j)
            chain[j] ^= in[i + j];
        encryptBlock(chain.data(), chain.data());
    }
}

Block padBlock(std::span<const std::uint8_t> tail) noexcept {
    Block b;
    // At most 7 tail bytes are kept, so the block always ends with at least one pad byte. For
    // example, a 3-byte tail is followed by five bytes of 5, and an empty tail gives eight bytes
    // of 8.
    const std::size_t r = std::min(tail.size(), BLOCK_SIZE - 1);
    copyBytes(b.data(), tail.data(), r);
    std::fill(b.begin() + static_cast<std::ptrdiff_t>(r), b.end(),
              static_cast<std::uint8_t>(BLOCK_SIZE - r));
    return b;
}

void cbcPadEncrypt(const BlockCipher &c, std::span<const std::uint8_t> in, std::uint8_t *out,
                   Block &iv) noexcept {
    // For 13 input bytes, whole is 8, so one block is encrypted directly and the last 5 bytes plus
    // three pad bytes of 3 make the second, for 16 bytes out.
    const std::size_t whole = in.size() - in.size() % BLOCK_SIZE;
    // The tail is read before any output is written over it.
    Block last = padBlock(in.subspan(whole));
    c.cbc(Direction::Encrypt, in.first(whole), out, iv);
    // iv, already advanced by the first call, chains the padded block onto the rest.
    c.cbc(Direction::Encrypt, last, out + whole, iv);
    wipe(last.data(), last.size());
}

std::size_t padCount(const Block &plain) noexcept {
    const std::uint8_t p = plain[BLOCK_SIZE - 1];
    // Only the last byte is examined; 0 or anything above 8 counts as bad padding.
    return p >= 1 && p <= BLOCK_SIZE ? p : 0;
}

bool cbcPadPlainLength(const BlockCipher &c, std::span<const std::uint8_t> in, const Block &iv,
                       std::size_t &length) noexcept {
    if (in.empty() || in.size() % BLOCK_SIZE != 0) return false;
    const std::size_t lastAt = in.size() - BLOCK_SIZE;
    Block chain = iv;
    // The last block decrypts against the block before it, or against iv when there is only one
    // block; chain is a copy, so the caller's iv stays as it was.
    if (lastAt > 0) std::memcpy(chain.data(), in.data() + lastAt - BLOCK_SIZE, BLOCK_SIZE);
    Block last;
    c.cbc(Direction::Decrypt, in.subspan(lastAt), last.data(), chain);
    const std::size_t pad = padCount(last);
    wipe(last.data(), last.size());
    if (pad == 0) return false;
    // For 16 bytes ending in pad 3, length is 13.
    length = in.size() - pad;
    return true;
}

void cbcPadDecrypt(const BlockCipher &c, std::span<const std::uint8_t> in, std::uint8_t *out,
                   Block &iv) noexcept {
    if (in.empty() || in.size() % BLOCK_SIZE != 0) return;
    const std::size_t lastAt = in.size() - BLOCK_SIZE;
    Block last;
    // The last block is decrypted apart from out, because out holds only the plaintext length, and
    // the pad bytes must not be written there.
    std::memcpy(last.data(), in.data() + lastAt, BLOCK_SIZE);
    c.cbc(Direction::Decrypt, in.first(lastAt), out, iv);
    c.cbc(Direction::Decrypt, last, last.data(), iv);
    const std::size_t pad = padCount(last);
    // With bad padding the last block writes nothing, which is why cbcPadPlainLength is to be
    // called first.
    if (pad != 0) copyBytes(out + lastAt, last.data(), BLOCK_SIZE - pad);
    wipe(last.data(), last.size());
}

void cbcStream(const BlockCipher &c, Direction d, CbcStream &s, std::span<const std::uint8_t> in,
               std::uint8_t *out, std::size_t blocks) noexcept {
    // carry holds the stream bytes that precede in[pos]; the bytes of in that
    // an output block overwrites are moved into it before the block is written.
    const std::size_t held = std::min(s.count, BLOCK_SIZE);
    Block carry = s.pending;
    std::size_t carried = held;
    std::size_t pos = 0;
    Block x;
    for (std::size_t b = 0; b < blocks; ++b) {
        std::memcpy(x.data(), carry.data(), carried);
        const std::size_t fresh = std::min(BLOCK_SIZE - carried, in.size() - pos);
        copyBytes(x.data() + carried, in.data() + pos, fresh);
        pos += fresh;
        // Trace with 3 pending, 13 new bytes and 2 blocks: block 0 is the pending bytes plus
        // in[0..5), and in[5..8) are moved to carry before out[0..8) is written. Block 1 is those
        // three plus in[8..13), and nothing remains pending.
        carried = std::min(held, in.size() - pos);
        copyBytes(carry.data(), in.data() + pos, carried);
        pos += carried;
        c.cbc(d, x, out + b * BLOCK_SIZE, s.iv);
    }
    // What is left after the last block, carried bytes first, becomes the new pending data.
    const std::size_t rest = std::min(in.size() - pos, BLOCK_SIZE - carried);
    std::memcpy(s.pending.data(), carry.data(), carried);
    copyBytes(s.pending.data() + carried, in.data() + pos, rest);
    s.count = carried + rest;
    // The working blocks held plaintext or ciphertext and are wiped before return.
    wipe(x.data(), x.size());
    wipe(carry.data(), carry.size());
}

} // namespace qv::cipher
