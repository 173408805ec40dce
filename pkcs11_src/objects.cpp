// Object records, their handles and attribute lists.
//
// Records live in one list, oldest first, and are found through an index by
// handle, so that creating, finding and destroying an object costs the same
// however many objects the store holds. List nodes never move: a record's
// address stays valid until it is removed.
#include "pkcs11_src/objects.h"

#include <cstring>
#include <list>
#include <new>
#include <unordered_map>

#include "common/bytes.h"

namespace qv {
namespace {

struct Store {
    std::list<ObjectRecord> records;
    std::unordered_map<CK_OBJECT_HANDLE, std::list<ObjectRecord>::iterator> index;
    // How many live attributes carry each 4-byte CKA_OBJECT_SERIAL value.
    std::unordered_map<std::uint32_t, std::uint32_t> serialsInUse;
    std::uint32_t nextHandle = 1;
    // Not reset by initialisation: the card area images outlive it, and a
    // serial handed out again could match an entry of an earlier object.
    std::uint32_t nextSerial = 1;
};

Store &store() {
    static Store s;
    return s;
}

std::optional<std::uint32_t> serialValue(const AttributeNode &node) {
    if (node.type != CKA_OBJECT_SERIAL || node.value.size() != OBJECT_SERIAL_LENGTH)
        return std::nullopt;
    std::uint32_t v = 0;
    ByteReader(node.value).le32(v);
    return v;
}

// Forgets the serials of the first `count` attributes of the record.
void forgetSerials(const ObjectRecord &record, std::size_t count) noexcept {
    auto &inUse = store().serialsInUse;
    for (std::size_t i = 0; i < count && i < record.attributes.size(); ++i) {
        auto v = serialValue(record.attributes[i]);
        if (!v) continue;
        auto it = inUse.find(*v);
        if (it != inUse.end() && --it->second == 0) inUse.erase(it);
    }
}

void forgetSerials(const ObjectRecord &record) noexcept {
    forgetSerials(record, record.attributes.size());
}

// Counts the record's serials as in use; all or none of them.
void noteSerials(const ObjectRecord &record) {
    std::size_t done = 0;
    try {
        for (; done < record.attributes.size(); ++done)
            if (auto v = serialValue(record.attributes[done])) ++store().serialsInUse[*v];
    } catch (...) {
        forgetSerials(record, done);
        throw;
    }
}

bool isLinked(const ObjectRecord &record) {
    const auto &index = store().index;
    auto it = index.find(record.handle);
    return it != index.end() && &*it->second == &record;
}

// Runs a change of the record's attributes, keeping the serial registry in
// step when the record is in the store.
template <class Change> CK_RV changeAttributes(ObjectRecord &record, Change &&change) {
    const bool linked = isLinked(record);
    if (linked) forgetSerials(record);
    CK_RV rv = CKR_OK;
    try {
        rv = change();
    } catch (const std::bad_alloc &) {
        rv = CKR_HOST_MEMORY;
    }
    if (linked) noteSerials(record);
    return rv;
}

void assignValue(SecureBytes &value, const CK_ATTRIBUTE &entry) {
    const auto *src = static_cast<const std::uint8_t *>(entry.pValue);
    if (entry.ulValueLen == 0 || src == nullptr) {
        value.clear();
        return;
    }
    value.assign(src, src + entry.ulValueLen);
}

CK_RV appendEntries(ObjectRecord &record, const CK_ATTRIBUTE *pTemplate, CK_ULONG ulCount) {
    if (pTemplate == nullptr || ulCount == 0) return CKR_OK;
    for (CK_ULONG i = 0; i < ulCount; ++i) {
        AttributeNode node;
        node.type = pTemplate[i].type;
        assignValue(node.value, pTemplate[i]);
        record.attributes.push_back(std::move(node));
    }
    return CKR_OK;
}

AttributeNode *firstOfType(ObjectRecord &record, CK_ATTRIBUTE_TYPE type) {
    for (auto &node : record.attributes)
        if (node.type == type) return &node;
    return nullptr;
}

} // namespace

void TemplateCopy::add(CK_ATTRIBUTE_TYPE type, std::span<const std::uint8_t> value) {
    values_.emplace_back(value.begin(), value.end());
    auto &stored = values_.back();
    entries_.push_back(CK_ATTRIBUTE{type, stored.empty() ? nullptr : stored.data(),
                                    static_cast<CK_ULONG>(stored.size())});
}

void TemplateCopy::clear() noexcept {
    entries_.clear();
    values_.clear();
}

CK_RV initObjectStore() {
    finalObjectStore();
    store().nextHandle = 1;
    return CKR_OK;
}

CK_RV finalObjectStore() {
    auto &s = store();
    s.index.clear();
    s.records.clear();
    s.serialsInUse.clear();
    return CKR_OK;
}

CK_OBJECT_HANDLE newObjectHandle() {
    auto &s = store();
    for (;;) {
        const CK_OBJECT_HANDLE h = s.nextHandle;
        if (++s.nextHandle == 0) s.nextHandle = 1;
        if (!s.index.contains(h)) return h;
    }
}

std::uint32_t newObjectSerial() {
    auto &s = store();
    for (;;) {
        const std::uint32_t v = s.nextSerial;
        if (++s.nextSerial == 0) s.nextSerial = 1;
        if (!s.serialsInUse.contains(v)) return v;
    }
}

void setNextObjectHandle(std::uint32_t next) { store().nextHandle = next; }
void setNextObjectSerial(std::uint32_t next) { store().nextSerial = next; }

ObjectRecord *appendObject(ObjectRecord &&record) {
    auto &s = store();
    s.records.push_back(std::move(record));
    auto it = std::prev(s.records.end());
    try {
        s.index.emplace(it->handle, it);
    } catch (...) {
        s.records.erase(it);
        throw;
    }
    try {
        noteSerials(*it);
    } catch (...) {
        s.index.erase(it->handle);
        s.records.erase(it);
        throw;
    }
    return &*it;
}

void removeObject(CK_OBJECT_HANDLE handle) {
    auto &s = store();
    auto found = s.index.find(handle);
    if (found == s.index.end()) return;
    auto it = found->second;
    forgetSerials(*it);
    s.index.erase(found);
    s.records.erase(it);
}

CK_RV findObject(CK_OBJECT_HANDLE hObject, ObjectRecord *&record) {
    auto &index = store().index;
    auto it = index.find(hObject);
    if (it == index.end()) return CKR_OBJECT_HANDLE_INVALID;
    record = &*it->second;
    return CKR_OK;
}

const AttributeNode *findAttribute(const ObjectRecord *record, CK_ATTRIBUTE_TYPE type) {
    if (record == nullptr) return nullptr;
    for (const auto &node : record->attributes)
        if (node.type == type) return &node;
    return nullptr;
}

std::optional<std::uint32_t> objectSerial(const ObjectRecord &record) {
    const AttributeNode *node = findAttribute(&record, CKA_OBJECT_SERIAL);
    return node != nullptr ? serialValue(*node) : std::nullopt;
}

CK_RV checkTemplate(const CK_ATTRIBUTE *pTemplate, CK_ULONG ulCount) {
    if (ulCount == 0) return CKR_OK;
    if (pTemplate == nullptr) return CKR_ARGUMENTS_BAD;
    for (CK_ULONG i = 0; i < ulCount; ++i)
        if (pTemplate[i].pValue == nullptr && pTemplate[i].ulValueLen != 0)
            return CKR_ARGUMENTS_BAD;
    return CKR_OK;
}

CK_RV appendAttributes(ObjectRecord &record, const CK_ATTRIBUTE *pTemplate, CK_ULONG ulCount) {
    return changeAttributes(record, [&] { return appendEntries(record, pTemplate, ulCount); });
}

CK_RV setAttributes(ObjectRecord &record, const CK_ATTRIBUTE *pTemplate, CK_ULONG ulCount) {
    if (pTemplate == nullptr || ulCount == 0) return CKR_OK;
    return changeAttributes(record, [&] {
        for (CK_ULONG i = 0; i < ulCount; ++i) {
            AttributeNode *node = firstOfType(record, pTemplate[i].type);
            if (node == nullptr) {
                appendEntries(record, &pTemplate[i], 1);
                continue;
            }
            // Build the new value first: a failed allocation leaves the old.
            SecureBytes value;
            assignValue(value, pTemplate[i]);
            node->value = std::move(value);
        }
        return CKR_OK;
    });
}

CK_RV copyAttributeList(ObjectRecord &record, const ObjectRecord &source) {
    if (&record == &source) return CKR_ARGUMENTS_BAD;
    return changeAttributes(record, [&] {
        for (const auto &node : source.attributes)
            record.attributes.push_back(node);
        return CKR_OK;
    });
}

} // namespace qv
