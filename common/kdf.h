// Key derivations: password-based keys (PKCS #5 v1.5 with MD2, MD5 or SHA-1,
// and the PKCS #12 appendix-B derivation with SHA-1), and the SSL 3.0 master
// secret and key block. Pure functions over caller-supplied bytes.
#ifndef QV_COMMON_KDF_H
#define QV_COMMON_KDF_H

#include <cstddef>
#include <cstdint>
#include <span>

#include "common/secure.h"

namespace qv::kdf {

// ---- PKCS #5 v1.5 ---------------------------------------------------------

enum class PbeHash { Md2, Md5, Sha1 };

// Password and salt together are placed in a work buffer of this size.
inline constexpr std::size_t PBE_WORK_SIZE = 256;
inline constexpr std::size_t PBE_IV_SIZE = 8;

// Length of the digest the derivation iterates (16 for MD2 and MD5, 20 for
// SHA-1); the longest key it can give.
std::size_t pbeDigestSize(PbeHash hash) noexcept;

// Places password ‖ salt in a zero-filled work buffer and replaces its start
// by the digest of what it holds, `iterations` times (the first digest is
// taken over password and salt, every later one over the previous digest;
// 0 iterations leave password and salt). The key is the first key.size()
// bytes of the result; the IV is bytes 8 to 15 for MD2 and MD5, 12 to 19 for
// SHA-1. Returns false, writing nothing, when password and salt together do
// not fit the work buffer or the key is longer than the digest (8 bytes for
// MD2 and MD5, which share the digest with the IV).
bool pkcs5Derive(PbeHash hash, std::span<const std::uint8_t> password,
                 std::span<const std::uint8_t> salt, std::size_t iterations,
                 std::span<std::uint8_t> key, std::span<std::uint8_t, PBE_IV_SIZE> iv);

// ---- PKCS #12, appendix B, with SHA-1 -------------------------------------

inline constexpr std::uint8_t PKCS12_ID_KEY = 1;
inline constexpr std::uint8_t PKCS12_ID_IV = 2;

// Fills out with derived bytes for the diversifier id. The password is taken
// as the bytes given (no conversion to a two-byte character string, no
// terminator added); an empty password or salt contributes no block. Each
// output block takes `iterations` hashes, at least one.
void pkcs12DeriveSha1(std::span<const std::uint8_t> password, std::span<const std::uint8_t> salt,
                      std::uint8_t id, std::size_t iterations, std::span<std::uint8_t> out);

// ---- SSL 3.0 ----------------------------------------------------------------

inline constexpr std::size_t SSL3_SECRET_SIZE = 48;
inline constexpr std::size_t SSL3_BLOCK_SIZE = 16;
// One label per block ("A", "BB", ... "JJJJJJJJJJ"), so at most ten blocks.
inline constexpr std::size_t SSL3_MAX_BLOCKS = 10;

// master = MD5(pre ‖ SHA-1("A" ‖ pre ‖ client ‖ server)) ‖ ... for the
// labels "A", "BB" and "CCC".
void ssl3MasterSecret(std::span<const std::uint8_t, SSL3_SECRET_SIZE> preMaster,
                      std::span<const std::uint8_t> clientRandom,
                      std::span<const std::uint8_t> serverRandom,
                      std::span<std::uint8_t, SSL3_SECRET_SIZE> master);

// The number of 16-byte key-block blocks the sizes call for:
// (mac + key + (iv unless export)) / 64 + 1 on the bit sum. Sizes so large
// that the sum would overflow give a count above SSL3_MAX_BLOCKS.
std::size_t ssl3KeyBlockCount(std::size_t macBits, std::size_t keyBits, std::size_t ivBits,
                              bool isExport) noexcept;

// The key material cut from the key block.
struct Ssl3KeyMaterial {
    SecureBytes clientMac, serverMac, clientKey, serverKey;
    SecureBytes clientIv, serverIv;
};

// Computes the key block (block i = MD5(master ‖ SHA-1(label_i ‖ master ‖
// server ‖ client))) and cuts it: MAC secrets of macBits/8 bytes, then keys of
// keyBits/8 bytes, then (not export) IVs of ivBits/8 bytes. Export keys are
// MD5(slice ‖ own random ‖ other random) in full (16 bytes) and the export IVs
// the first ivBits/8 bytes of MD5(own random ‖ other random). Returns false,
// computing nothing, when the sizes need more than SSL3_MAX_BLOCKS blocks or
// an export IV is longer than 16 bytes.
bool ssl3KeyMaterial(std::span<const std::uint8_t, SSL3_SECRET_SIZE> master,
                     std::span<const std::uint8_t> clientRandom,
                     std::span<const std::uint8_t> serverRandom, std::size_t macBits,
                     std::size_t keyBits, std::size_t ivBits, bool isExport, Ssl3KeyMaterial &out);

} // namespace qv::kdf

#endif
