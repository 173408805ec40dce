// The icstore card library over the software card.
#include "cardlib/icstore.h"

#include <cstring>

#include "cardlib/soft/card_call.h"

namespace {

using namespace qv::card;

// Starts each of this library's log lines.
constexpr std::string_view kLibrary = "icstore";
// knownKeyName accepts any key name of this length.
constexpr std::size_t kKeyIdSize = 4;

// One CallState for the whole process, built on first use and shared by every export here.
CallState &state() {
    static CallState s;
    return s;
}

// Each export goes through runCall with its operation, the lock access it needs and its body; this
// log line holds only the library and the operation.
template <class Body> int call(Op op, Access access, Body &&body) noexcept {
    return runCall(state(), LogLine(kLibrary, op), op, access, std::forward<Body>(body));
}

// The digest of a NUL-terminated PIN; false for a missing or overlong one.
bool pinDigestOf(const unsigned char *pin, PinDigest &digest) {
    if (pin == nullptr) return false;
    // strnlen looks at most kPinMax + 1 bytes for the terminator; a PIN of exactly kPinMax bytes
    // passes, and a longer one is refused.
    const std::size_t length = strnlen(reinterpret_cast<const char *>(pin), kPinMax + 1);
    if (length > kPinMax) return false;
    computePinDigest({pin, length}, digest);
    return true;
}

// The card's signing key by its name, or a key under a 4-byte identifier.
bool knownKeyName(KeyName name) {
    const KeyName signing = keyNameOf(kSigningKeyName);
    // Any 4-byte name passes this check without a lookup of the key on the card.
    return name.size() == kKeyIdSize ||
           std::equal(name.begin(), name.end(), signing.begin(), signing.end());
}

} // namespace

extern "C" {

// The same body as the QVIC_LIB export, run with Access::create.
int QVIC_Initialize(void) { return call(Op::Initialize, Access::create, initializeCard); }

int QVIC_Finalize(void) { return call(Op::Finalize, Access::none, finalizeCalls); }

int QVIC_ChkUsrPIN(int, const unsigned char *pin) {
    return call(Op::ChkUsrPIN, Access::shared, [pin](CallScope &s) {
        PinDigest digest;
        // A null or overlong PIN is an argument error, not a wrong PIN.
        if (!pinDigestOf(pin, digest)) return int{kBadArgument};
        return int{checkPin(s.dir(), digest.bytes)};
    });
}

int QVIC_ChgUsrPIN(int, const unsigned char *oldPin, const unsigned char *newPin) {
    return call(Op::ChgUsrPIN, Access::exclusive, [oldPin, newPin](CallScope &s) {
        PinDigest oldDigest, newDigest;
        // An empty new PIN is refused, while an empty old PIN is allowed.
        if (!pinDigestOf(oldPin, oldDigest) || !pinDigestOf(newPin, newDigest) || newPin[0] == 0)
            return int{kBadArgument};
        // The new PIN is stored only after the old one matches; checkPin's kWrongPin or kFailed is
        // passed back unchanged.
        const Status status = checkPin(s.dir(), oldDigest.bytes);
        return int{status == kOk ? setPin(s.dir(), newDigest.bytes) : status};
    });
}

int QVIC_ReadUserEncCert(int, unsigned char *buffer, uint32_t *length) {
    return call(Op::ReadUserEncCert, Access::shared, [buffer, length](CallScope &s) {
        if (length == nullptr) return int{kBadArgument};
        uint32_t stored = 0;
        const int status = readToHost(s, kCertFile, kCertReadMax, buffer, &stored);
        if (status != kOk) return status;
        // An empty certificate counts as no certificate; *length is set only on success.
        if (stored == 0) return int{kFailed};
        *length = stored;
        return int{kOk};
    });
}

int QVIC_WritePubData(const unsigned char *data, uint32_t length) {
    // runCall is called directly so that the log line carries the length, even for calls that
    // fail.
    return runCall(state(), LogLine(kLibrary, Op::WritePubData).number("len", length),
                   Op::WritePubData, Access::exclusive, [=](CallScope &s) {
                       return writeFromHost(s, kPublicFile, data, length, kIcstorePublicMax);
                   });
}

int QVIC_WritePriData(const unsigned char *data, uint32_t length) {
    return runCall(state(), LogLine(kLibrary, Op::WritePriData).number("len", length),
                   Op::WritePriData, Access::exclusive, [=](CallScope &s) {
                       return writeFromHost(s, kPrivateFile, data, length, kPrivateCapacity);
                   });
}

int QVIC_SignDataRaw(int, const unsigned char *input, uint32_t inputLength, unsigned char *output,
                     uint32_t *outputLength, int, const unsigned char *keyName,
                     uint32_t keyNameLength) {
    // The name is taken before runCall so that it appears in the log line.
    const KeyName name = hostKeyName(keyName, keyNameLength);
    return runCall(state(), LogLine(kLibrary, Op::SignDataRaw).number("in", inputLength).key(name),
                   Op::SignDataRaw, Access::shared, [=](CallScope &s) {
                       // Unknown names are refused before transformForHost runs.
                       if (!knownKeyName(name)) return int{kUnknownKey};
                       return transformForHost(s, name, input, inputLength, output, outputLength);
                   });
}

} // extern "C"
