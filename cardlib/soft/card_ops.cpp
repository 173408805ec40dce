/*
 * Keeps the card's state as files in a CardDir: a SHA-1 PIN digest, data items, a presence flag,
 * keys, and a marker file that alone makes the directory count as a card. Every read goes through
 * dir.read with a size cap, and every change goes through dir.write or dir.remove. createCard
 * removes the marker first and writes it last, so cardExists turns true only once every other item
 * is in place, and ensureCard makes again any card left half-written.
 */
#include "cardlib/soft/card_ops.h"

#include <algorithm>

#include "cardlib/soft/card_keys.h"

namespace qv::card {

namespace {

// Writing this empty span leaves the item with no contents.
constexpr std::span<const std::uint8_t> kEmpty{};

// The items a new card starts with empty, and clearing empties.
constexpr std::string_view kClearedItems[] = {kPublicFile, kPrivateFile, kSerialFile, kKeyIdFile};

// Maps a read result onto a status; every result other than ok and tooLarge, a missing file
// included, becomes kFailed.
Status fromRead(ReadResult r) {
    switch (r) {
    case ReadResult::ok:
        return kOk;
    case ReadResult::tooLarge:
        return kTooLarge;
    default:
        return kFailed;
    }
}

} // namespace

bool cardExists(const CardDir &dir) {
    SecureBytes marker;
    // The marker is read with a cap of its expected length, so a longer file does not read as ok,
    // and a shorter one fails the comparison.
    return dir.read(kMarkerFile, marker, kMarkerText.size()) == ReadResult::ok &&
           std::equal(marker.begin(), marker.end(), kMarkerText.begin(), kMarkerText.end());
}

void computePinDigest(std::span<const std::uint8_t> pin, PinDigest &out) {
    // SHA-1 writes 20 bytes, so PinDigest must hold at least that many.
    SHA1(pin.data(), pin.size(), out.data());
}

Status checkPin(const CardDir &dir, PinDigestView digest) {
    SecureBytes stored;
    // A stored digest of the wrong length means a damaged card and is reported as kFailed, not
    // kWrongPin.
    if (dir.read(kPinFile, stored, kPinDigestSize) != ReadResult::ok ||
        stored.size() != kPinDigestSize)
        return kFailed;
    // CRYPTO_memcmp takes the same time whichever byte differs.
    return CRYPTO_memcmp(stored.data(), digest.data(), kPinDigestSize) == 0 ? kOk : kWrongPin;
}

Status setPin(const CardDir &dir, PinDigestView digest) {
    return dir.write(kPinFile, digest) ? kOk : kFailed;
}

Status readItem(const CardDir &dir, std::string_view file, std::size_t maxSize, SecureBytes &out) {
    return fromRead(dir.read(file, out, maxSize));
}

Status writeItem(const CardDir &dir, std::string_view file, std::span<const std::uint8_t> data,
                 std::size_t maxSize) {
    // Oversized data is refused before the file is touched, so the stored item stays as it was.
    if (data.size() > maxSize) return kTooLarge;
    return dir.write(file, data) ? kOk : kFailed;
}

Status readPresent(const CardDir &dir, bool &present) {
    SecureBytes flag;
    // Only "0", "1", "0\n" and "1\n" pass: the 2-byte cap makes a longer file fail the read, and a
    // second byte must be a newline.
    if (dir.read(kPresentFile, flag, 2) != ReadResult::ok || flag.empty() ||
        (flag.size() == 2 && flag[1] != '\n'))
        return kFailed;
    if (flag[0] != '0' && flag[0] != '1') return kFailed;
    present = flag[0] == '1';
    return kOk;
}

Status writePresent(const CardDir &dir, bool present) {
    return dir.write(kPresentFile, present ? "1\n" : "0\n") ? kOk : kFailed;
}

Status clearCard(const CardDir &dir) {
    // Items are emptied before any key goes; a failure stops at once and leaves the card partly
    // cleared.
    for (std::string_view item : kClearedItems)
        if (!dir.write(item, kEmpty)) return kFailed;
    const auto signingKey = keyNameOf(kSigningKeyName);
    for (const auto &name : listKeys(dir)) {
        // The signing key is skipped by a byte-for-byte name comparison.
        if (std::equal(name.begin(), name.end(), signingKey.begin(), signingKey.end())) continue;
        if (!dir.remove(keyFileName(name))) return kFailed;
    }
    return kOk;
}

Status completeProvision(Provision &provision) {
    // A null key from generateKey is caught by the next check.
    if (!provision.key) provision.key = generateKey(kDefaultKeyBits);
    if (!provision.key) return kFailed;
    if (provision.cert.empty() &&
        !selfSignedCertificate(*provision.key, kDefaultSubject, provision.cert))
        return kFailed;
    return kOk;
}

Status createCard(const CardDir &dir, const Provision &provision) {
    // The certificate is written with dir.write directly, so its size is bounded here against
    // kCertCapacity.
    if (!provision.key || provision.cert.empty() || provision.cert.size() > kCertCapacity)
        return kFailed;
    // Without the marker a half-written card is no card, and is made again.
    if (!dir.remove(kMarkerFile)) return kFailed;
    // Every existing key, the signing key included, goes before the new signing key is stored.
    for (const auto &name : listKeys(dir))
        if (!dir.remove(keyFileName(name))) return kFailed;
    for (std::string_view item : kClearedItems)
        if (!dir.write(item, kEmpty)) return kFailed;
    // The && chain stops at the first failed step, so the marker is written only after the PIN,
    // certificate, signing key and presence flag have all been stored.
    const bool ok = setPin(dir, std::span<const std::uint8_t, kPinDigestSize>(
                                    provision.pin.data(), kPinDigestSize)) == kOk &&
                    dir.write(kCertFile, provision.cert) &&
                    storeKey(dir, keyNameOf(kSigningKeyName), *provision.key) &&
                    writePresent(dir, true) == kOk && dir.write(kMarkerFile, kMarkerText);
    return ok ? kOk : kFailed;
}

Status ensureCard(const CardDir &dir) {
    if (cardExists(dir)) return kOk;
    Provision provision;
    // kDefaultPin goes through computePinDigest like any caller's PIN, so checkPin compares it the
    // same way.
    computePinDigest(keyNameOf(kDefaultPin), provision.pin);
    const Status status = completeProvision(provision);
    // A provisioning failure is returned without touching the directory.
    return status == kOk ? createCard(dir, provision) : status;
}

} // namespace qv::card
