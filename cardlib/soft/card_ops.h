// The card's contents as both card libraries and the qvcard tool see them:
// the PIN, the data areas, the counters, the presence flag, clearing and
// creating a card. Callers hold the card's lock (exclusively for changes).
#ifndef QV_CARDLIB_SOFT_CARD_OPS_H
#define QV_CARDLIB_SOFT_CARD_OPS_H

#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

#include "cardlib/soft/card_files.h"
#include "cardlib/soft/card_layout.h"
#include "cardlib/soft/card_openssl.h"
#include "common/secure.h"

namespace qv::card {

// Status codes of the card libraries: 0 is success.
enum Status : int {
    kOk = 0,
    kFailed = 1,      // no card, a damaged or unreadable card file, an I/O failure
    kBadArgument = 2, // a null pointer or a length out of range
    kWrongPin = 3,
    kUnknownKey = 4,
    kTooLarge = 5, // the data does not fit the card or the caller's buffer
    kInjected = 6, // a fault armed with `qvcard fail`
};

using PinDigest = WipedArray<kPinDigestSize>;
using PinDigestView = std::span<const std::uint8_t, kPinDigestSize>;

bool cardExists(const CardDir &dir);

void computePinDigest(std::span<const std::uint8_t> pin, PinDigest &out);
Status checkPin(const CardDir &dir, PinDigestView digest);
Status setPin(const CardDir &dir, PinDigestView digest);

// Reads a stored item; a missing file is a failure, one longer than maxSize
// kTooLarge.
Status readItem(const CardDir &dir, std::string_view file, std::size_t maxSize, SecureBytes &out);
// Replaces a stored item; data longer than maxSize is refused.
Status writeItem(const CardDir &dir, std::string_view file, std::span<const std::uint8_t> data,
                 std::size_t maxSize);

Status readPresent(const CardDir &dir, bool &present);
Status writePresent(const CardDir &dir, bool present);

// Empties both data areas and both counters and removes every key but the
// signing key; the PIN, the signing key and the certificate stay.
Status clearCard(const CardDir &dir);

// What a new card starts with.
struct Provision {
    PinDigest pin;
    RsaPtr key;       // the signing key; generated (RSA-1024) when empty
    SecureBytes cert; // DER; a self-signed certificate for the key when empty
};
// Generates what the provision lacks.
Status completeProvision(Provision &provision);
// Writes a new card, replacing any card the directory holds: every key and
// data item goes, the log and armed faults stay.
Status createCard(const CardDir &dir, const Provision &provision);
// Creates a card with the default PIN, a new signing key and a self-signed
// certificate unless the directory holds one already.
Status ensureCard(const CardDir &dir);

} // namespace qv::card

#endif
