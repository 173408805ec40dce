// What the card directory holds: one file per item, and the limits the card
// enforces on them.
#ifndef QV_CARDLIB_SOFT_CARD_LAYOUT_H
#define QV_CARDLIB_SOFT_CARD_LAYOUT_H

#include <cstddef>
#include <string_view>

namespace qv::card {

// Written last when a card is created: a directory without it holds no card.
inline constexpr std::string_view kMarkerFile = "card";
inline constexpr std::string_view kMarkerText = "qvcard 1\n";
// SHA-1 digest of the user PIN (20 bytes).
inline constexpr std::string_view kPinFile = "pin";
// The user's encryption certificate, DER.
inline constexpr std::string_view kCertFile = "cert.der";
// Public data area, as written.
inline constexpr std::string_view kPublicFile = "public.bin";
// Private data area, as written (the module writes it LZO-compressed).
inline constexpr std::string_view kPrivateFile = "private.bin";
// Counters: the bytes written (at most 4, the value little-endian).
inline constexpr std::string_view kSerialFile = "serial.bin";
inline constexpr std::string_view kKeyIdFile = "keyid.bin";
// "1" or "0": whether a card is in the reader.
inline constexpr std::string_view kPresentFile = "present";
// Armed faults, one "Operation count" line each ("always" for no end).
inline constexpr std::string_view kFaultsFile = "faults";
// One line per card-library call.
inline constexpr std::string_view kLogFile = "log";
inline constexpr std::string_view kLockFile = "lock";
// RSA private keys, DER RSAPrivateKey, one per file named by the key name in hex.
inline constexpr std::string_view kKeyPrefix = "key-";
inline constexpr std::string_view kKeySuffix = ".der";

// The card's signing key and the PIN of a card created without one.
inline constexpr std::string_view kSigningKeyName = "gvbJga";
inline constexpr std::string_view kDefaultPin = "12345678";
inline constexpr std::string_view kPublicPin = "60718293";
inline constexpr std::string_view kDefaultSubject = "QV Card User";

inline constexpr std::size_t kPinDigestSize = 20;
// Longest NUL-terminated PIN accepted.
inline constexpr std::size_t kPinMax = 256;
// Largest public area a reader can take back (icstore writes at most 1023).
inline constexpr std::size_t kPublicMax = 1024;
inline constexpr std::size_t kIcstorePublicMax = 1023;
// Largest private image QVIC_LIB reads back, and the card's capacity.
inline constexpr std::size_t kPrivateReadMax = 10256;
inline constexpr std::size_t kPrivateCapacity = 65536;
// Largest decompressed private area.
inline constexpr std::size_t kPrivatePlainMax = 10240;
inline constexpr std::size_t kCertReadMax = 2048;
inline constexpr std::size_t kCertCapacity = 16384;
inline constexpr std::size_t kCounterMax = 4;
inline constexpr std::size_t kKeyNameMax = 32;
inline constexpr std::size_t kKeyFileMax = 16384;
// RSA moduli the card handles: 512 to 4096 bits.
inline constexpr int kMinModulusBytes = 64;
inline constexpr int kMaxModulusBytes = 512;
inline constexpr int kDefaultKeyBits = 1024;

} // namespace qv::card

#endif
