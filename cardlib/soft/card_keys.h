// RSA keys held by the card: their files, their encodings, generation and
// certificates for them, and the raw private-key transform with keys parsed
// once per process.
#ifndef QV_CARDLIB_SOFT_CARD_KEYS_H
#define QV_CARDLIB_SOFT_CARD_KEYS_H

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "cardlib/soft/card_files.h"
#include "cardlib/soft/card_openssl.h"
#include "common/secure.h"

namespace qv::card {

using KeyName = std::span<const std::uint8_t>;

inline KeyName keyNameOf(std::string_view text) {
    return {reinterpret_cast<const std::uint8_t *>(text.data()), text.size()};
}

// The file holding the key of that name: "key-<name in hex>.der".
std::string keyFileName(KeyName name);
// The key name a directory entry stands for; false when it is no key file.
bool keyNameFromFile(std::string_view file, std::vector<std::uint8_t> &name);
// The name as text when every byte is printable ASCII, else lowercase hex:
// written to out (at most capacity bytes), returning the length written.
std::size_t formatKeyName(KeyName name, char *out, std::size_t capacity) noexcept;
std::string displayKeyName(KeyName name);
// The names of the keys the card holds.
std::vector<std::vector<std::uint8_t>> listKeys(const CardDir &dir);

// DER RSAPrivateKey with every CRT component; false for other keys.
bool encodeKey(const RSA &key, SecureBytes &der);
// Parses a DER RSAPrivateKey the card can use (CRT form, 512 to 4096 bits).
RsaPtr decodeKey(std::span<const std::uint8_t> der);
// Reads a private key from PEM (PKCS#8 or PKCS#1) or DER data.
RsaPtr parsePrivateKey(std::span<const std::uint8_t> data);
RsaPtr generateKey(int bits);
bool storeKey(const CardDir &dir, KeyName name, const RSA &key);

// Big-endian components of an RSA private key.
struct KeyComponents {
    std::span<const std::uint8_t> n, e, d, p, q, dp, dq, qinv;
};
RsaPtr keyFromComponents(const KeyComponents &c);

// A self-signed X.509 certificate (DER) for key, subject CN=commonName.
bool selfSignedCertificate(const RSA &key, std::string_view commonName, SecureBytes &der);
// A certificate read from PEM or DER data.
X509Ptr parseCertificate(std::span<const std::uint8_t> data);

enum class SignResult { ok, unknownKey, badInput, damaged };

// Parsed keys of this process. Every use compares the key file's stamp with
// the one it was parsed from, so a key replaced by another process is seen
// at the next call for the price of one stat.
class KeyCache {
  public:
    // Raw RSA private-key transform of input with the named key. input must
    // be exactly as long as the modulus; output receives that many bytes.
    SignResult transform(const CardDir &dir, KeyName name, std::span<const std::uint8_t> input,
                         std::uint8_t *output, std::uint32_t &outputLength);
    void clear() noexcept { entries_.clear(); }

  private:
    struct Entry {
        std::string file;
        FileStamp stamp;
        RsaPtr key;
    };
    std::vector<Entry> entries_;
};

} // namespace qv::card

#endif
