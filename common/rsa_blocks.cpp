/*
 * Converts RSA keys between fixed-size blocks of big-endian numbers and OpenSSL RSA objects.
 * Numbers enter fields right-aligned with leading zeros dropped, and leave them through BIGNUMs
 * held by Bn, which clear-frees them until an RSA_set0 call takes them over. Each conversion
 * builds its output in a local block, wiping private ones when they leave scope, and copies it to
 * the caller only after every field has succeeded.
 */
#include "common/rsa_blocks.h"

#include <cstring>

#include "common/secure.h"

namespace qv {

namespace {

// BN_clear_free zeroes the number before freeing it, as it may be a private key part.
struct BnDeleter {
    void operator()(BIGNUM *bn) const noexcept { BN_clear_free(bn); }
};
using Bn = std::unique_ptr<BIGNUM, BnDeleter>;

// Copies the value without its leading zeros right-aligned into a
// zero-filled field. Returns false when it is longer than the field.
bool putField(std::span<const std::uint8_t> value, std::span<std::uint8_t> field) noexcept {
    // Example: 00 01 00 01 into a 128-byte field keeps three bytes, writes 125 zeros, then 01 00
    // 01; an all-zero value leaves the field all zero.
    value = stripLeadingZeros(value);
    if (value.size() > field.size()) return false;
    const std::size_t pad = field.size() - value.size();
    std::memset(field.data(), 0, pad);
    if (!value.empty()) std::memcpy(field.data() + pad, value.data(), value.size());
    return true;
}

// A library number from a field, leading zeros dropped. Null on failure.
Bn fieldToBn(std::span<const std::uint8_t> field) noexcept {
    const auto value = stripLeadingZeros(field);
    return Bn(BN_bin2bn(value.data(), static_cast<int>(value.size()), nullptr));
}

// A private block on the stack, wiped when it goes.
struct WipedPrivateBlock : RsaPrivateKeyBlock {
    // Copying is deleted so each block is wiped once, by its own destructor, over the bytes of the
    // base object.
    WipedPrivateBlock() = default;
    WipedPrivateBlock(const WipedPrivateBlock &) = delete;
    WipedPrivateBlock &operator=(const WipedPrivateBlock &) = delete;
    ~WipedPrivateBlock() {
        wipe(static_cast<RsaPrivateKeyBlock *>(this), sizeof(RsaPrivateKeyBlock));
    }
};

bool isZero(std::span<const std::uint8_t> field) noexcept {
    return stripLeadingZeros(field).empty();
}

// Writes a library number right-aligned into its field (a missing number
// leaves the field zero). Returns false when it does not fit.
bool bnToField(const BIGNUM *bn, std::span<std::uint8_t> field) noexcept {
    if (bn == nullptr) {
        std::memset(field.data(), 0, field.size());
        return true;
    }
    // BN_bn2binpad returns -1 when the number needs more bytes than the field, so only an exact
    // fill counts as success.
    return BN_bn2binpad(bn, field.data(), static_cast<int>(field.size())) ==
           static_cast<int>(field.size());
}

// Builds a key from n and e (d optional), handing the numbers to it.
RsaKey keyFrom(Bn n, Bn e, Bn d) noexcept {
    RsaKey rsa(RSA_new());
    // RSA_set0_key takes the numbers only when it succeeds, so they are released afterwards; on
    // failure the Bn holders still free them. d may be null for a public key.
    if (!rsa || RSA_set0_key(rsa.get(), n.get(), e.get(), d.get()) != 1) return nullptr;
    n.release();
    e.release();
    d.release();
    return rsa;
}

} // namespace

std::span<const std::uint8_t> stripLeadingZeros(std::span<const std::uint8_t> value) noexcept {
    std::size_t i = 0;
    while (i < value.size() && value[i] == 0)
        ++i;
    return value.subspan(i);
}

bool fillPublicBlock(std::span<const std::uint8_t> modulus,
                     std::span<const std::uint8_t> publicExponent,
                     RsaPublicKeyBlock &block) noexcept {
    const auto n = stripLeadingZeros(modulus);
    RsaPublicKeyBlock out;
    if (n.empty() || !putField(n, out.modulus) || !putField(publicExponent, out.publicExponent))
        return false;
    // bits counts whole bytes: a 128-byte modulus whose top byte is 01 still gives 1024.
    out.bits = static_cast<std::uint32_t>(8 * n.size());
    block = out;
    return true;
}

bool fillPrivateBlock(const RsaPrivateComponents &components, RsaPrivateKeyBlock &block) noexcept {
    const auto n = stripLeadingZeros(components[0]);
    if (n.empty()) return false;
    WipedPrivateBlock out;
    // Same order as RsaPrivateComponents, so component i lands in fields[i]; the last five fields
    // are 64 bytes, so longer values are refused.
    const std::span<std::uint8_t> fields[8] = {
        out.modulus, out.publicExponent, out.privateExponent, out.prime1,
        out.prime2,  out.exponent1,      out.exponent2,       out.coefficient};
    for (std::size_t i = 0; i < components.size(); ++i)
        if (!putField(components[i], fields[i])) return false;
    out.flags = 0;
    out.bits = static_cast<std::uint32_t>(8 * n.size());
    // out is wiped on every return path, after this copy when it succeeds.
    block = out;
    return true;
}

RsaKey rsaFromPublicBlock(const RsaPublicKeyBlock &block) {
    if (isZero(block.modulus) || isZero(block.publicExponent)) return nullptr;
    Bn n = fieldToBn(block.modulus), e = fieldToBn(block.publicExponent);
    if (!n || !e) return nullptr;
    return keyFrom(std::move(n), std::move(e), nullptr);
}

RsaKey rsaFromPrivateBlock(const RsaPrivateKeyBlock &block) {
    if (isZero(block.modulus) || isZero(block.publicExponent) || isZero(block.privateExponent))
        return nullptr;
    // The CRT numbers come all together or not at all: without them the
    // key still works, from n and d alone; a partial set is refused.
    const std::span<const std::uint8_t> crt[5] = {block.prime1, block.prime2, block.exponent1,
                                                  block.exponent2, block.coefficient};
    std::size_t present = 0;
    for (const auto &field : crt)
        present += isZero(field) ? 0 : 1;
    // Example: both primes and both exponents set but the coefficient all zero gives 4, which is
    // refused.
    if (present != 0 && present != 5) return nullptr;

    Bn n = fieldToBn(block.modulus), e = fieldToBn(block.publicExponent),
       d = fieldToBn(block.privateExponent);
    if (!n || !e || !d) return nullptr;
    RsaKey rsa = keyFrom(std::move(n), std::move(e), std::move(d));
    // From here rsa owns n, e and d, so an early return frees them with the key.
    if (!rsa || present == 0) return rsa;

    Bn p = fieldToBn(block.prime1), q = fieldToBn(block.prime2);
    // RSA_set0_factors and RSA_set0_crt_params also take ownership only on success, hence the
    // releases after each.
    if (!p || !q || RSA_set0_factors(rsa.get(), p.get(), q.get()) != 1) return nullptr;
    p.release();
    q.release();
    Bn dmp1 = fieldToBn(block.exponent1), dmq1 = fieldToBn(block.exponent2),
       iqmp = fieldToBn(block.coefficient);
    if (!dmp1 || !dmq1 || !iqmp ||
        RSA_set0_crt_params(rsa.get(), dmp1.get(), dmq1.get(), iqmp.get()) != 1)
        return nullptr;
    dmp1.release();
    dmq1.release();
    iqmp.release();
    return rsa;
}

bool blocksFromRsa(const RSA *rsa, RsaPublicKeyBlock &pub, RsaPrivateKeyBlock &priv) noexcept {
    if (rsa == nullptr) return false;
    const BIGNUM *n = nullptr, *e = nullptr, *d = nullptr;
    const BIGNUM *p = nullptr, *q = nullptr, *dmp1 = nullptr, *dmq1 = nullptr, *iqmp = nullptr;
    // The get0 calls borrow the key's numbers, which are not freed here; absent primes or CRT
    // values stay null and become zero fields.
    RSA_get0_key(rsa, &n, &e, &d);
    RSA_get0_factors(rsa, &p, &q);
    RSA_get0_crt_params(rsa, &dmp1, &dmq1, &iqmp);
    if (n == nullptr || e == nullptr || d == nullptr || BN_is_zero(n)) return false;
    const int modulusBytes = BN_num_bytes(n);
    // Only the modulus size is checked up front; every other number's fit, including the 64-byte
    // prime and CRT fields, is checked by bnToField.
    if (modulusBytes > static_cast<int>(RSA_MAX_MODULUS_BYTES)) return false;
    const auto bits = static_cast<std::uint32_t>(8 * modulusBytes);

    WipedPrivateBlock outPriv;
    RsaPublicKeyBlock outPub;
    const struct {
        const BIGNUM *bn;
        std::span<std::uint8_t> field;
    } fields[] = {
        {n, outPub.modulus},         {e, outPub.publicExponent},   {n, outPriv.modulus},
        {e, outPriv.publicExponent}, {d, outPriv.privateExponent}, {p, outPriv.prime1},
        {q, outPriv.prime2},         {dmp1, outPriv.exponent1},    {dmq1, outPriv.exponent2},
        {iqmp, outPriv.coefficient},
    };
    for (const auto &f : fields)
        if (!bnToField(f.bn, f.field)) return false;
    outPub.bits = bits;
    outPriv.flags = 0;
    outPriv.bits = bits;
    pub = outPub;
    priv = outPriv;
    return true;
}

} // namespace qv
