// The object store: records with their attribute lists, handles, and the
// object functions of the host interface.
#ifndef QV_PKCS11_OBJECTS_H
#define QV_PKCS11_OBJECTS_H

#include <cstdint>
#include <vector>

#include "common/secure.h"
#include "pkcs11_src/cryptoki.h"

namespace qv {

// The two objects the card holds itself; the store has no record of them.
inline constexpr CK_OBJECT_HANDLE CARD_CERTIFICATE_HANDLE = 10000;
inline constexpr CK_OBJECT_HANDLE CARD_PRIVATE_KEY_HANDLE = 10001;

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

CK_RV initObjectStore();
CK_RV finalObjectStore();

// The record with that handle (valid until the object is destroyed or the
// library finalised), or CKR_OBJECT_HANDLE_INVALID.
CK_RV findObject(CK_OBJECT_HANDLE hObject, ObjectRecord *&record);
// The first attribute of that type, or nullptr (also for a null record).
const AttributeNode *findAttribute(const ObjectRecord *record, CK_ATTRIBUTE_TYPE type);
// Replaces the first attribute of each template type in place, appending
// types the record lacks.
CK_RV setAttributes(ObjectRecord &record, const CK_ATTRIBUTE *pTemplate, CK_ULONG ulCount);

// The object functions.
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

} // namespace qv

#endif
