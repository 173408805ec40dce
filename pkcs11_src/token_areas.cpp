// The public and private area images and their transfer to the card.
//
// The images live for the whole life of the loaded library; initialisation
// and finalisation do not clear them. The public image goes to the card after
// every change; the private image, which holds private token objects, is
// compressed and written only at a flush. A write the card refuses leaves the
// change pending, so the next flush writes it again.
#include "pkcs11_src/token_areas.h"

#include <algorithm>
#include <array>
#include <limits>

#include "cardlib/icstore.h"
#include "common/bytes.h"
#include "common/lzo_image.h"
#include "common/secure.h"

namespace qv {
namespace {

struct Areas {
    std::array<std::uint8_t, PUBLIC_AREA_SIZE> publicArea{};
    std::uint32_t publicLength = 0;
    bool publicDirty = false;
    WipedArray<PRIVATE_AREA_SIZE> privateArea;
    std::uint32_t privateLength = 0;
    bool privateDirty = false;
};

Areas &areas() {
    static Areas a;
    return a;
}

struct AreaView {
    std::span<std::uint8_t> buffer;
    std::uint32_t &length;
    bool &dirty;
    bool isPrivate;

    std::span<const std::uint8_t> image() const { return buffer.first(length); }
    // Largest image this area may hold.
    std::size_t capacity() const { return isPrivate ? PRIVATE_AREA_SIZE : PUBLIC_AREA_SIZE - 1; }
};

AreaView area(std::uint32_t isPrivate) {
    auto &a = areas();
    if (isPrivate != 0)
        return {std::span(a.privateArea.bytes), a.privateLength, a.privateDirty, true};
    return {std::span(a.publicArea), a.publicLength, a.publicDirty, false};
}

constexpr std::size_t kMaxEntryAttributes = 255;
constexpr std::size_t kAttributeHeader = 8;

bool fitsField(CK_ULONG v) { return v <= std::numeric_limits<std::uint32_t>::max(); }

// Bytes of the record's entry: 0 when it has no attributes, nothing when it
// cannot be written as an entry (too many attributes, or a type or length
// wider than the entry's 32-bit fields).
std::optional<std::size_t> entrySize(const ObjectRecord &record) {
    const auto &attrs = record.attributes;
    if (attrs.empty()) return 0;
    if (attrs.size() > kMaxEntryAttributes) return std::nullopt;
    std::size_t size = 1;
    for (const auto &node : attrs) {
        if (!fitsField(node.type) || !fitsField(node.value.size())) return std::nullopt;
        size += kAttributeHeader + node.value.size();
    }
    return size;
}

// Writes the record's entry; false when it cannot be serialised or does not
// fit the writer.
bool writeEntry(ByteWriter &w, const ObjectRecord &record) {
    if (!entrySize(record)) return false;
    if (record.attributes.empty()) return true;
    bool ok = w.u8(static_cast<std::uint8_t>(record.attributes.size()));
    for (const auto &node : record.attributes) {
        ok = ok && w.le32(static_cast<std::uint32_t>(node.type)) &&
             w.le32(static_cast<std::uint32_t>(node.value.size())) && w.bytes(node.value);
    }
    return ok;
}

// Reads one entry, calling onAttribute(type, value) for each attribute.
// False on a malformed entry.
template <class F> bool readEntry(ByteReader &r, F &&onAttribute) {
    std::uint8_t count = 0;
    if (!r.u8(count)) return false;
    for (unsigned i = 0; i < count; ++i) {
        std::uint32_t type = 0, length = 0;
        std::span<const std::uint8_t> value;
        if (!r.le32(type) || !r.le32(length) || !r.bytes(length, value)) return false;
        onAttribute(type, value);
    }
    return true;
}

// Calls onEntry(number, bytes) for each entry of the image, numbered from 1.
// False on a malformed image.
template <class F> bool forEachEntry(std::span<const std::uint8_t> image, F &&onEntry) {
    ByteReader r(image);
    for (std::uint32_t number = 1; !r.empty(); ++number) {
        const std::size_t start = r.position();
        if (!readEntry(r, [](std::uint32_t, std::span<const std::uint8_t>) {})) return false;
        if (!onEntry(number, image.subspan(start, r.position() - start))) return true;
    }
    return true;
}

// Whether an image may stand as the area's content. A private image must
// also compress into the reader's buffer; that is certain below a size at
// which even incompressible data fit, and is tried above it.
bool acceptable(const AreaView &a, std::span<const std::uint8_t> image) {
    if (image.size() > a.capacity()) return false;
    if (!a.isPrivate || lzoCompressBound(image.size()) <= PRIVATE_IMAGE_BUFFER_SIZE) return true;
    SecureBytes packed;
    return compressImage(image, packed) && packed.size() <= PRIVATE_IMAGE_BUFFER_SIZE;
}

CK_RV writePublicArea() {
    auto &a = areas();
    if (QVIC_WritePubData(a.publicArea.data(), a.publicLength) != 0) return CKR_HOST_MEMORY;
    a.publicDirty = false;
    return CKR_OK;
}

// Marks the area changed; the public image goes to the card at once.
CK_RV publish(const AreaView &a) {
    a.dirty = true;
    return a.isPrivate ? CKR_OK : writePublicArea();
}

} // namespace

CK_RV appendAreaEntry(const ObjectRecord &record, std::uint32_t isPrivate) {
    const AreaView a = area(isPrivate);
    if (record.isToken == 1 && !record.attributes.empty()) {
        const auto size = entrySize(record);
        if (!size || *size > a.capacity() - a.length) return CKR_HOST_MEMORY;
        const auto slot = a.buffer.subspan(a.length, *size);
        ByteWriter w(slot);
        if (!writeEntry(w, record) || !acceptable(a, a.buffer.first(a.length + *size))) {
            wipe(slot.data(), slot.size());
            return CKR_HOST_MEMORY;
        }
        a.length += static_cast<std::uint32_t>(*size);
    }
    return publish(a);
}

CK_RV findAreaEntry(std::uint32_t objectSerial, std::uint32_t isPrivate, std::uint32_t &position) {
    const AreaView a = area(isPrivate);
    if (a.length == 0) return CKR_OK;
    std::uint32_t found = 0;
    const bool wellFormed = forEachEntry(a.image(), [&](std::uint32_t number, auto entry) {
        ByteReader r(entry);
        readEntry(r, [&](std::uint32_t type, std::span<const std::uint8_t> value) {
            std::uint32_t v = 0;
            if (found == 0 && type == CKA_OBJECT_SERIAL && value.size() == OBJECT_SERIAL_LENGTH &&
                ByteReader(value).le32(v) && v == objectSerial)
                found = number;
        });
        return found == 0;
    });
    if (!wellFormed) return CKR_GENERAL_ERROR;
    position = found;
    return CKR_OK;
}

CK_RV replaceAreaEntry(std::uint32_t position, const ObjectRecord *record,
                       std::uint32_t isPrivate) {
    const AreaView a = area(isPrivate);
    if (a.length == 0) return CKR_OK;
    SecureBytes work(a.capacity());
    ByteWriter w(work);
    bool fits = true;
    const bool wellFormed = forEachEntry(a.image(), [&](std::uint32_t number, auto entry) {
        if (number != position)
            fits = w.bytes(entry);
        else if (record != nullptr)
            fits = writeEntry(w, *record);
        return fits;
    });
    if (!wellFormed) return CKR_GENERAL_ERROR;
    const auto image = std::span<const std::uint8_t>(work).first(w.size());
    if (!fits || !acceptable(a, image)) return CKR_HOST_MEMORY;
    std::ranges::copy(image, a.buffer.begin());
    if (image.size() < a.length) wipe(a.buffer.data() + image.size(), a.length - image.size());
    a.length = static_cast<std::uint32_t>(image.size());
    return publish(a);
}

CK_RV flushPrivateArea() {
    auto &a = areas();
    SecureBytes packed;
    if (!compressImage(std::span(a.privateArea.bytes).first(a.privateLength), packed) ||
        packed.size() > PRIVATE_IMAGE_BUFFER_SIZE)
        return CKR_HOST_MEMORY;
    if (QVIC_WritePriData(packed.data(), static_cast<std::uint32_t>(packed.size())) != 0)
        return CKR_HOST_MEMORY;
    a.privateDirty = false;
    return CKR_OK;
}

bool areaChangesPending() { return areas().publicDirty || areas().privateDirty; }

CK_RV flushPendingAreas() {
    CK_RV rv = CKR_OK;
    if (areas().publicDirty && writePublicArea() != CKR_OK) rv = CKR_HOST_MEMORY;
    if (areas().privateDirty && flushPrivateArea() != CKR_OK) rv = CKR_HOST_MEMORY;
    return rv;
}

std::span<const std::uint8_t> areaImage(std::uint32_t isPrivate) { return area(isPrivate).image(); }

} // namespace qv
