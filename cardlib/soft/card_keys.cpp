/*
 * Maps key names to key file names and back, and handles RSA private keys through OpenSSL:
 * encoding, decoding, parsing, generation, storage and self-signed certificates. Keys that are
 * decoded, parsed, built from components or encoded must pass usable(), so they carry every CRT
 * parameter and a modulus of 64 to 512 bytes. KeyCache keeps one parsed key per file name and
 * checks it against the file's current stamp before each transform. On its failure paths, code
 * that calls OpenSSL clears the error queue so later calls do not inherit stale errors.
 */
#include "cardlib/soft/card_keys.h"

#include <dirent.h>

#include <algorithm>
#include <cstring>

#include "cardlib/soft/card_layout.h"

namespace qv::card {

namespace {

constexpr char kHexDigits[] = "0123456789abcdef";

int hexValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    // Only lowercase hex is accepted, so file names with uppercase digits are not taken as key
    // files.
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    return -1;
}

std::string toHex(KeyName bytes) {
    std::string s;
    s.reserve(bytes.size() * 2);
    for (std::uint8_t b : bytes) {
        // Each byte becomes two lowercase digits, high nibble first: 0x4f gives "4f".
        s.push_back(kHexDigits[b >> 4]);
        s.push_back(kHexDigits[b & 15]);
    }
    return s;
}

// A key the card can use: CRT components present, modulus within limits.
bool usable(const RSA &key) {
    const BIGNUM *n = nullptr, *e = nullptr, *d = nullptr;
    const BIGNUM *p = nullptr, *q = nullptr, *dp = nullptr, *dq = nullptr, *qinv = nullptr;
    RSA_get0_key(&key, &n, &e, &d);
    RSA_get0_factors(&key, &p, &q);
    RSA_get0_crt_params(&key, &dp, &dq, &qinv);
    if (n == nullptr || e == nullptr || d == nullptr || p == nullptr || q == nullptr ||
        dp == nullptr || dq == nullptr || qinv == nullptr)
        return false;
    const int size = RSA_size(&key);
    return size >= kMinModulusBytes && size <= kMaxModulusBytes;
}

BIGNUM *toBignum(std::span<const std::uint8_t> bytes) {
    if (bytes.empty() || bytes.data() == nullptr || bytes.size() > kMaxModulusBytes) return nullptr;
    return BN_bin2bn(bytes.data(), static_cast<int>(bytes.size()), nullptr);
}

} // namespace

std::string keyFileName(KeyName name) {
    return std::string(kKeyPrefix) + toHex(name) + std::string(kKeySuffix);
}

bool keyNameFromFile(std::string_view file, std::vector<std::uint8_t> &name) {
    name.clear();
    if (!file.starts_with(kKeyPrefix) || !file.ends_with(kKeySuffix)) return false;
    const std::string_view hex =
        file.substr(kKeyPrefix.size(), file.size() - kKeyPrefix.size() - kKeySuffix.size());
    // The hex part must be non-empty, of even length and at most 64 characters (32 bytes).
    // Example: "key-4142.der" gives the name {0x41, 0x42}.
    if (hex.empty() || hex.size() % 2 != 0 || hex.size() > 2 * kKeyNameMax) return false;
    for (std::size_t i = 0; i < hex.size(); i += 2) {
        const int hi = hexValue(hex[i]), lo = hexValue(hex[i + 1]);
        if (hi < 0 || lo < 0) return false;
        name.push_back(static_cast<std::uint8_t>(hi << 4 | lo));
    }
    return true;
}

std::size_t formatKeyName(KeyName name, char *out, std::size_t capacity) noexcept {
    // Text form needs every byte in 0x21..0x7e, so a name containing a space or a control byte is
    // shown in hex.
    const bool text = !name.empty() && std::all_of(name.begin(), name.end(), [](std::uint8_t b) {
        return b > 0x20 && b < 0x7f;
    });
    std::size_t n = 0;
    for (std::uint8_t b : name) {
        if (text) {
            // Output stops before a byte that does not fit whole, so hex output never holds half a
            // pair.
            if (n + 1 > capacity) break;
            out[n++] = static_cast<char>(b);
        } else {
            if (n + 2 > capacity) break;
            out[n++] = kHexDigits[b >> 4];
            out[n++] = kHexDigits[b & 15];
        }
    }
    return n;
}

std::string displayKeyName(KeyName name) {
    // Twice the name length fits the hex form; the text form uses only the first size() bytes, and
    // the resize trims the rest.
    std::string shown(2 * name.size(), '\0');
    shown.resize(formatKeyName(name, shown.data(), shown.size()));
    return shown;
}

std::vector<std::vector<std::uint8_t>> listKeys(const CardDir &dir) {
    std::vector<std::vector<std::uint8_t>> names;
    DIR *d = ::opendir(dir.path().c_str());
    if (d == nullptr) return names;
    std::vector<std::uint8_t> name;
    // keyNameFromFile clears name on each call, and entries such as "." or other files are
    // skipped.
    while (const dirent *entry = ::readdir(d))
        if (keyNameFromFile(entry->d_name, name)) names.push_back(name);
    ::closedir(d);
    // Ordered by length, then bytes: GCC 12 at -O3 misreads the vector's own
    // ordering as an unbounded memcmp.
    std::sort(names.begin(), names.end(), [](const auto &a, const auto &b) {
        // Shorter names sort first, and names of equal length compare bytewise; two empty names
        // compare as not less.
        if (a.size() != b.size()) return a.size() < b.size();
        return !a.empty() && std::memcmp(a.data(), b.data(), a.size()) < 0;
    });
    return names;
}

bool encodeKey(const RSA &key, SecureBytes &der) {
    der.clear();
    if (!usable(key)) return false;
    // The first call, with a null output pointer, only measures the length. The second writes into
    // der and advances p.
    const int len = i2d_RSAPrivateKey(&key, nullptr);
    if (len <= 0) return false;
    der.resize(static_cast<std::size_t>(len));
    unsigned char *p = der.data();
    if (i2d_RSAPrivateKey(&key, &p) != len) {
        der.clear();
        return false;
    }
    return true;
}

RsaPtr decodeKey(std::span<const std::uint8_t> der) {
    const unsigned char *p = der.data();
    RsaPtr key(d2i_RSAPrivateKey(nullptr, &p, static_cast<long>(der.size())));
    // p must stop exactly at the end, so trailing bytes after the DER structure cause rejection.
    if (!key || p != der.data() + der.size() || !usable(*key)) {
        ERR_clear_error();
        return nullptr;
    }
    return key;
}

RsaPtr parsePrivateKey(std::span<const std::uint8_t> data) {
    // PEM is tried first; if it fails, d2i_AutoPrivateKey reads the same bytes as DER.
    BioPtr bio(BIO_new_mem_buf(data.data(), static_cast<int>(data.size())));
    if (!bio) return nullptr;
    PkeyPtr pkey(PEM_read_bio_PrivateKey(bio.get(), nullptr, nullptr, nullptr));
    if (!pkey) {
        const unsigned char *p = data.data();
        pkey.reset(d2i_AutoPrivateKey(nullptr, &p, static_cast<long>(data.size())));
    }
    // EVP_PKEY_get1_RSA yields null for a key that is not RSA, so such keys are refused.
    RsaPtr key(pkey ? EVP_PKEY_get1_RSA(pkey.get()) : nullptr);
    ERR_clear_error();
    if (!key || !usable(*key)) return nullptr;
    return key;
}

RsaPtr generateKey(int bits) {
    RsaPtr key(RSA_new());
    BnPtr e(BN_new());
    // The public exponent is RSA_F4 (65537).
    if (!key || !e || BN_set_word(e.get(), RSA_F4) != 1 ||
        RSA_generate_key_ex(key.get(), bits, e.get(), nullptr) != 1) {
        ERR_clear_error();
        return nullptr;
    }
    return key;
}

bool storeKey(const CardDir &dir, KeyName name, const RSA &key) {
    SecureBytes der;
    // The name must be 1 to kKeyNameMax bytes, and the key must encode before any file is written.
    return !name.empty() && name.size() <= kKeyNameMax && encodeKey(key, der) &&
           dir.write(keyFileName(name), der);
}

RsaPtr keyFromComponents(const KeyComponents &c) {
    BnPtr n(toBignum(c.n)), e(toBignum(c.e)), d(toBignum(c.d)), p(toBignum(c.p)), q(toBignum(c.q)),
        dp(toBignum(c.dp)), dq(toBignum(c.dq)), qinv(toBignum(c.qinv));
    RsaPtr key(RSA_new());
    // toBignum gives null for an empty component or one longer than 512 bytes, so such input fails
    // here.
    if (!key || !n || !e || !d || !p || !q || !dp || !dq || !qinv) return nullptr;
    // RSA_set0_* take ownership only on success.
    if (RSA_set0_key(key.get(), n.get(), e.get(), d.get()) != 1) return nullptr;
    (void)n.release(), (void)e.release(), (void)d.release();
    // Each release follows a successful set0, so every BIGNUM has exactly one owner at every
    // return.
    if (RSA_set0_factors(key.get(), p.get(), q.get()) != 1) return nullptr;
    (void)p.release(), (void)q.release();
    if (RSA_set0_crt_params(key.get(), dp.get(), dq.get(), qinv.get()) != 1) return nullptr;
    (void)dp.release(), (void)dq.release(), (void)qinv.release();
    // A key whose parts do not belong together would sign wrongly.
    if (!usable(*key) || RSA_check_key(key.get()) != 1) {
        // RSA_check_key verifies that n, e, d, p, q and the CRT values agree with each other.
        ERR_clear_error();
        return nullptr;
    }
    return key;
}

bool selfSignedCertificate(const RSA &key, std::string_view commonName, SecureBytes &der) {
    der.clear();
    PkeyPtr pkey(EVP_PKEY_new());
    X509Ptr cert(X509_new());
    if (!pkey || !cert || EVP_PKEY_set1_RSA(pkey.get(), const_cast<RSA *>(&key)) != 1) return false;
    unsigned char serial[8];
    if (RAND_bytes(serial, sizeof serial) != 1) return false;
    // Clearing the top bit keeps the 64-bit serial positive once it is encoded as an ASN.1
    // INTEGER.
    serial[0] &= 0x7f;
    BnPtr serialBn(BN_bin2bn(serial, sizeof serial, nullptr));
    X509_NAME *name = X509_get_subject_name(cert.get());
    const std::string cn(commonName);
    // Version value 2 means X.509 v3, which the extensions below need. Validity starts now and
    // runs 10 × 365 days.
    bool ok = serialBn && X509_set_version(cert.get(), 2) == 1 &&
              BN_to_ASN1_INTEGER(serialBn.get(), X509_get_serialNumber(cert.get())) != nullptr &&
              X509_gmtime_adj(X509_getm_notBefore(cert.get()), 0) != nullptr &&
              X509_gmtime_adj(X509_getm_notAfter(cert.get()), 10L * 365 * 24 * 3600) != nullptr &&
              X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_UTF8,
                                         reinterpret_cast<const unsigned char *>(cn.c_str()), -1,
                                         -1, 0) == 1 &&
              X509_set_issuer_name(cert.get(), name) == 1 &&
              X509_set_pubkey(cert.get(), pkey.get()) == 1;
    for (const auto &[nid, value] :
         {std::pair{NID_basic_constraints, "critical,CA:FALSE"},
          std::pair{NID_key_usage,
                    "critical,digitalSignature,nonRepudiation,keyEncipherment,dataEncipherment"}}) {
        // An extension is added only while every earlier step has succeeded.
        if (!ok) break;
        X509_EXTENSION *ext = X509V3_EXT_conf_nid(nullptr, nullptr, nid, value);
        ok = ext != nullptr && X509_add_ext(cert.get(), ext, -1) == 1;
        // X509_add_ext stores its own copy, so ext is freed here whether or not adding it
        // succeeded.
        X509_EXTENSION_free(ext);
    }
    ok = ok && X509_sign(cert.get(), pkey.get(), EVP_sha256()) > 0;
    // As in encodeKey, the first i2d call measures the encoding and the second one writes it.
    const int len = ok ? i2d_X509(cert.get(), nullptr) : 0;
    if (len > 0) {
        der.resize(static_cast<std::size_t>(len));
        unsigned char *p = der.data();
        ok = i2d_X509(cert.get(), &p) == len;
    }
    ERR_clear_error();
    // Any failed step, or a zero length, leaves der empty, so the return value alone tells whether
    // it succeeded.
    if (!ok || len <= 0) der.clear();
    return !der.empty();
}

X509Ptr parseCertificate(std::span<const std::uint8_t> data) {
    BioPtr bio(BIO_new_mem_buf(data.data(), static_cast<int>(data.size())));
    // PEM is tried first, then DER; a failed BIO also falls through to the DER attempt.
    X509Ptr cert(bio ? PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr) : nullptr);
    if (!cert) {
        const unsigned char *p = data.data();
        cert.reset(d2i_X509(nullptr, &p, static_cast<long>(data.size())));
    }
    ERR_clear_error();
    return cert;
}

SignResult KeyCache::transform(const CardDir &dir, KeyName name,
                               std::span<const std::uint8_t> input, std::uint8_t *output,
                               std::uint32_t &outputLength) {
    // A name outside 1..kKeyNameMax bytes cannot have a key file, so it is reported as unknown.
    if (name.empty() || name.size() > kKeyNameMax) return SignResult::unknownKey;
    const std::string file = keyFileName(name);
    auto it = std::find_if(entries_.begin(), entries_.end(),
                           [&](const Entry &e) { return e.file == file; });
    FileStamp now;
    // A key file that is gone also drops its cached entry, so a later key under the same name is
    // parsed fresh.
    if (!dir.stamp(file, now)) {
        if (it != entries_.end()) entries_.erase(it);
        return SignResult::unknownKey;
    }
    // The key is parsed again when there is no entry or the file's stamp differs from the stamp it
    // was parsed under.
    if (it == entries_.end() || !(it->stamp == now)) {
        SecureBytes der;
        const ReadResult r = dir.read(file, der, kKeyFileMax);
        if (r == ReadResult::missing) return SignResult::unknownKey;
        RsaPtr key = r == ReadResult::ok ? decodeKey(der) : nullptr;
        // The old entry is erased before the new one is added, so each file has at most one entry,
        // and a damaged file leaves none.
        if (it != entries_.end()) entries_.erase(it);
        if (!key) return SignResult::damaged;
        // The stamp taken before the read: a change racing the read is seen
        // next time as a differing stamp.
        entries_.push_back(Entry{file, now, std::move(key)});
        // erase and push_back invalidate the old iterator, so it is pointed again at the entry
        // just added.
        it = entries_.end() - 1;
    }
    RSA *key = it->key.get();
    const int size = RSA_size(key);
    // The input must be exactly one modulus long: for a 2048-bit key, 256 bytes.
    if (input.size() != static_cast<std::size_t>(size) || input.data() == nullptr)
        return SignResult::badInput;
    WipedArray<kMaxModulusBytes> result;
    // RSA_NO_PADDING applies the bare private-key operation, so the caller supplies an already
    // padded block.
    const int n = RSA_private_encrypt(size, input.data(), result.data(), key, RSA_NO_PADDING);
    if (n != size) {
        ERR_clear_error();
        return SignResult::badInput;
    }
    // The output must have room for the full modulus length, which is the count copied here.
    std::memcpy(output, result.data(), static_cast<std::size_t>(n));
    outputLength = static_cast<std::uint32_t>(n);
    return SignResult::ok;
}

} // namespace qv::card
