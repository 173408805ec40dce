// The object store's records, handles, serials and attribute lists, driven
// through the module's internal operations (the host interface never reads a
// record back).
#include <gtest/gtest.h>

#include <vector>

#include "pkcs11_src/objects.h"
#include "tests/fake_card.h"
#include "tests/harness.h"

namespace {

using qvtest::Bytes;

const CK_BBOOL kTrue = CK_TRUE, kFalse = CK_FALSE;

CK_ATTRIBUTE attr(CK_ATTRIBUTE_TYPE type, const void *value, CK_ULONG length) {
    return CK_ATTRIBUTE{type, const_cast<void *>(value), length};
}

CK_OBJECT_HANDLE create(std::vector<CK_ATTRIBUTE> t) {
    CK_OBJECT_HANDLE h = 0;
    EXPECT_EQ(qv::createObject(1, t.data(), static_cast<CK_ULONG>(t.size()), &h), CKR_OK);
    return h;
}

qv::ObjectRecord &record(CK_OBJECT_HANDLE h) {
    qv::ObjectRecord *r = nullptr;
    EXPECT_EQ(qv::findObject(h, r), CKR_OK);
    if (r == nullptr) throw std::runtime_error("no such object");
    return *r;
}

// The record's attributes as (type, value) pairs, in list order.
std::vector<std::pair<CK_ATTRIBUTE_TYPE, Bytes>> attributes(CK_OBJECT_HANDLE h) {
    std::vector<std::pair<CK_ATTRIBUTE_TYPE, Bytes>> out;
    for (const auto &node : record(h).attributes)
        out.emplace_back(node.type, Bytes(node.value.begin(), node.value.end()));
    return out;
}

std::uint32_t serialOf(CK_OBJECT_HANDLE h) {
    auto s = qv::objectSerial(record(h));
    EXPECT_TRUE(s.has_value());
    return s.value_or(0);
}

class ObjectStore : public ::testing::Test {
  protected:
    void SetUp() override { ASSERT_EQ(qv::initObjectStore(), CKR_OK); }
    void TearDown() override { qv::finalObjectStore(); }
};

TEST_F(ObjectStore, HandlesStartAtOneWrapPastTheTopAndSkipLiveObjects) {
    EXPECT_EQ(create({}), 1u);
    EXPECT_EQ(create({}), 2u);
    qv::setNextObjectHandle(0xFFFFFFFF);
    EXPECT_EQ(create({}), 0xFFFFFFFFu);
    // 0 is never handed out; 1 and 2 are still live.
    EXPECT_EQ(create({}), 3u);
    ASSERT_EQ(qv::destroyObject(1, 1), CKR_OK);
    qv::setNextObjectHandle(1);
    EXPECT_EQ(create({}), 1u);
    // A fresh store starts again at 1.
    qv::initObjectStore();
    EXPECT_EQ(create({}), 1u);
}

TEST_F(ObjectStore, SerialsSkipValuesThatLiveObjectsCarry) {
    qv::setNextObjectSerial(100);
    const CK_OBJECT_HANDLE a = create({attr(CKA_TOKEN, &kTrue, 1)});
    EXPECT_EQ(serialOf(a), 100u);
    // A session object the host gave serial 101.
    const std::uint8_t forged[4] = {101, 0, 0, 0};
    create({attr(CKA_OBJECT_SERIAL, forged, 4)});
    qv::setNextObjectSerial(100);
    const CK_OBJECT_HANDLE c = create({attr(CKA_TOKEN, &kTrue, 1)});
    EXPECT_EQ(serialOf(c), 102u);
    // Once its holder is gone a value may serve again.
    ASSERT_EQ(qv::destroyObject(1, a), CKR_OK);
    qv::setNextObjectSerial(100);
    EXPECT_EQ(serialOf(create({attr(CKA_TOKEN, &kTrue, 1)})), 100u);
    // A token object made from a template that names a serial gets its own.
    qv::setNextObjectSerial(0xFFFFFFFF);
    const CK_OBJECT_HANDLE d =
        create({attr(CKA_OBJECT_SERIAL, forged, 4), attr(CKA_TOKEN, &kTrue, 1)});
    EXPECT_EQ(serialOf(d), 0xFFFFFFFFu);
    EXPECT_EQ(serialOf(create({attr(CKA_TOKEN, &kTrue, 1)})), 1u);
}

TEST_F(ObjectStore, AttributesAreKeptAsGivenAndSetInPlace) {
    std::uint8_t label[3] = {'a', 'b', 'c'};
    const std::uint8_t two = 2, id = 7;
    const CK_OBJECT_HANDLE h = create({attr(CKA_LABEL, label, 3), attr(CKA_ID, nullptr, 0),
                                       attr(CKA_TOKEN, &kTrue, 1), attr(CKA_TOKEN, &two, 1)});
    label[0] = 'z'; // the store holds a copy
    // The later CKA_TOKEN sets the flag; findAttribute sees the earlier one.
    EXPECT_EQ(record(h).isToken, 2u);
    EXPECT_EQ(qv::findAttribute(&record(h), CKA_TOKEN)->value, qv::SecureBytes{1});
    EXPECT_FALSE(qv::objectSerial(record(h)).has_value()) << "not a token object";
    const auto *empty = qv::findAttribute(&record(h), CKA_ID);
    ASSERT_NE(empty, nullptr);
    EXPECT_TRUE(empty->value.empty());
    EXPECT_EQ(qv::findAttribute(&record(h), CKA_VALUE), nullptr);
    EXPECT_EQ(qv::findAttribute(nullptr, CKA_LABEL), nullptr);

    // Set replaces the first attribute of a type in place and appends new
    // types at the end.
    std::vector<CK_ATTRIBUTE> change{attr(CKA_TOKEN, &kFalse, 1), attr(CKA_ID, &id, 1),
                                     attr(CKA_VALUE, label, 2), attr(CKA_LABEL, nullptr, 0)};
    ASSERT_EQ(qv::setAttributeValue(1, h, change.data(), 4), CKR_OK);
    using A = std::vector<std::pair<CK_ATTRIBUTE_TYPE, Bytes>>;
    EXPECT_EQ(attributes(h), (A{{CKA_LABEL, {}},
                                {CKA_ID, {7}},
                                {CKA_TOKEN, {0}},
                                {CKA_TOKEN, {2}},
                                {CKA_VALUE, {'z', 'b'}}}));

    // A copy takes the source's list, then the template on top of it.
    CK_OBJECT_HANDLE copy = 0;
    std::vector<CK_ATTRIBUTE> over{attr(CKA_ID, &two, 1), attr(CKA_CLASS, &two, 1)};
    ASSERT_EQ(qv::copyObject(1, h, over.data(), 2, &copy), CKR_OK);
    EXPECT_EQ(attributes(copy), (A{{CKA_LABEL, {}},
                                   {CKA_ID, {2}},
                                   {CKA_TOKEN, {0}},
                                   {CKA_TOKEN, {2}},
                                   {CKA_VALUE, {'z', 'b'}},
                                   {CKA_CLASS, {2}}}));
    EXPECT_EQ(record(h).attributes[1].value, qv::SecureBytes{7}) << "source unchanged";
}

TEST_F(ObjectStore, RecordsStayPutWhileTheStoreGrowsAndShrinks) {
    const std::uint8_t v[5] = {1, 2, 3, 4, 5};
    const CK_OBJECT_HANDLE kept = create({attr(CKA_VALUE, v, 5)});
    qv::ObjectRecord *before = &record(kept);
    std::vector<CK_OBJECT_HANDLE> others;
    for (int i = 0; i < 5000; ++i)
        others.push_back(create({attr(CKA_VALUE, v, 5)}));
    for (std::size_t i = 0; i < others.size(); i += 2)
        ASSERT_EQ(qv::destroyObject(1, others[i]), CKR_OK);
    EXPECT_EQ(&record(kept), before);
    EXPECT_EQ(before->attributes.at(0).value, qv::SecureBytes(v, v + 5));
    qv::ObjectRecord *gone = nullptr;
    EXPECT_EQ(qv::findObject(others[0], gone), CKR_OBJECT_HANDLE_INVALID);
    EXPECT_EQ(qv::findObject(others[1], gone), CKR_OK);
}

TEST(TemplateCopy, OwnsItsValuesAndEmptiesOnRelease) {
    qv::TemplateCopy t;
    const std::uint8_t v[2] = {9, 8};
    for (int i = 0; i < 50; ++i)
        t.add(CKA_VALUE, v); // values must not move as it grows
    t.add(CKA_ID, {});
    ASSERT_EQ(t.count(), 51u);
    EXPECT_EQ(static_cast<std::uint8_t *>(t.data()[0].pValue)[1], 8);
    EXPECT_EQ(t.data()[50].pValue, nullptr);
    EXPECT_EQ(t.data()[50].ulValueLen, 0u);
    qv::freeTemplateCopy(t);
    EXPECT_EQ(t.count(), 0u);
}

} // namespace
