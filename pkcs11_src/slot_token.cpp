#include "pkcs11_src/slot_token.h"

#include <cstring>

#include "cardlib/icstore.h"
#include "common/secure.h"
#include "pkcs11_src/library.h"

namespace qv {
namespace {

// The card library's selector for the user PIN.
constexpr int kUserPinKey = 3;

struct SlotRecord {
    // 0 until the first initialisation, then the slot's identifier 1.
    CK_SLOT_ID slotID = 0;
    CK_SLOT_INFO slotInfo{};
    CK_TOKEN_INFO tokenInfo{};
};

// The one slot of the module. Its description stays after finalisation.
struct SlotTable {
    SlotRecord slot;
};

SlotTable &slotTable() {
    static SlotTable s;
    return s;
}

constexpr CK_ULONG kUnknownMemory = 0xFFFFFFFFUL;

void describeSlot(CK_SLOT_INFO &info) {
    fillBlankPadded(info.slotDescription, "TOVIX Security Slot for Netscape Communicator");
    fillBlankPadded(info.manufacturerID, kManufacturerId);
    info.flags = CKF_TOKEN_PRESENT;
    info.hardwareVersion = {1, 0};
    info.firmwareVersion = {1, 0};
}

void describeToken(CK_TOKEN_INFO &info) {
    fillBlankPadded(info.label, "TOVIX Software token");
    fillBlankPadded(info.manufacturerID, kManufacturerId);
    fillBlankPadded(info.model, "model");
    fillBlankPadded(info.serialNumber, "9900");
    info.flags =
        CKF_RNG | CKF_LOGIN_REQUIRED | CKF_USER_PIN_INITIALIZED | CKF_DUAL_CRYPTO_OPERATIONS;
    info.ulMaxSessionCount = 3000;
    info.ulSessionCount = 0;
    info.ulMaxRwSessionCount = 2000;
    info.ulRwSessionCount = 0;
    info.ulMaxPinLen = 16;
    info.ulMinPinLen = 8;
    info.ulTotalPublicMemory = kUnknownMemory;
    info.ulFreePublicMemory = kUnknownMemory;
    info.ulTotalPrivateMemory = kUnknownMemory;
    info.ulFreePrivateMemory = kUnknownMemory;
    info.hardwareVersion = {3, 0};
    info.firmwareVersion = {3, 0};
    fillBlankPadded(info.utcTime, "");
}

// The card library takes PINs without a length, as NUL-terminated strings:
// the PIN is copied, reading the host's buffer no further than its stated
// length, into a buffer that is wiped when released. A null pPin stands for
// the empty PIN when ulPinLen is 0.
CK_RV terminatedPin(const CK_UTF8CHAR *pPin, CK_ULONG ulPinLen, SecureBytes &pin) {
    if (pPin == nullptr && ulPinLen != 0) return CKR_ARGUMENTS_BAD;
    if (ulPinLen >= pin.max_size()) return CKR_HOST_MEMORY;
    pin.assign(ulPinLen + 1, 0);
    if (ulPinLen != 0) std::memcpy(pin.data(), pPin, ulPinLen);
    return CKR_OK;
}

void adjust(CK_ULONG &count, int delta) {
    if (delta > 0) {
        count += static_cast<CK_ULONG>(delta);
    } else {
        const auto down = static_cast<CK_ULONG>(-delta);
        count = count > down ? count - down : 0;
    }
}

} // namespace

CK_RV initSlotTable() {
    SlotRecord &slot = slotTable().slot;
    describeSlot(slot.slotInfo);
    describeToken(slot.tokenInfo);
    slot.slotID = kSlotId;
    return buildMechanismTable(kSlotId);
}

CK_RV finalizeSlotTable() { return CKR_OK; }

CK_RV findSlot(CK_SLOT_ID slotID) {
    return slotID == slotTable().slot.slotID ? CKR_OK : CKR_SLOT_ID_INVALID;
}

CK_RV getSessionCounts(CK_SLOT_ID slotID, SessionCounts &counts) {
    if (findSlot(slotID) != CKR_OK) return CKR_SLOT_ID_INVALID;
    const CK_TOKEN_INFO &info = slotTable().slot.tokenInfo;
    counts = {info.ulSessionCount, info.ulMaxSessionCount, info.ulRwSessionCount,
              info.ulMaxRwSessionCount};
    return CKR_OK;
}

void adjustSessionCounts(bool rw, int delta) {
    CK_TOKEN_INFO &info = slotTable().slot.tokenInfo;
    adjust(info.ulSessionCount, delta);
    if (rw) adjust(info.ulRwSessionCount, delta);
}

void resetSessionCounts() {
    CK_TOKEN_INFO &info = slotTable().slot.tokenInfo;
    info.ulSessionCount = 0;
    info.ulRwSessionCount = 0;
}

CK_RV checkUserPin(CK_UTF8CHAR_PTR pPin, CK_ULONG ulPinLen) {
    SecureBytes pin;
    const CK_RV rv = terminatedPin(pPin, ulPinLen, pin);
    if (rv != CKR_OK) return rv;
    return QVIC_ChkUsrPIN(kUserPinKey, pin.data()) == 0 ? CKR_OK : CKR_PIN_INCORRECT;
}

CK_RV getSlotList(CK_BBOOL, CK_SLOT_ID_PTR pSlotList, CK_ULONG_PTR pulCount) {
    if (pulCount == nullptr) return CKR_ARGUMENTS_BAD;
    if (pSlotList == nullptr) {
        *pulCount = 1;
        return CKR_OK;
    }
    const CK_ULONG room = *pulCount;
    *pulCount = 1;
    if (room == 0) return CKR_BUFFER_TOO_SMALL;
    pSlotList[0] = kSlotId;
    return CKR_OK;
}

CK_RV getSlotInfo(CK_SLOT_ID slotID, CK_SLOT_INFO_PTR pInfo) {
    if (findSlot(slotID) != CKR_OK) return CKR_SLOT_ID_INVALID;
    if (pInfo == nullptr) return CKR_ARGUMENTS_BAD;
    *pInfo = slotTable().slot.slotInfo;
    return CKR_OK;
}

CK_RV getTokenInfo(CK_SLOT_ID slotID, CK_TOKEN_INFO_PTR pInfo) {
    if (findSlot(slotID) != CKR_OK) return CKR_SLOT_ID_INVALID;
    if (pInfo == nullptr) return CKR_ARGUMENTS_BAD;
    *pInfo = slotTable().slot.tokenInfo;
    return CKR_OK;
}

// The token cannot be re-initialised and the user PIN cannot be set from the
// host: both answer with a fixed code and change nothing.
CK_RV initToken(CK_SLOT_ID, CK_UTF8CHAR_PTR, CK_ULONG, CK_UTF8CHAR_PTR) { return CKR_HOST_MEMORY; }
CK_RV initPIN(CK_SESSION_HANDLE, CK_UTF8CHAR_PTR, CK_ULONG) { return CKR_HOST_MEMORY; }

CK_RV setPIN(CK_SESSION_HANDLE, CK_UTF8CHAR_PTR pOldPin, CK_ULONG ulOldLen, CK_UTF8CHAR_PTR pNewPin,
             CK_ULONG ulNewLen) {
    SecureBytes oldPin, newPin;
    CK_RV rv = terminatedPin(pOldPin, ulOldLen, oldPin);
    if (rv != CKR_OK) return rv;
    if ((rv = terminatedPin(pNewPin, ulNewLen, newPin)) != CKR_OK) return rv;
    if (QVIC_ChgUsrPIN(kUserPinKey, oldPin.data(), newPin.data()) != 0) return CKR_PIN_INCORRECT;
    // The card is asked to confirm the new PIN; it may hold it already when
    // this check fails.
    return QVIC_ChkUsrPIN(kUserPinKey, newPin.data()) == 0 ? CKR_OK : CKR_PIN_INCORRECT;
}

} // namespace qv
