// Token persistence: the in-memory images of the card's public and private
// data areas, and their transfer to the card.
//
// An image is a plain concatenation of entries, one per token object:
//   count (1 byte, 1..255), then per attribute: type (4 bytes LE),
//   length (4 bytes LE), value (length bytes).
// Entries are numbered from 1 in the order they stand; an entry is found
// again by the value of its CKA_OBJECT_SERIAL attribute.
#ifndef QV_PKCS11_TOKEN_AREAS_H
#define QV_PKCS11_TOKEN_AREAS_H

#include <cstddef>
#include <cstdint>
#include <span>

#include "pkcs11_src/cryptoki.h"
#include "pkcs11_src/objects.h"

namespace qv {

// The public image stays below this size (at most 1023 bytes).
inline constexpr std::size_t PUBLIC_AREA_SIZE = 1024;
// Largest uncompressed private image.
inline constexpr std::size_t PRIVATE_AREA_SIZE = 10240;
// Largest compressed private image: the buffer a reader of the card uses.
inline constexpr std::size_t PRIVATE_IMAGE_BUFFER_SIZE = 10256;

// isPrivate 0 selects the public area, any other value the private area.

// Appends the record's entry (none for a record that is not a token object
// or has no attributes). The public image then goes to the card; the private
// image is marked as changed. CKR_HOST_MEMORY when the entry does not fit or
// cannot be serialised (image unchanged), or when the card refuses the
// public image (the change stays pending).
CK_RV appendAreaEntry(const ObjectRecord &record, std::uint32_t isPrivate);
// The number of the first entry carrying that serial, or 0 when none does.
// An empty area leaves position as it was.
CK_RV findAreaEntry(std::uint32_t objectSerial, std::uint32_t isPrivate, std::uint32_t &position);
// Rewrites the area with entry `position` replaced by the record's current
// entry (or dropped when record is null); other entries keep their bytes and
// order, and position 0 rewrites the area unchanged. Nothing happens to an
// empty area. Failure codes as for appendAreaEntry.
CK_RV replaceAreaEntry(std::uint32_t position, const ObjectRecord *record, std::uint32_t isPrivate);
// Compresses the private image with LZO1X-1 and writes it to the card. On
// success the private changes are no longer pending; on failure they stay
// pending. CKR_HOST_MEMORY on failure.
CK_RV flushPrivateArea();

// True when the public or private image holds changes the card has not got.
bool areaChangesPending();
// Writes pending changes to the card: the public image, then the compressed
// private image. CKR_HOST_MEMORY when a write fails; the data stay pending.
CK_RV flushPendingAreas();

// The current in-memory image of an area (for inspection).
std::span<const std::uint8_t> areaImage(std::uint32_t isPrivate);

} // namespace qv

#endif
