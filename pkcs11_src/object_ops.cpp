// The object functions of the host interface: create, copy, destroy, size,
// attribute reading and setting, and the search.
//
// The search does not look at the store: it hands out the handle of the
// card's certificate or of the card's private key, chosen by the size of the
// search template. Attribute reading always answers with the certificate,
// read afresh from the card. Objects the host creates are kept, changed and
// used through their handles; token objects are mirrored into the card
// areas.
#include <array>
#include <cstring>
#include <new>

#include "cardlib/icstore.h"
#include "common/bytes.h"
#include "pkcs11_src/objects.h"
#include "pkcs11_src/session.h"
#include "pkcs11_src/token_areas.h"

namespace qv {
namespace {

// The card key number passed with every card call of this module.
constexpr int kCardKeyNumber = 3;
constexpr std::size_t CERTIFICATE_BUFFER_SIZE = ICSTORE_CERT_BUFFER_SIZE;
// A template of three attributes looks for the certificate, one attribute
// for the private key.
constexpr CK_ULONG kCertificateTemplateSize = 3;
constexpr CK_ULONG kPrivateKeyTemplateSize = 1;

enum FindMode : std::uint32_t {
    kFindCertificate = 0,
    kFindPrivateKey = 1,
    kNoSearch = 0xFFFFFFFF,
};

// One mode for the whole library, shared by all sessions, kept across
// initialisation and finalisation.
std::uint32_t &findMode() {
    static std::uint32_t mode = kNoSearch;
    return mode;
}

std::uint8_t firstByte(const AttributeNode *node) {
    return node != nullptr && !node->value.empty() ? node->value[0] : 0;
}

// The token and private flags a template sets: the first byte of each
// CKA_TOKEN / CKA_PRIVATE value; later entries win, empty values change
// nothing.
void readFlags(const CK_ATTRIBUTE *pTemplate, CK_ULONG ulCount, std::uint32_t &isToken,
               std::uint32_t &isPrivate) {
    if (pTemplate == nullptr) return;
    for (CK_ULONG i = 0; i < ulCount; ++i) {
        const auto &entry = pTemplate[i];
        if (entry.ulValueLen == 0 || entry.pValue == nullptr) continue;
        const auto value = *static_cast<const std::uint8_t *>(entry.pValue);
        if (entry.type == CKA_TOKEN) isToken = value;
        if (entry.type == CKA_PRIVATE) isPrivate = value;
    }
}

// Gives a record a fresh CKA_OBJECT_SERIAL, replacing any it carries.
CK_RV giveSerial(ObjectRecord &record) {
    try {
        std::array<std::uint8_t, OBJECT_SERIAL_LENGTH> bytes{};
        ByteWriter(bytes).le32(newObjectSerial());
        TemplateCopy serial;
        serial.add(CKA_OBJECT_SERIAL, bytes);
        const CK_RV rv = setAttributes(record, serial.data(), serial.count());
        freeTemplateCopy(serial);
        return rv;
    } catch (const std::bad_alloc &) {
        return CKR_HOST_MEMORY;
    }
}

// The common last steps of create and copy: a token object gets its serial,
// the record joins the store, and a token object's entry joins its area.
// A failure of the area leaves the object in the store.
CK_RV storeObject(ObjectRecord &&record) {
    if (record.isToken == 1) {
        if (const CK_RV rv = giveSerial(record); rv != CKR_OK) return rv;
    }
    ObjectRecord *stored = nullptr;
    try {
        stored = appendObject(std::move(record));
    } catch (const std::bad_alloc &) {
        return CKR_GENERAL_ERROR;
    }
    if (stored->isToken != 1) return CKR_OK;
    return appendAreaEntry(*stored, stored->isPrivate);
}

} // namespace

CK_RV createObject(CK_SESSION_HANDLE hSession, CK_ATTRIBUTE_PTR pTemplate, CK_ULONG ulCount,
                   CK_OBJECT_HANDLE_PTR phObject) {
    if (phObject == nullptr) return CKR_ARGUMENTS_BAD;
    if (const CK_RV rv = checkTemplate(pTemplate, ulCount); rv != CKR_OK) return rv;
    *phObject = newObjectHandle();
    ObjectRecord record;
    record.hSession = hSession;
    record.handle = *phObject;
    if (appendAttributes(record, pTemplate, ulCount) != CKR_OK) return CKR_GENERAL_ERROR;
    readFlags(pTemplate, ulCount, record.isToken, record.isPrivate);
    return storeObject(std::move(record));
}

CK_RV copyObject(CK_SESSION_HANDLE hSession, CK_OBJECT_HANDLE hObject, CK_ATTRIBUTE_PTR pTemplate,
                 CK_ULONG ulCount, CK_OBJECT_HANDLE_PTR phNewObject) {
    if (phNewObject == nullptr) return CKR_ARGUMENTS_BAD;
    if (const CK_RV rv = checkTemplate(pTemplate, ulCount); rv != CKR_OK) return rv;
    *phNewObject = newObjectHandle();
    ObjectRecord *source = nullptr;
    if (const CK_RV rv = findObject(hObject, source); rv != CKR_OK) return rv;
    ObjectRecord record;
    record.hSession = hSession;
    record.handle = *phNewObject;
    record.isToken = source->isToken;
    record.isPrivate = source->isPrivate;
    if (copyAttributeList(record, *source) != CKR_OK) return CKR_GENERAL_ERROR;
    if (const CK_RV rv = setAttributes(record, pTemplate, ulCount); rv != CKR_OK) return rv;
    readFlags(pTemplate, ulCount, record.isToken, record.isPrivate);
    return storeObject(std::move(record));
}

CK_RV destroyObject(CK_SESSION_HANDLE, CK_OBJECT_HANDLE hObject) {
    ObjectRecord *record = nullptr;
    if (hObject == 0 || findObject(hObject, record) != CKR_OK) return CKR_OK;
    // The object's attributes, not its record flags, decide whether it has an
    // entry to remove. Without a serial there is no key to its entry, and the
    // area is left alone.
    const auto serial = objectSerial(*record);
    if (firstByte(findAttribute(record, CKA_TOKEN)) != 0 && serial) {
        const std::uint32_t area = firstByte(findAttribute(record, CKA_PRIVATE));
        std::uint32_t position = 0;
        if (const CK_RV rv = findAreaEntry(*serial, area, position); rv != CKR_OK) return rv;
        // A refused card write stays pending; the object goes all the same.
        replaceAreaEntry(position, nullptr, area);
    }
    removeObject(hObject);
    return CKR_OK;
}

CK_RV getObjectSize(CK_SESSION_HANDLE, CK_OBJECT_HANDLE hObject, CK_ULONG_PTR pulSize) {
    if (pulSize == nullptr) return CKR_ARGUMENTS_BAD;
    ObjectRecord *record = nullptr;
    if (const CK_RV rv = findObject(hObject, record); rv != CKR_OK) return rv;
    *pulSize = 24;
    return CKR_OK;
}

CK_RV getAttributeValue(CK_SESSION_HANDLE, CK_OBJECT_HANDLE, CK_ATTRIBUTE_PTR pTemplate,
                        CK_ULONG ulCount) {
    if (pTemplate == nullptr || ulCount == 0) return CKR_ARGUMENTS_BAD;
    std::array<std::uint8_t, CERTIFICATE_BUFFER_SIZE> certificate{};
    std::uint32_t length = 1;
    if (QVIC_ReadUserEncCert(kCardKeyNumber, certificate.data(), &length) != 0 || length == 0 ||
        length > certificate.size())
        return CKR_CANCEL;
    CK_ATTRIBUTE &first = pTemplate[0];
    if (first.pValue == nullptr) {
        first.ulValueLen = length;
        return CKR_OK;
    }
    if (first.ulValueLen < length) {
        first.ulValueLen = length;
        return CKR_BUFFER_TOO_SMALL;
    }
    std::memcpy(first.pValue, certificate.data(), length);
    first.ulValueLen = length;
    return CKR_OK;
}

CK_RV setAttributeValue(CK_SESSION_HANDLE, CK_OBJECT_HANDLE hObject, CK_ATTRIBUTE_PTR pTemplate,
                        CK_ULONG ulCount) {
    ObjectRecord *record = nullptr;
    if (const CK_RV rv = findObject(hObject, record); rv != CKR_OK) return rv;
    if (const CK_RV rv = checkTemplate(pTemplate, ulCount); rv != CKR_OK) return rv;
    if (const CK_RV rv = setAttributes(*record, pTemplate, ulCount); rv != CKR_OK) return rv;
    std::uint32_t token = record->isToken == 1 ? 1 : 0;
    std::uint32_t priv = record->isPrivate == 1 ? 1 : 0;
    readFlags(pTemplate, ulCount, token, priv);
    if (token == 0) return CKR_OK;
    record->isToken = 1;
    // Without a serial there is no key to an entry: the area stays as it is.
    const auto serial = objectSerial(*record);
    if (!serial) return CKR_OK;
    std::uint32_t position = 0;
    if (const CK_RV rv = findAreaEntry(*serial, priv, position); rv != CKR_OK) return rv;
    return replaceAreaEntry(position, record, priv);
}

CK_RV findObjectsInit(CK_SESSION_HANDLE, CK_ATTRIBUTE_PTR, CK_ULONG ulCount) {
    if (ulCount == kCertificateTemplateSize)
        findMode() = kFindCertificate;
    else if (ulCount == kPrivateKeyTemplateSize)
        findMode() = kFindPrivateKey;
    else
        return CKR_CANCEL;
    return CKR_OK;
}

CK_RV findObjects(CK_SESSION_HANDLE hSession, CK_OBJECT_HANDLE_PTR phObject,
                  CK_ULONG ulMaxObjectCount, CK_ULONG_PTR pulObjectCount) {
    SessionRecord *session = nullptr;
    if (const CK_RV rv = findSession(hSession, session); rv != CKR_OK) return rv;
    if (phObject == nullptr || pulObjectCount == nullptr) return CKR_ARGUMENTS_BAD;
    CK_OBJECT_HANDLE found = 0;
    if (findMode() == kFindCertificate)
        found = CARD_CERTIFICATE_HANDLE;
    else if (findMode() == kFindPrivateKey)
        found = CARD_PRIVATE_KEY_HANDLE;
    else
        return CKR_CANCEL;
    // The search keeps no position: every call yields the same handle.
    if (ulMaxObjectCount == 0) {
        *pulObjectCount = 0;
        return CKR_OK;
    }
    phObject[0] = found;
    *pulObjectCount = 1;
    return CKR_OK;
}

CK_RV findObjectsFinal(CK_SESSION_HANDLE hSession) {
    SessionRecord *session = nullptr;
    return findSession(hSession, session);
}

} // namespace qv
