// The card area images: their capacity limits, the retry of refused card
// writes, and a randomised run of object operations checked step by step
// against a model of the images. Links the module's core, with the card's
// data-area calls answered in process.
#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <optional>
#include <random>

#include "common/lzo_image.h"
#include "pkcs11_src/objects.h"
#include "pkcs11_src/token_areas.h"
#include "tests/area_image.h"
#include "tests/fake_card.h"
#include "tests/harness.h"

namespace {

using areaimage::Attrs;
using areaimage::entryOf;
using areaimage::le32;
using areaimage::parseImage;
using areaimage::putLe32;
using qvtest::Bytes;

// Area numbers passed to qv::areaImage. Private is 1, so the model can index its per-area arrays
// directly with the result of "isPrivate != 0".
constexpr std::uint32_t kPublic = 0, kPrivate = 1;
// Bit 32 is set above CKA_LABEL, so the low 32 bits are exactly CKA_LABEL. If the type were cut to
// a 32-bit entry field, it would collide with the label, so the tests expect such a type to be
// refused.
constexpr CK_ULONG kWideType = 0x100000000UL | CKA_LABEL;

// Copies the area image into owned bytes. The result is a snapshot that later operations on the
// store cannot change, as the comparison against `before` relies on.
Bytes image(std::uint32_t area) {
    auto span = qv::areaImage(area);
    return Bytes(span.begin(), span.end());
}

// The card keeps the private area compressed. This reads the fake card's bytes, checks they fit
// the reader's buffer, and expands them to at most PRIVATE_AREA_SIZE so they can be compared byte
// for byte with the module's image. A failed check is recorded, but the bytes are still returned.
Bytes unpackCardPrivate() {
    const auto &packed = fakecard::card().privateData;
    EXPECT_LE(packed.size(), qv::PRIVATE_IMAGE_BUFFER_SIZE);
    qv::SecureBytes out;
    EXPECT_TRUE(qv::decompressImage(packed, qv::PRIVATE_AREA_SIZE, out));
    return Bytes(out.begin(), out.end());
}

// A host template over values it owns.
struct Template {
    Attrs attrs;
    std::vector<CK_ATTRIBUTE> entries;
    // Rebuilds the array on every call, so the pointers match the current buffers in attrs. An
    // empty value is passed as a null pointer with length 0. The result is only valid until attrs
    // or entries change again.
    CK_ATTRIBUTE *build() {
        entries.clear();
        for (auto &[type, value] : attrs)
            entries.push_back({type, value.empty() ? nullptr : value.data(),
                               static_cast<CK_ULONG>(value.size())});
        return entries.data();
    }
    CK_ULONG count() const { return static_cast<CK_ULONG>(attrs.size()); }
};

// ---------------------------------------------------------------------------
// Capacity: every refusal leaves the image as it was and the object in the
// store.

struct CapacityCase {
    const char *name;
    std::size_t valueLength; // CKA_VALUE of the private token object
    bool randomValue;        // incompressible instead of zeros
    std::size_t emptyExtras; // further attributes of length 0
    bool wideType;           // an attribute type over 32 bits
    bool growBySet;          // create small, then set the value
    // The return code of create, or of the later set when growBySet is true.
    CK_RV expected;
};

// An entry of TOKEN, PRIVATE, VALUE(n) and the serial takes 39 + n bytes.
const CapacityCase kCapacityCases[] = {
    {"fills the private image exactly", 10201, false, 0, false, false, CKR_OK},
    {"one byte past the private image", 10202, false, 0, false, false, CKR_HOST_MEMORY},
    {"incompressible, would not fit the reader's buffer once compressed", 10201, true, 0, false,
     false, CKR_HOST_MEMORY},
    {"incompressible, small enough for any compression", 9500, true, 0, false, false, CKR_OK},
    {"255 attributes", 4, false, 251, false, false, CKR_OK},
    {"256 attributes", 4, false, 252, false, false, CKR_HOST_MEMORY},
    {"attribute type wider than the entry's field", 4, false, 0, true, false, CKR_HOST_MEMORY},
    {"a rewrite that would pass the private image", 10202, false, 0, false, true, CKR_HOST_MEMORY},
};

// Lets gtest print a failing row by its name instead of by its raw bytes.
void PrintTo(const CapacityCase &c, std::ostream *os) { *os << c.name; }

class PrivateCapacity : public ::testing::TestWithParam<CapacityCase> {};

TEST_P(PrivateCapacity, RefusesWhatDoesNotFitAndKeepsTheImage) {
    const CapacityCase &c = GetParam();
    SCOPED_TRACE(c.name);
    qv::initObjectStore();
    // A fixed seed gives the same incompressible value on every run, so the two random rows keep
    // their expected outcomes.
    std::mt19937 rng(7);
    Bytes value(c.valueLength);
    if (c.randomValue)
        for (auto &b : value)
            b = static_cast<std::uint8_t>(rng());
    Template t;
    // With growBySet, the object starts with a 1-byte value, a 40-byte entry, and only the later
    // set brings it to full size.
    t.attrs = {{CKA_TOKEN, {1}}, {CKA_PRIVATE, {1}}, {CKA_VALUE, c.growBySet ? Bytes{1} : value}};
    for (std::size_t i = 0; i < c.emptyExtras; ++i)
        t.attrs.push_back({CKA_VENDOR_DEFINED + 0x100 + i, {}});
    if (c.wideType) t.attrs.push_back({kWideType, {1}});

    CK_OBJECT_HANDLE h = 0;
    CK_RV rv = qv::createObject(1, t.build(), t.count(), &h);
    // For growBySet rows this holds the small entry that a refused set must leave untouched. Other
    // rows do not use it.
    const Bytes before = image(kPrivate);
    if (c.growBySet) {
        ASSERT_EQ(rv, CKR_OK);
        Template grow;
        grow.attrs = {{CKA_VALUE, value}};
        rv = qv::setAttributeValue(1, h, grow.build(), 1);
    }
    EXPECT_EQ(rv, c.expected);
    qv::ObjectRecord *record = nullptr;
    // The handle is filled in and stays valid even when the create is refused.
    EXPECT_EQ(qv::findObject(h, record), CKR_OK) << "the object stays in the store";
    if (c.expected != CKR_OK) {
        // A refused create must leave the private image as it was before the row (empty), and a
        // refused rewrite must leave the snapshot.
        EXPECT_EQ(image(kPrivate), c.growBySet ? before : Bytes{});
        return;
    }
    // Each attribute costs 8 bytes plus its value, and the entry costs 1 byte more. The first row
    // gives 39 + 10201 = 10240. The 255-attribute row gives 39 + 4 + 8 * 251 = 2051.
    EXPECT_EQ(qv::areaImage(kPrivate).size(), 39 + c.valueLength + 8 * c.emptyExtras);
    ASSERT_EQ(qv::flushPendingAreas(), CKR_OK);
    EXPECT_EQ(unpackCardPrivate(), image(kPrivate));
}

// Case names contain spaces, which gtest does not accept in test names, so rows are named by their
// index.
INSTANTIATE_TEST_SUITE_P(Cases, PrivateCapacity, ::testing::ValuesIn(kCapacityCases),
                         [](const auto &row) { return "Row" + std::to_string(row.index); });

// ---------------------------------------------------------------------------
// Refused card writes.

TEST(CardWrites, ARefusedWriteStaysPendingUntilAFlushSucceeds) {
    auto &card = fakecard::card();
    qv::initObjectStore();
    Template pub;
    pub.attrs = {{CKA_TOKEN, {1}}, {CKA_LABEL, {'p'}}};
    CK_OBJECT_HANDLE h = 0;
    // The fake card refuses public writes, so create reports CKR_HOST_MEMORY. The object still
    // stays in the store and the image change stays pending.
    card.failPublic = true;
    EXPECT_EQ(qv::createObject(1, pub.build(), pub.count(), &h), CKR_HOST_MEMORY);
    qv::ObjectRecord *record = nullptr;
    EXPECT_EQ(qv::findObject(h, record), CKR_OK);
    EXPECT_TRUE(qv::areaChangesPending());
    // An entry refused for its size does not cancel what is pending.
    Template big;
    // This entry needs 1 + 9 + 8 + 2000 + 12 = 2030 bytes, beyond the public image's 1023.
    big.attrs = {{CKA_TOKEN, {1}}, {CKA_LABEL, Bytes(2000, 'x')}};
    EXPECT_EQ(qv::createObject(1, big.build(), big.count(), &h), CKR_HOST_MEMORY);
    EXPECT_TRUE(qv::areaChangesPending());
    // The retry still fails while the card refuses, and nothing reaches the card.
    EXPECT_EQ(qv::flushPendingAreas(), CKR_HOST_MEMORY);
    EXPECT_TRUE(card.publicData.empty());

    card.failPublic = false;
    EXPECT_EQ(qv::flushPendingAreas(), CKR_OK);
    EXPECT_FALSE(qv::areaChangesPending());
    EXPECT_EQ(card.publicData, image(kPublic));
    // One entry of 1 + (8 + 1 for TOKEN) + (8 + 1 for the label) + (8 + 4 for the serial) = 31
    // bytes.
    EXPECT_EQ(card.publicData.size(), 1 + 9 + 9 + 12u);

    // Private objects reach the card only at a flush, and a refused flush is
    // tried again by the next.
    Template priv;
    priv.attrs = {{CKA_TOKEN, {1}}, {CKA_PRIVATE, {1}}, {CKA_VALUE, {1, 2, 3}}};
    // Counts card writes of the private area, which must not grow when the object is created.
    const int writesBefore = card.privateWrites;
    EXPECT_EQ(qv::createObject(1, priv.build(), priv.count(), &h), CKR_OK);
    EXPECT_EQ(card.privateWrites, writesBefore);
    EXPECT_TRUE(qv::areaChangesPending());
    card.failPrivate = true;
    // A refused private write keeps the change pending, so the next flushPendingAreas writes it.
    EXPECT_EQ(qv::flushPrivateArea(), CKR_HOST_MEMORY);
    EXPECT_TRUE(qv::areaChangesPending());
    card.failPrivate = false;
    EXPECT_EQ(qv::flushPendingAreas(), CKR_OK);
    EXPECT_FALSE(qv::areaChangesPending());
    EXPECT_EQ(unpackCardPrivate(), image(kPrivate));
}

// ---------------------------------------------------------------------------
// Randomised operations against a model of the two images.

std::uint8_t firstByte(const Attrs &attrs, CK_ULONG type) {
    // Returns 0 for an absent attribute and for an empty value, so both count as false.
    for (const auto &[t, v] : attrs)
        if (t == type) return v.empty() ? 0 : v[0];
    return 0;
}

std::optional<std::uint32_t> serialIn(const Attrs &attrs) {
    // A serial of any length other than 4 counts as no serial, as in Model::find.
    for (const auto &[t, v] : attrs)
        if (t == CKA_OBJECT_SERIAL)
            return v.size() == 4 ? std::optional(le32(v.data())) : std::nullopt;
    return std::nullopt;
}

// Applies a template the way the model expects a set to. An existing type keeps its position and
// takes the new value, and a new type is appended. If the template repeats a type, the later value
// wins.
void setAttrs(Attrs &attrs, const Attrs &t) {
    for (const auto &[type, value] : t) {
        auto it =
            std::find_if(attrs.begin(), attrs.end(), [&](auto &a) { return a.first == type; });
        if (it == attrs.end())
            attrs.emplace_back(type, value);
        else
            it->second = value;
    }
}

// An empty value leaves the flag unchanged. A later duplicate overrides an earlier one. Values
// other than 0 and 1 are kept raw.
void readFlags(const Attrs &t, std::uint32_t &token, std::uint32_t &priv) {
    for (const auto &[type, value] : t) {
        if (value.empty()) continue;
        if (type == CKA_TOKEN) token = value[0];
        if (type == CKA_PRIVATE) priv = value[0];
    }
}

struct ModelObject {
    Attrs attrs;
    // Raw flags as the record holds them. Only exactly 1 in isToken makes a created object a token
    // object.
    std::uint32_t isToken = 0, isPrivate = 0;
};

// What the store and the two images should hold, by the rules of the object
// operations.
struct Model {
    // Objects by handle. entries[a] is the ordered list of entries in image a. dirty[a] means
    // image a has changed since the card last accepted it.
    std::map<CK_OBJECT_HANDLE, ModelObject> objects;
    std::vector<Attrs> entries[2];
    bool dirty[2] = {false, false};

    // 9500 is the size the capacity test shows fits the reader's buffer even when incompressible.
    // Private steps that could pass it are skipped, so the model never has to predict compression.
    static std::size_t capacity(int a) { return a == 0 ? 1023 : 9500; }
    // Dereferences entryOf without a check. The lists only ever receive attribute sets that
    // entryOf accepted.
    static std::size_t size(const std::vector<Attrs> &list) {
        std::size_t n = 0;
        for (const auto &e : list)
            n += entryOf(e)->size();
        return n;
    }
    // The image is the plain concatenation of its entries. check() and stepFlush rely on this when
    // comparing.
    Bytes imageOf(int a) const {
        Bytes out;
        for (const auto &e : entries[a]) {
            Bytes b = *entryOf(e);
            out.insert(out.end(), b.begin(), b.end());
        }
        return out;
    }
    // The private image waits for a flush. The public image is written at once and stays dirty,
    // returning CKR_HOST_MEMORY, when the card refuses.
    CK_RV publish(int a) {
        dirty[a] = true;
        if (a == 1) return CKR_OK;
        if (fakecard::card().failPublic) return CKR_HOST_MEMORY;
        dirty[a] = false;
        return CKR_OK;
    }
    // The entries after rewriting entry `position` (0: none) with `with`.
    std::vector<Attrs> rewritten(int a, std::size_t position, const Attrs *with) const {
        std::vector<Attrs> out;
        for (std::size_t i = 0; i < entries[a].size(); ++i) {
            if (i + 1 != position)
                out.push_back(entries[a][i]);
            else if (with != nullptr && !with->empty())
                out.push_back(*with);
        }
        return out;
    }
    // Returns the 1-based index of the first entry carrying this 4-byte serial, or 0 when there is
    // none.
    std::size_t find(int a, std::uint32_t serial) const {
        for (std::size_t i = 0; i < entries[a].size(); ++i)
            for (const auto &[t, v] : entries[a][i])
                if (t == CKA_OBJECT_SERIAL && v.size() == 4 && le32(v.data()) == serial)
                    return i + 1;
        return 0;
    }
    // Image entries are also checked, because a fresh store keeps the images while the model
    // forgets its objects.
    bool serialUsed(std::uint32_t serial, CK_OBJECT_HANDLE except) const {
        for (const auto &[h, o] : objects)
            for (const auto &[t, v] : o.attrs)
                if (h != except && t == CKA_OBJECT_SERIAL && v.size() == 4 &&
                    le32(v.data()) == serial)
                    return true;
        return find(0, serial) != 0 || find(1, serial) != 0;
    }
};

class RandomOperations : public ::testing::TestWithParam<unsigned> {
  protected:
    std::mt19937 rng{GetParam()};
    Model model;

    // Uniform over 0 to n-1. n must be at least 1.
    unsigned pick(unsigned n) { return std::uniform_int_distribution<unsigned>(0, n - 1)(rng); }

    Attrs randomTemplate() {
        // TOKEN and PRIVATE appear twice to double how often they are drawn.
        static const CK_ULONG kTypes[] = {CKA_CLASS, CKA_LABEL,   CKA_ID,    CKA_VALUE,
                                          CKA_TOKEN, CKA_PRIVATE, CKA_TOKEN, CKA_PRIVATE};
        Attrs t;
        // In 1 of 150 templates: TOKEN plus 255 repeated empty attributes. With the serial added
        // on create, this tests the attribute-count limit on a created object.
        if (pick(150) == 0) {
            t.push_back({CKA_TOKEN, {1}});
            for (int i = 0; i < 255; ++i)
                t.push_back({CKA_VENDOR_DEFINED + 9, {}});
            return t;
        }
        const unsigned n = pick(7);
        for (unsigned i = 0; i < n; ++i) {
            CK_ULONG type = kTypes[pick(8)];
            // Rarely swaps in a serial (1 in 40) or the wide type (1 in 80), overriding the type
            // drawn above.
            if (pick(40) == 0) type = CKA_OBJECT_SERIAL;
            if (pick(80) == 0) type = kWideType;
            Bytes value;
            if (type == CKA_TOKEN || type == CKA_PRIVATE) {
                // Mostly 1, sometimes 0 or 2. 1 in 10 values are empty. The 2 checks that only
                // exactly 1 creates a token object.
                static const std::uint8_t kFlags[] = {0, 1, 1, 1, 2};
                if (pick(10) != 0) value.push_back(kFlags[pick(5)]);
            } else {
                // Serials of 0 to 5 bytes, so only some have the valid 4-byte form. Byte values 0
                // to 3 make repeats likely.
                value.resize(pick(type == CKA_OBJECT_SERIAL ? 6 : 25));
                for (auto &b : value)
                    b = static_cast<std::uint8_t>(pick(4));
            }
            t.emplace_back(type, std::move(value));
        }
        return t;
    }

    CK_OBJECT_HANDLE someHandle() {
        // In 1 of 10 steps, or when the model holds no objects, returns 0 or a high handle so the
        // step exercises refusal of unknown handles.
        if (model.objects.empty() || pick(10) == 0) return pick(3) == 0 ? 0 : 0x7FFF0000 + pick(9);
        auto it = model.objects.begin();
        std::advance(it, pick(static_cast<unsigned>(model.objects.size())));
        return it->first;
    }

    // The tail of create and copy, for an object the module has stored as h.
    CK_RV expectStored(CK_OBJECT_HANDLE h, ModelObject o) {
        CK_RV expected = CKR_OK;
        if (o.isToken == 1) {
            qv::ObjectRecord *record = nullptr;
            EXPECT_EQ(qv::findObject(h, record), CKR_OK);
            const auto serial = qv::objectSerial(*record);
            EXPECT_TRUE(serial.has_value());
            EXPECT_FALSE(model.serialUsed(serial.value_or(0), h)) << "serial reused";
            Bytes bytes;
            putLe32(bytes, serial.value_or(0));
            setAttrs(o.attrs, {{CKA_OBJECT_SERIAL, bytes}});
            // Any nonzero private flag, 2 included, selects the private image.
            const int a = o.isPrivate != 0;
            const auto entry = entryOf(o.attrs);
            if (!entry || model.size(model.entries[a]) + entry->size() > Model::capacity(a)) {
                expected = CKR_HOST_MEMORY;
            } else {
                model.entries[a].push_back(o.attrs);
                expected = model.publish(a);
            }
        }
        model.objects[h] = std::move(o);
        return expected;
    }

    // Whether an object of these attributes could take the private image past
    // the part the model predicts exactly; such steps are left out.
    bool tooBigForPrivate(const Attrs &attrs) const {
        const auto entry = entryOf(attrs);
        return model.size(model.entries[1]) + (entry ? entry->size() + 16 : 0) > 9500;
    }

    void stepCreate() {
        Template t;
        t.attrs = randomTemplate();
        ModelObject o;
        o.attrs = t.attrs;
        readFlags(t.attrs, o.isToken, o.isPrivate);
        if (o.isPrivate != 0 && tooBigForPrivate(o.attrs)) return;
        CK_OBJECT_HANDLE h = 0;
        const CK_RV rv = qv::createObject(1, t.build(), t.count(), &h);
        // The module returns a handle even when it refuses the create.
        ASSERT_NE(h, 0u);
        ASSERT_FALSE(model.objects.contains(h));
        EXPECT_EQ(rv, expectStored(h, std::move(o)));
    }

    void stepCopy() {
        const CK_OBJECT_HANDLE source = someHandle();
        Template t;
        t.attrs = randomTemplate();
        CK_OBJECT_HANDLE h = 0;
        auto it = model.objects.find(source);
        if (it == model.objects.end()) {
            EXPECT_EQ(qv::copyObject(1, source, t.build(), t.count(), &h),
                      CKR_OBJECT_HANDLE_INVALID);
            return;
        }
        // The copy starts with the source's serial. expectStored replaces it, and any serial from
        // the template, with the one the module assigned.
        ModelObject o = it->second;
        setAttrs(o.attrs, t.attrs);
        readFlags(t.attrs, o.isToken, o.isPrivate);
        if (o.isPrivate != 0 && tooBigForPrivate(o.attrs)) return;
        const CK_RV rv = qv::copyObject(1, source, t.build(), t.count(), &h);
        ASSERT_FALSE(model.objects.contains(h));
        EXPECT_EQ(rv, expectStored(h, std::move(o)));
    }

    void stepSet() {
        const CK_OBJECT_HANDLE h = someHandle();
        Template t;
        t.attrs = randomTemplate();
        auto it = model.objects.find(h);
        if (it == model.objects.end()) {
            EXPECT_EQ(qv::setAttributeValue(1, h, t.build(), t.count()), CKR_OBJECT_HANDLE_INVALID);
            return;
        }
        ModelObject o = it->second;
        setAttrs(o.attrs, t.attrs);
        // The record's flags are turned into 0 or 1 before the template overrides them.
        std::uint32_t token = o.isToken == 1, priv = o.isPrivate == 1;
        readFlags(t.attrs, token, priv);
        if (priv != 0 && tooBigForPrivate(o.attrs)) return;
        const CK_RV rv = qv::setAttributeValue(1, h, t.build(), t.count());
        CK_RV expected = CKR_OK;
        const auto serial = serialIn(o.attrs);
        // The entry is searched in the image the new private flag selects.
        const int a = priv != 0;
        // A set can raise isToken to 1 but never clears it, and isPrivate keeps its value.
        if (token != 0) o.isToken = 1;
        // Only a token object with a valid serial and a non-empty target list touches an image.
        // When the serial matches no entry, the unchanged list is still published.
        if (token != 0 && serial && !model.entries[a].empty()) {
            const std::size_t position = model.find(a, *serial);
            auto next = model.rewritten(a, position, &o.attrs);
            // Refused when the new entry cannot be encoded or the rewritten list passes capacity.
            if ((position != 0 && !entryOf(o.attrs)) || model.size(next) > Model::capacity(a)) {
                expected = CKR_HOST_MEMORY;
            } else {
                model.entries[a] = std::move(next);
                expected = model.publish(a);
            }
        }
        // The store takes the new attributes whatever the image outcome.
        it->second = std::move(o);
        EXPECT_EQ(rv, expected);
    }

    void stepDestroy() {
        const CK_OBJECT_HANDLE h = someHandle();
        // Destroy reports CKR_OK even for handles that are unknown.
        EXPECT_EQ(qv::destroyObject(1, h), CKR_OK);
        auto it = model.objects.find(h);
        if (it == model.objects.end()) return;
        const Attrs &attrs = it->second.attrs;
        const auto serial = serialIn(attrs);
        // The flags are read from the attribute bytes, so a stored 2 counts as true here.
        const int a = firstByte(attrs, CKA_PRIVATE) != 0;
        if (firstByte(attrs, CKA_TOKEN) != 0 && serial && !model.entries[a].empty()) {
            model.entries[a] = model.rewritten(a, model.find(a, *serial), nullptr);
            // The publish result is dropped, because destroy reports CKR_OK even when the card
            // refuses the public write.
            model.publish(a);
        }
        model.objects.erase(it);
        qv::ObjectRecord *record = nullptr;
        EXPECT_EQ(qv::findObject(h, record), CKR_OBJECT_HANDLE_INVALID);
    }

    void stepFlush() {
        const auto &card = fakecard::card();
        const bool fails[2] = {card.failPublic, card.failPrivate};
        // The card's private bytes are compared only when this flush actually writes them.
        const bool privateWritten = model.dirty[1] && !fails[1];
        CK_RV expected = CKR_OK;
        // Each dirty image is written on its own. A refused one stays dirty while the other is
        // cleared, and any refusal makes the flush return CKR_HOST_MEMORY.
        for (int a : {0, 1}) {
            if (!model.dirty[a]) continue;
            if (fails[a])
                expected = CKR_HOST_MEMORY;
            else
                model.dirty[a] = false;
        }
        EXPECT_EQ(qv::flushPendingAreas(), expected);
        if (privateWritten) {
            EXPECT_EQ(unpackCardPrivate(), model.imageOf(1));
        }
    }

    void check() {
        for (const auto &[h, o] : model.objects) {
            qv::ObjectRecord *record = nullptr;
            ASSERT_EQ(qv::findObject(h, record), CKR_OK);
            Attrs actual;
            // Compares attributes in order, so the store must keep template order and in-place
            // replacement.
            for (const auto &node : record->attributes)
                actual.emplace_back(node.type, Bytes(node.value.begin(), node.value.end()));
            ASSERT_EQ(actual, o.attrs) << "object " << h;
            ASSERT_EQ(record->isToken, o.isToken) << "object " << h;
            ASSERT_EQ(record->isPrivate, o.isPrivate) << "object " << h;
        }
        for (std::uint32_t a : {kPublic, kPrivate}) {
            std::vector<Attrs> parsed;
            ASSERT_TRUE(parseImage(qv::areaImage(a), parsed)) << "area " << a;
            ASSERT_EQ(parsed, model.entries[a]) << "area " << a;
        }
        ASSERT_LE(qv::areaImage(kPublic).size(), 1023u);
        ASSERT_EQ(qv::areaChangesPending(), model.dirty[0] || model.dirty[1]);
        // While the public image is clean, the card must hold exactly that image.
        if (!model.dirty[0]) {
            ASSERT_EQ(fakecard::card().publicData, image(kPublic));
        }
    }
};

TEST_P(RandomOperations, ImagesFollowTheObjects) {
    auto &card = fakecard::card();
    qv::initObjectStore();
    // Bounded in steps and in time, so that slow builds stay quick.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(2);
    // Stops at 1500 steps or after two seconds, whichever comes first.
    for (int step = 0; step < 1500 && std::chrono::steady_clock::now() < deadline; ++step) {
        SCOPED_TRACE("step " + std::to_string(step));
        // Weights: 30 create, 15 copy, 25 set, 22 destroy, 4 flush, 2 public-failure toggle, 1
        // private-failure toggle, 1 fresh store.
        const unsigned what = pick(100);
        if (what < 30)
            stepCreate();
        else if (what < 45)
            stepCopy();
        else if (what < 70)
            stepSet();
        else if (what < 92)
            stepDestroy();
        else if (what < 96)
            stepFlush();
        else if (what < 98)
            card.failPublic = !card.failPublic;
        else if (what < 99)
            card.failPrivate = !card.failPrivate;
        else {
            // A fresh store; the images stay.
            qv::initObjectStore();
            // Entries and dirty flags stay, matching the module's images.
            model.objects.clear();
        }
        // Stops at the first failure so later steps don't pile errors onto a model that has
        // diverged.
        if (HasFatalFailure() || HasNonfatalFailure()) return;
        check();
        if (HasFatalFailure()) return;
    }
}

// Seeds 1 through 8.
INSTANTIATE_TEST_SUITE_P(Seeds, RandomOperations, ::testing::Range(1u, 9u));

} // namespace
