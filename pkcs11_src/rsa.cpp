/*
 * Turns a key object's attributes into an RSA operation context and performs one RSA block per
 * call. newRsaContext reads CKA_CLASS to choose the public or private block, fills that block from
 * the key's attributes and builds the library key from it. rsaEncrypt and rsaDecrypt run that key
 * in software. rsaDecryptPart instead sends private-key parts to the card under the key's
 * CKA_CARD_KEY_ID and strips PKCS#1 padding itself. Each step returns a StepResult whose endSlot
 * tells the caller whether the operation slot closes or stays active for more parts.
 */
#include "pkcs11_src/rsa.h"

#include <cstring>
#include <iterator>
#include <tuple>

#include "cardlib/icstore.h"
#include "common/pkcs1.h"
#include "common/secure.h"

namespace qv {

namespace {

// The modulus length of the card's keys; its type-2 blocks are this long.
constexpr std::size_t CARD_MODULUS_BYTES = 128;

// The order in which the private block takes its components.
constexpr CK_ATTRIBUTE_TYPE PRIVATE_COMPONENTS[] = {
    CKA_MODULUS, CKA_PUBLIC_EXPONENT, CKA_PRIVATE_EXPONENT, CKA_PRIME_1,
    CKA_PRIME_2, CKA_EXPONENT_1,      CKA_EXPONENT_2,       CKA_COEFFICIENT,
};
// privateBlockFromObject fills parts[i] from PRIVATE_COMPONENTS[i], so the table must have exactly
// one type per component slot.
static_assert(std::size(PRIVATE_COMPONENTS) == std::tuple_size_v<RsaPrivateComponents>);

// value becomes a view of the attribute's own bytes, not a copy, so it is only good while the
// record's attribute list stays unchanged.
bool attributeBytes(const ObjectRecord &key, CK_ATTRIBUTE_TYPE type,
                    std::span<const std::uint8_t> &value) {
    const AttributeNode *node = findAttribute(&key, type);
    if (node == nullptr) return false;
    value = std::span<const std::uint8_t>(node->value.data(), node->value.size());
    return true;
}

int padding(CK_MECHANISM_TYPE mechanism) noexcept {
    return mechanism == CKM_RSA_X_509 ? RSA_NO_PADDING : RSA_PKCS1_PADDING;
}

bool isPrivate(const RsaOpContext &ctx) noexcept { return ctx.keyClass == CKO_PRIVATE_KEY; }

// Copies a result the protocol has let through to the host.
StepResult deliver(std::span<const std::uint8_t> result, CK_BYTE_PTR out, CK_ULONG_PTR outLen,
                   bool keep) {
    // When lengthOnly settles the call itself, nothing is copied and its result is returned as is.
    StepResult r;
    if (lengthOnly(out, outLen, result.size(), r)) return r;
    // An empty result copies nothing, so out is never touched in that case.
    if (!result.empty()) std::memcpy(out, result.data(), result.size());
    *outLen = result.size();
    // keep is true for the by-parts calls, which must leave the operation active.
    r.endSlot = !keep;
    return r;
}

// A failure also ends the operation, unlike the by-parts refusal in rsaEncrypt, which keeps it.
constexpr StepResult fail(CK_RV rv) noexcept { return StepResult{rv, true}; }

} // namespace

// Bits of whichever block holds the key, divided by 8: a 1024-bit modulus gives k = 128.
std::size_t RsaOpContext::modulusBytes() const noexcept {
    return (isPrivate(*this) ? privateBlock.bits : publicBlock.bits) / 8;
}

CK_RV publicBlockFromObject(const ObjectRecord &key, RsaPublicKeyBlock &block) {
    std::span<const std::uint8_t> n, e;
    if (!attributeBytes(key, CKA_MODULUS, n) || !attributeBytes(key, CKA_PUBLIC_EXPONENT, e)) {
        return CKR_GENERAL_ERROR;
    }
    return fillPublicBlock(n, e, block) ? CKR_OK : CKR_GENERAL_ERROR;
}

CK_RV privateBlockFromObject(const ObjectRecord &key, RsaPrivateKeyBlock &block) {
    RsaPrivateComponents parts;
    for (std::size_t i = 0; i < parts.size(); ++i) {
        if (!attributeBytes(key, PRIVATE_COMPONENTS[i], parts[i])) return CKR_GENERAL_ERROR;
    }
    return fillPrivateBlock(parts, block) ? CKR_OK : CKR_GENERAL_ERROR;
}

// A value shorter than 4 bytes counts as absent; only the first 4 bytes of a longer value are
// used.
bool cardKeyIdFromObject(const ObjectRecord &key, std::array<std::uint8_t, CARD_KEY_ID_SIZE> &id) {
    const AttributeNode *node = findAttribute(&key, CKA_CARD_KEY_ID);
    if (node == nullptr || node->value.size() < id.size()) return false;
    std::memcpy(id.data(), node->value.data(), id.size());
    return true;
}

// The class is read from the first sizeof(CK_OBJECT_CLASS) bytes of the value in native byte
// order; longer values are accepted. context is written only on success.
CK_RV newRsaContext(const ObjectRecord &key, std::unique_ptr<RsaOpContext> &context) {
    const AttributeNode *cls = findAttribute(&key, CKA_CLASS);
    if (cls == nullptr || cls->value.size() < sizeof(CK_OBJECT_CLASS)) return CKR_GENERAL_ERROR;
    CK_OBJECT_CLASS keyClass = 0;
    std::memcpy(&keyClass, cls->value.data(), sizeof keyClass);
    if (keyClass != CKO_PUBLIC_KEY && keyClass != CKO_PRIVATE_KEY) return CKR_GENERAL_ERROR;

    auto ctx = std::make_unique<RsaOpContext>();
    ctx->keyClass = keyClass;
    CK_RV rv = CKR_OK;
    if (keyClass == CKO_PUBLIC_KEY) {
        rv = publicBlockFromObject(key, ctx->publicBlock);
        if (rv == CKR_OK) ctx->key = rsaFromPublicBlock(ctx->publicBlock);
    } else {
        rv = privateBlockFromObject(key, ctx->privateBlock);
        if (rv == CKR_OK) ctx->key = rsaFromPrivateBlock(ctx->privateBlock);
        // The card key identifier is looked up even when the block or library key failed, but it
        // only matters once the context is returned.
        ctx->hasCardKeyId = cardKeyIdFromObject(key, ctx->cardKeyId);
    }
    if (rv != CKR_OK) return rv;
    // A block that fills correctly but does not yield a library key still fails here.
    if (!ctx->key) return CKR_GENERAL_ERROR;
    context = std::move(ctx);
    return CKR_OK;
}

StepResult rsaEncrypt(RsaOpContext &ctx, CK_MECHANISM_TYPE mechanism, bool update,
                      std::span<const std::uint8_t> in, CK_BYTE_PTR out, CK_ULONG_PTR outLen) {
    const std::size_t k = ctx.modulusBytes();
    StepResult r;
    // A length query is answered with k before the input length is checked.
    if (lengthOnly(out, outLen, k, r)) return r;
    // With k = 128, a 129-byte input is refused.
    if (in.size() > k) {
        // Raw RSA by parts refuses an over-long part and goes on; everything
        // else fails as the library would.
        if (update && mechanism == CKM_RSA_X_509) return StepResult{CKR_DATA_LEN_RANGE, false};
        return fail(CKR_GENERAL_ERROR);
    }
    const int flen = static_cast<int>(in.size());
    const int done =
        isPrivate(ctx)
            ? RSA_private_encrypt(flen, in.data(), out, ctx.key.get(), padding(mechanism))
            : RSA_public_encrypt(flen, in.data(), out, ctx.key.get(), padding(mechanism));
    if (done <= 0) return fail(CKR_GENERAL_ERROR);
    *outLen = static_cast<CK_ULONG>(done);
    // A single-part call ends the operation; a by-parts call keeps it open.
    r.endSlot = !update;
    return r;
}

StepResult rsaDecrypt(RsaOpContext &ctx, CK_MECHANISM_TYPE mechanism, bool update,
                      std::span<const std::uint8_t> in, CK_BYTE_PTR out, CK_ULONG_PTR outLen) {
    // plain is wiped on scope exit because it holds decrypted data. The second check keeps a
    // modulus larger than plain from overrunning it.
    WipedArray<RSA_MAX_MODULUS_BYTES> plain;
    // Longer input exceeds the modulus; the library would refuse it too.
    if (in.size() > ctx.modulusBytes() || ctx.modulusBytes() > plain.size()) {
        return fail(CKR_GENERAL_ERROR);
    }
    const int flen = static_cast<int>(in.size());
    const int done =
        isPrivate(ctx)
            ? RSA_private_decrypt(flen, in.data(), plain.data(), ctx.key.get(), padding(mechanism))
            : RSA_public_decrypt(flen, in.data(), plain.data(), ctx.key.get(), padding(mechanism));
    if (done <= 0) return fail(CKR_GENERAL_ERROR);
    // The operation stays active only when update is set.
    return deliver(std::span<const std::uint8_t>(plain.data(), static_cast<std::size_t>(done)), out,
                   outLen, update);
}

CK_RV cardPrivateTransform(std::span<const std::uint8_t> in, std::span<const std::uint8_t> keyName,
                           std::span<std::uint8_t> out, std::size_t &produced) {
    // The two constant 3s select the card's raw private-key operation.
    constexpr int CARD_KEY_NUMBER = 3;
    // Input longer than out is refused before the card is called, because the card writes up to
    // the input's length.
    if (in.size() > out.size()) return CKR_GENERAL_ERROR;
    std::uint32_t length = 0;
    if (QVIC_SignDataRaw(CARD_KEY_NUMBER, in.data(), static_cast<std::uint32_t>(in.size()),
                         out.data(), &length, CARD_KEY_NUMBER, keyName.data(),
                         static_cast<std::uint32_t>(keyName.size())) != 0)
        return CKR_HOST_MEMORY;
    // A reported length beyond out is treated as an error, not trusted.
    if (length > out.size()) return CKR_GENERAL_ERROR;
    produced = length;
    return CKR_OK;
}

StepResult rsaDecryptPart(RsaOpContext &ctx, CK_MECHANISM_TYPE mechanism,
                          std::span<const std::uint8_t> in, CK_BYTE_PTR out, CK_ULONG_PTR outLen) {
    // Public-key parts are decrypted in software, as in rsaDecrypt with update set.
    if (!isPrivate(ctx)) return rsaDecrypt(ctx, mechanism, true, in, out, outLen);
    if (!ctx.hasCardKeyId) return fail(CKR_GENERAL_ERROR);

    // The card writes no more than it is given, so a buffer as long as the
    // input takes its answer; longer input cannot be a block of its keys.
    WipedArray<RSA_MAX_MODULUS_BYTES> block;
    if (in.size() > block.size()) return fail(CKR_GENERAL_ERROR);
    std::size_t produced = 0;
    if (CK_RV rv = cardPrivateTransform(in, ctx.cardKeyId, {block.data(), block.size()}, produced);
        rv != CKR_OK)
        return fail(rv);
    std::span<const std::uint8_t> result(block.data(), produced);
    // For CKM_RSA_PKCS the card's raw block is checked as a 128-byte type-2 block and cut down to
    // its payload. For CKM_RSA_X_509 the raw block is returned unchanged.
    if (mechanism == CKM_RSA_PKCS) {
        std::size_t offset = 0, length = 0;
        if (!parsePkcs1Block(result, CARD_MODULUS_BYTES, offset, length)) {
            return fail(CKR_GENERAL_ERROR);
        }
        result = result.subspan(offset, length);
    }
    // keep is true, so every successful part leaves the decryption active.
    return deliver(result, out, outLen, true);
}

} // namespace qv
