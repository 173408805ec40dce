// The object store: records with their attribute lists, handles, and the
// object functions of the host interface.
#ifndef QV_PKCS11_OBJECTS_H
#define QV_PKCS11_OBJECTS_H

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "common/secure.h"
#include "pkcs11_src/cryptoki.h"

namespace qv {

// The two objects the card holds itself; the store has no record of them.
inline constexpr CK_OBJECT_HANDLE CARD_CERTIFICATE_HANDLE = 10000;
inline constexpr CK_OBJECT_HANDLE CARD_PRIVATE_KEY_HANDLE = 10001;

// Length of a CKA_OBJECT_SERIAL value: the key of a token object's entry in
// its card area.
inline constexpr std::size_t OBJECT_SERIAL_LENGTH = 4;

// One attribute of one object. An empty value stands for a NULL value of
// length 0.
struct AttributeNode {
    CK_ATTRIBUTE_TYPE type = 0;
    SecureBytes value;
};

struct ObjectRecord {
    // First byte of CKA_TOKEN / CKA_PRIVATE as given at creation (0 when
    // absent). Only isToken == 1 makes a token object.
    std::uint32_t isToken = 0;
    std::uint32_t isPrivate = 0;
    CK_SESSION_HANDLE hSession = 0;
    CK_OBJECT_HANDLE handle = 0;
    // In the order in which they arrived; duplicates are kept.
    std::vector<AttributeNode> attributes;
};

// A template the library builds itself (the serial of a new token object,
// the attributes of a generated key). It owns its values; they are wiped
// when the copy is released.
class TemplateCopy {
  public:
    void add(CK_ATTRIBUTE_TYPE type, std::span<const std::uint8_t> value);
    CK_ATTRIBUTE *data() noexcept { return entries_.data(); }
    CK_ULONG count() const noexcept { return static_cast<CK_ULONG>(entries_.size()); }
    // Releases every value (wiped) and empties the template.
    void clear() noexcept;

  private:
    std::vector<CK_ATTRIBUTE> entries_;
    std::vector<SecureBytes> values_;
};
inline void freeTemplateCopy(TemplateCopy &copy) noexcept { copy.clear(); }

CK_RV initObjectStore();
CK_RV finalObjectStore();

// The record with that handle (valid until the object is destroyed or the
// library finalised), or CKR_OBJECT_HANDLE_INVALID.
CK_RV findObject(CK_OBJECT_HANDLE hObject, ObjectRecord *&record);
// The first attribute of that type, or nullptr (also for a null record).
const AttributeNode *findAttribute(const ObjectRecord *record, CK_ATTRIBUTE_TYPE type);
// The 4-byte CKA_OBJECT_SERIAL of the record: its first attribute of that
// type, when that value is exactly 4 bytes long.
std::optional<std::uint32_t> objectSerial(const ObjectRecord &record);
// Appends the template's attributes, in order, as copies.
CK_RV appendAttributes(ObjectRecord &record, const CK_ATTRIBUTE *pTemplate, CK_ULONG ulCount);
// Replaces the first attribute of each template type in place, appending
// types the record lacks.
CK_RV setAttributes(ObjectRecord &record, const CK_ATTRIBUTE *pTemplate, CK_ULONG ulCount);
// Appends copies of every attribute of source to record, in order.
CK_RV copyAttributeList(ObjectRecord &record, const ObjectRecord &source);
// Checks a host template before anything is changed: a NULL array with a
// non-zero count, or an entry with a NULL value and a non-zero length, is
// CKR_ARGUMENTS_BAD.
CK_RV checkTemplate(const CK_ATTRIBUTE *pTemplate, CK_ULONG ulCount);

// The object functions. createObject and setAttributeValue are also the
// object steps of key generation, unwrapping and derivation.
CK_RV createObject(CK_SESSION_HANDLE hSession, CK_ATTRIBUTE_PTR pTemplate, CK_ULONG ulCount,
                   CK_OBJECT_HANDLE_PTR phObject);
CK_RV copyObject(CK_SESSION_HANDLE hSession, CK_OBJECT_HANDLE hObject, CK_ATTRIBUTE_PTR pTemplate,
                 CK_ULONG ulCount, CK_OBJECT_HANDLE_PTR phNewObject);
CK_RV destroyObject(CK_SESSION_HANDLE hSession, CK_OBJECT_HANDLE hObject);
CK_RV getObjectSize(CK_SESSION_HANDLE hSession, CK_OBJECT_HANDLE hObject, CK_ULONG_PTR pulSize);
CK_RV getAttributeValue(CK_SESSION_HANDLE hSession, CK_OBJECT_HANDLE hObject,
                        CK_ATTRIBUTE_PTR pTemplate, CK_ULONG ulCount);
CK_RV setAttributeValue(CK_SESSION_HANDLE hSession, CK_OBJECT_HANDLE hObject,
                        CK_ATTRIBUTE_PTR pTemplate, CK_ULONG ulCount);
CK_RV findObjectsInit(CK_SESSION_HANDLE hSession, CK_ATTRIBUTE_PTR pTemplate, CK_ULONG ulCount);
CK_RV findObjects(CK_SESSION_HANDLE hSession, CK_OBJECT_HANDLE_PTR phObject,
                  CK_ULONG ulMaxObjectCount, CK_ULONG_PTR pulObjectCount);
CK_RV findObjectsFinal(CK_SESSION_HANDLE hSession);

// Store internals used by the object functions.
// The next free handle: never 0, never the handle of a live object.
CK_OBJECT_HANDLE newObjectHandle();
// Links a record at the tail of the store; the returned pointer stays valid
// until the object is removed.
ObjectRecord *appendObject(ObjectRecord &&record);
// Unlinks and frees the record with that handle; nothing when absent.
void removeObject(CK_OBJECT_HANDLE handle);
// A fresh serial value that no live object carries.
std::uint32_t newObjectSerial();

// Test hooks: set the next handle and the next serial to try.
void setNextObjectHandle(std::uint32_t next);
void setNextObjectSerial(std::uint32_t next);

} // namespace qv

#endif
