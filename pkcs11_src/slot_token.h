// The single slot and its token: descriptions, the session counts they
// carry, and the PIN operations.
#ifndef QV_PKCS11_SLOT_TOKEN_H
#define QV_PKCS11_SLOT_TOKEN_H

#include "pkcs11_src/cryptoki.h"

namespace qv {

// The identifier of the module's one slot.
inline constexpr CK_SLOT_ID kSlotId = 1;

CK_RV initSlotTable();
CK_RV finalizeSlotTable();
// CKR_OK if slotID names the slot of the table, else CKR_SLOT_ID_INVALID.
CK_RV findSlot(CK_SLOT_ID slotID);

// Session counts kept in the token description.
struct SessionCounts {
    CK_ULONG sessions, maxSessions, rwSessions, maxRwSessions;
};
CK_RV getSessionCounts(CK_SLOT_ID slotID, SessionCounts &counts);
// Adds delta (+1 or -1) to the session count and, when rw, to the read-write
// count. A count never goes below 0.
void adjustSessionCounts(bool rw, int delta);
void resetSessionCounts();

// Has the card check the user PIN (ulPinLen bytes at pPin): CKR_OK when it
// is right, CKR_PIN_INCORRECT when the card refuses it, CKR_ARGUMENTS_BAD for
// a null pPin with a nonzero length.
CK_RV checkUserPin(CK_UTF8CHAR_PTR pPin, CK_ULONG ulPinLen);

CK_RV getSlotList(CK_BBOOL tokenPresent, CK_SLOT_ID_PTR pSlotList, CK_ULONG_PTR pulCount);
CK_RV getSlotInfo(CK_SLOT_ID slotID, CK_SLOT_INFO_PTR pInfo);
CK_RV getTokenInfo(CK_SLOT_ID slotID, CK_TOKEN_INFO_PTR pInfo);
CK_RV initToken(CK_SLOT_ID slotID, CK_UTF8CHAR_PTR pPin, CK_ULONG ulPinLen, CK_UTF8CHAR_PTR pLabel);
CK_RV initPIN(CK_SESSION_HANDLE hSession, CK_UTF8CHAR_PTR pPin, CK_ULONG ulPinLen);
CK_RV setPIN(CK_SESSION_HANDLE hSession, CK_UTF8CHAR_PTR pOldPin, CK_ULONG ulOldLen,
             CK_UTF8CHAR_PTR pNewPin, CK_ULONG ulNewLen);

// Mechanism table.
CK_RV buildMechanismTable(CK_SLOT_ID slotID);
CK_RV getMechanismList(CK_SLOT_ID slotID, CK_MECHANISM_TYPE_PTR pMechanismList,
                       CK_ULONG_PTR pulCount);
CK_RV getMechanismInfo(CK_SLOT_ID slotID, CK_MECHANISM_TYPE type, CK_MECHANISM_INFO_PTR pInfo);

} // namespace qv

#endif
