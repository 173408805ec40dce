// The QVIC_LIB card library over the software card.
#include "cardlib/qvic_lib.h"

#include <algorithm>
#include <cstring>

#include "cardlib/soft/card_call.h"

namespace {

using namespace qv::card;

// Starts each of this library's log lines.
constexpr std::string_view kLibrary = "QVIC_LIB";
// QVIC_LIB key identifiers must be exactly 2 bytes long, both for storing a key and for signing.
constexpr std::size_t kKeyIdSize = 2;
// The public PIN is compared over this many bytes: its text followed by zero bytes.
constexpr std::size_t kPublicPinBufferSize = 9;

// One CallState per process, shared by every export here.
CallState &state() {
    static CallState s;
    return s;
}

// The card status values 0 to 6 are cast straight to QVIC_STATUS.
QVIC_STATUS status16(int status) { return static_cast<QVIC_STATUS>(status); }

// Wraps runCall with a log line that holds only the library and the operation.
template <class Body> QVIC_STATUS call(Op op, Access access, Body &&body) noexcept {
    return status16(runCall(state(), LogLine(kLibrary, op), op, access, std::forward<Body>(body)));
}

// Shared by all data and counter writes: exclusive access, the length in the log line, and maxSize
// handed to writeFromHost.
QVIC_STATUS writeItemCall(Op op, std::string_view file, const unsigned char *data, uint32_t length,
                          std::size_t maxSize) noexcept {
    return status16(
        runCall(state(), LogLine(kLibrary, op).number("len", length), op, Access::exclusive,
                [=](CallScope &s) { return writeFromHost(s, file, data, length, maxSize); }));
}

// Shared by all data and counter reads: shared access, capacity for the caller's buffer size, and
// padTo 0 unless a counter asks for padding.
QVIC_STATUS readItemCall(Op op, std::string_view file, std::size_t capacity, unsigned char *buffer,
                         uint32_t *length, std::size_t padTo = 0) noexcept {
    return call(op, Access::shared,
                [=](CallScope &s) { return readToHost(s, file, capacity, buffer, length, padTo); });
}

// The caller's pointer must hold kPinDigestSize bytes; this library takes digests from its
// callers, unlike icstore, which hashes the PIN text itself.
PinDigestView digestOf(const unsigned char *digest) {
    return PinDigestView(digest, kPinDigestSize);
}

} // namespace

extern "C" {

QVIC_STATUS QVIC_Initialize(void) { return call(Op::Initialize, Access::create, initializeCard); }

QVIC_STATUS QVIC_Finalize(void) { return call(Op::Finalize, Access::none, finalizeCalls); }

QVIC_STATUS QVIC_ChkPubPIN(const unsigned char *pin) {
    return call(Op::ChkPubPIN, Access::none, [pin](CallScope &) {
        if (pin == nullptr) return int{kBadArgument};
        char expected[kPublicPinBufferSize] = {};
        // kPublicPin is copied into a zeroed buffer, so pin must hold the PIN followed by zero
        // bytes, 9 bytes in all.
        std::copy(kPublicPin.begin(), kPublicPin.end(), expected);
        return std::memcmp(pin, expected, sizeof expected) == 0 ? int{kOk} : int{kWrongPin};
    });
}

QVIC_STATUS QVIC_ChkUsrPIN(const unsigned char *pinDigest) {
    return call(Op::ChkUsrPIN, Access::shared, [pinDigest](CallScope &s) {
        if (pinDigest == nullptr) return int{kBadArgument};
        // The comparison is against the card's stored digest, not against kPublicPin.
        return int{checkPin(s.dir(), digestOf(pinDigest))};
    });
}

QVIC_STATUS QVIC_CreateUsrPIN(const unsigned char *pinDigest) {
    return call(Op::CreateUsrPIN, Access::exclusive, [pinDigest](CallScope &s) {
        if (pinDigest == nullptr) return int{kBadArgument};
        // The new digest replaces any stored one without a check of the old PIN.
        return int{setPin(s.dir(), digestOf(pinDigest))};
    });
}

QVIC_STATUS QVIC_ChgUsrPIN(const unsigned char *oldPinDigest, const unsigned char *newPinDigest) {
    return call(Op::ChgUsrPIN, Access::exclusive, [=](CallScope &s) {
        if (oldPinDigest == nullptr || newPinDigest == nullptr) return int{kBadArgument};
        // A wrong old digest returns kWrongPin and leaves the stored digest as it was.
        const Status status = checkPin(s.dir(), digestOf(oldPinDigest));
        return int{status == kOk ? setPin(s.dir(), digestOf(newPinDigest)) : status};
    });
}

QVIC_STATUS QVIC_Clear(void) {
    // Every key but the signing key goes, keys stored by WriteRSASignPriKey included.
    return call(Op::Clear, Access::exclusive, [](CallScope &s) { return int{clearCard(s.dir())}; });
}

QVIC_STATUS QVIC_GetICExists(unsigned char *present) {
    return call(Op::GetICExists, Access::shared, [present](CallScope &s) {
        if (present == nullptr) return int{kBadArgument};
        bool flag = false;
        const Status status = readPresent(s.dir(), flag);
        // *present is written only when the flag file parsed.
        if (status == kOk) *present = flag ? 1 : 0;
        return int{status};
    });
}

QVIC_STATUS QVIC_ReadPubData(unsigned char *buffer, uint32_t *length) {
    // Reads use QVIC_PUBLIC_AREA_BUFFER_SIZE as capacity, while writes are capped at kPublicMax.
    return readItemCall(Op::ReadPubData, kPublicFile, QVIC_PUBLIC_AREA_BUFFER_SIZE, buffer, length);
}

QVIC_STATUS QVIC_WritePubData(const unsigned char *data, uint32_t length) {
    return writeItemCall(Op::WritePubData, kPublicFile, data, length, kPublicMax);
}

QVIC_STATUS QVIC_ReadPriData(unsigned char *buffer, uint32_t *length) {
    return readItemCall(Op::ReadPriData, kPrivateFile, QVIC_PRIVATE_AREA_BUFFER_SIZE, buffer,
                        length);
}

QVIC_STATUS QVIC_WritePriData(const unsigned char *data, uint32_t length) {
    // Writes are capped at kPrivateReadMax, while reads use QVIC_PRIVATE_AREA_BUFFER_SIZE as
    // capacity.
    return writeItemCall(Op::WritePriData, kPrivateFile, data, length, kPrivateReadMax);
}

QVIC_STATUS QVIC_ReadKeyId(unsigned char *value, uint32_t *length) {
    // Both counters are read with capacity and padTo set to kCounterMax, and are written with at
    // most kCounterMax bytes.
    return readItemCall(Op::ReadKeyId, kKeyIdFile, kCounterMax, value, length, kCounterMax);
}

QVIC_STATUS QVIC_WriteKeyId(const unsigned char *value, uint32_t length) {
    return writeItemCall(Op::WriteKeyId, kKeyIdFile, value, length, kCounterMax);
}

QVIC_STATUS QVIC_ReadSerialData(unsigned char *value, uint32_t *length) {
    return readItemCall(Op::ReadSerialData, kSerialFile, kCounterMax, value, length, kCounterMax);
}

QVIC_STATUS QVIC_WriteSerialData(const unsigned char *value, uint32_t length) {
    return writeItemCall(Op::WriteSerialData, kSerialFile, value, length, kCounterMax);
}

QVIC_STATUS QVIC_WriteRSASignPriKey(
    const unsigned char *modulus, uint16_t modulusLength, const unsigned char *publicExponent,
    uint16_t publicExponentLength, const unsigned char *privateExponent,
    uint16_t privateExponentLength, const unsigned char *prime1, uint16_t prime1Length,
    const unsigned char *prime2, uint16_t prime2Length, const unsigned char *exponent1,
    uint16_t exponent1Length, const unsigned char *exponent2, uint16_t exponent2Length,
    const unsigned char *coefficient, uint16_t coefficientLength, const unsigned char *keyId,
    uint16_t keyIdLength) {
    const KeyName name = hostKeyName(keyId, keyIdLength);
    // A null pointer becomes an empty span whatever its length, so no span is ever formed over a
    // null pointer.
    const auto part = [](const unsigned char *p, uint16_t n) {
        return p == nullptr ? std::span<const std::uint8_t>() : std::span(p, n);
    };
    // KeyComponents takes the parts in this order: modulus, public and private exponents, both
    // primes, both exponents and the coefficient.
    const KeyComponents components{part(modulus, modulusLength),
                                   part(publicExponent, publicExponentLength),
                                   part(privateExponent, privateExponentLength),
                                   part(prime1, prime1Length),
                                   part(prime2, prime2Length),
                                   part(exponent1, exponent1Length),
                                   part(exponent2, exponent2Length),
                                   part(coefficient, coefficientLength)};
    return status16(runCall(
        state(), LogLine(kLibrary, Op::WriteRSASignPriKey).number("mod", modulusLength).key(name),
        Op::WriteRSASignPriKey, Access::exclusive, [&](CallScope &s) {
            // Only 2-byte identifiers are stored; any other length is an argument error.
            if (name.size() != kKeyIdSize) return int{kBadArgument};
            const RsaPtr key = keyFromComponents(components);
            // Parts that keyFromComponents cannot turn into a key are an argument error, not a
            // card failure.
            if (!key) return int{kBadArgument};
            return storeKey(s.dir(), name, *key) ? int{kOk} : int{kFailed};
        }));
}

QVIC_STATUS QVIC_SignDataRaw(const unsigned char *input, uint32_t inputLength,
                             unsigned char *output, uint32_t *outputLength, int,
                             const unsigned char *keyId, uint32_t keyIdLength) {
    const KeyName name = hostKeyName(keyId, keyIdLength);
    return status16(
        runCall(state(), LogLine(kLibrary, Op::SignDataRaw).number("in", inputLength).key(name),
                Op::SignDataRaw, Access::shared, [=](CallScope &s) {
                    // A name of the wrong length is kUnknownKey here, while WriteRSASignPriKey
                    // reports kBadArgument for it; unlike icstore, the signing key's name is not
                    // accepted.
                    if (name.size() != kKeyIdSize) return int{kUnknownKey};
                    return transformForHost(s, name, input, inputLength, output, outputLength);
                }));
}

} // extern "C"
