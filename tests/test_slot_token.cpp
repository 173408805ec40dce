// The slot and its token: the slot list, the slot and token descriptions,
// the mechanism table and the PIN operations through the card.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "tests/harness.h"
#include "tests/text_fields.h"

using namespace qvtest;

namespace {

// Views the string's own bytes as a PIN without copying; the length passed beside it is what the
// module reads.
CK_UTF8CHAR *pinBytes(std::string &pin) { return reinterpret_cast<CK_UTF8CHAR *>(pin.data()); }

// There is no SetUp calling C_Initialize, so each test chooses when to initialise;
// SlotListReportsTheOneSlot queries the slot list before doing so.
struct SlotToken : ::testing::Test {
    TestCard card;
    Module m;
    CK_FUNCTION_LIST *f = m.functions();
};

} // namespace

TEST_F(SlotToken, SlotListReportsTheOneSlot) {
    // Before C_Initialize, the slot count is 1 whether or not only slots with a token are asked
    // for.
    for (CK_BBOOL present : {CK_BBOOL{CK_FALSE}, CK_BBOOL{CK_TRUE}}) {
        SCOPED_TRACE(int(present));
        // 7 is a fill value, so the write of 1 can be seen.
        CK_ULONG count = 7;
        EXPECT_EQ(f->C_GetSlotList(present, nullptr, &count), CKR_OK);
        EXPECT_EQ(count, 1u);
    }
    ASSERT_EQ(f->C_Initialize(nullptr), CKR_OK);
    CK_SLOT_ID slots[5] = {9, 9, 9, 9, 9};
    CK_ULONG count = 0;
    // A zero-length buffer is refused with the count set to 1 and no entry written.
    EXPECT_EQ(f->C_GetSlotList(CK_TRUE, slots, &count), CKR_BUFFER_TOO_SMALL);
    EXPECT_EQ(count, 1u);
    EXPECT_EQ(slots[0], 9u);
    count = 5;
    EXPECT_EQ(f->C_GetSlotList(CK_TRUE, slots, &count), CKR_OK);
    EXPECT_EQ(count, 1u);
    // Only the one entry is written; slots[1] keeps its fill.
    EXPECT_EQ(slots[0], 1u);
    EXPECT_EQ(slots[1], 9u);
}

TEST_F(SlotToken, SlotAndTokenDescriptions) {
    ASSERT_EQ(f->C_Initialize(nullptr), CKR_OK);
    CK_SLOT_INFO slot;
    // Zeroing the record means every text field compared below must have been written in full.
    std::memset(&slot, 0, sizeof slot);
    ASSERT_EQ(f->C_GetSlotInfo(1, &slot), CKR_OK);
    // Text fields are fixed width and compared over their whole width, so the blank padding is
    // part of each check.
    EXPECT_EQ(field(slot.slotDescription, 64),
              padded("TOVIX Security Slot for Netscape Communicator", 64));
    EXPECT_EQ(field(slot.manufacturerID, 32), padded("Tovix In Security", 32));
    EXPECT_EQ(slot.flags, CKF_TOKEN_PRESENT);
    EXPECT_EQ(slot.hardwareVersion.major, 1);
    EXPECT_EQ(slot.hardwareVersion.minor, 0);
    EXPECT_EQ(slot.firmwareVersion.major, 1);
    EXPECT_EQ(slot.firmwareVersion.minor, 0);

    CK_TOKEN_INFO token;
    std::memset(&token, 0, sizeof token);
    ASSERT_EQ(f->C_GetTokenInfo(1, &token), CKR_OK);
    EXPECT_EQ(field(token.label, 32), padded("TOVIX Software token", 32));
    EXPECT_EQ(field(token.manufacturerID, 32), padded("Tovix In Security", 32));
    EXPECT_EQ(field(token.model, 16), padded("model", 16));
    EXPECT_EQ(field(token.serialNumber, 16), padded("9900", 16));
    EXPECT_EQ(token.flags, 0x20Du);
    // These limits are the ones ReadWriteAndTotalLimits runs into: 3000 sessions in all, 2000 of
    // them read-write.
    EXPECT_EQ(token.ulMaxSessionCount, 3000u);
    EXPECT_EQ(token.ulSessionCount, 0u);
    EXPECT_EQ(token.ulMaxRwSessionCount, 2000u);
    EXPECT_EQ(token.ulRwSessionCount, 0u);
    EXPECT_EQ(token.ulMaxPinLen, 16u);
    EXPECT_EQ(token.ulMinPinLen, 8u);
    // All four memory figures report 0xFFFFFFFF.
    EXPECT_EQ(token.ulTotalPublicMemory, 0xFFFFFFFFu);
    EXPECT_EQ(token.ulFreePublicMemory, 0xFFFFFFFFu);
    EXPECT_EQ(token.ulTotalPrivateMemory, 0xFFFFFFFFu);
    EXPECT_EQ(token.ulFreePrivateMemory, 0xFFFFFFFFu);
    EXPECT_EQ(token.hardwareVersion.major, 3);
    EXPECT_EQ(token.hardwareVersion.minor, 0);
    EXPECT_EQ(token.firmwareVersion.major, 3);
    EXPECT_EQ(token.firmwareVersion.minor, 0);
    // The time field holds only spaces.
    EXPECT_EQ(field(token.utcTime, 16), std::string(16, ' '));
}

TEST_F(SlotToken, TokenCountsFollowTheSessions) {
    ASSERT_EQ(f->C_Initialize(nullptr), CKR_OK);
    CK_SESSION_HANDLE ro = 0, rw = 0;
    ASSERT_EQ(f->C_OpenSession(1, CKF_SERIAL_SESSION, nullptr, nullptr, &ro), CKR_OK);
    ASSERT_EQ(f->C_OpenSession(1, CKF_SERIAL_SESSION | CKF_RW_SESSION, nullptr, nullptr, &rw),
              CKR_OK);
    CK_TOKEN_INFO token;
    ASSERT_EQ(f->C_GetTokenInfo(1, &token), CKR_OK);
    EXPECT_EQ(token.ulSessionCount, 2u);
    EXPECT_EQ(token.ulRwSessionCount, 1u);
    // Closing the read-write session lowers both the total and the read-write count.
    ASSERT_EQ(f->C_CloseSession(rw), CKR_OK);
    ASSERT_EQ(f->C_GetTokenInfo(1, &token), CKR_OK);
    EXPECT_EQ(token.ulSessionCount, 1u);
    EXPECT_EQ(token.ulRwSessionCount, 0u);
}

TEST_F(SlotToken, MechanismListInTableOrder) {
    ASSERT_EQ(f->C_Initialize(nullptr), CKR_OK);
    CK_ULONG count = 0;
    ASSERT_EQ(f->C_GetMechanismList(1, nullptr, &count), CKR_OK);
    // A null list asks only for the count, 68 entries.
    EXPECT_EQ(count, 68u);

    std::vector<CK_MECHANISM_TYPE> list(100, 0xEEEE);
    // One entry short is refused, the count set to 68, and nothing written.
    count = 67;
    EXPECT_EQ(f->C_GetMechanismList(1, list.data(), &count), CKR_BUFFER_TOO_SMALL);
    EXPECT_EQ(count, 68u);
    EXPECT_EQ(list[0], 0xEEEEu) << "nothing written when the list is too small";

    count = 100;
    ASSERT_EQ(f->C_GetMechanismList(1, list.data(), &count), CKR_OK);
    ASSERT_EQ(count, 68u);
    // The order is that of the module's table, not of the values: among the vendor entries 6 and 5
    // come before 4.
    const std::vector<CK_MECHANISM_TYPE> expected = {CKM_RSA_PKCS_KEY_PAIR_GEN,
                                                     CKM_RSA_PKCS,
                                                     CKM_RSA_X_509,
                                                     CKM_MD2_RSA_PKCS,
                                                     CKM_MD5_RSA_PKCS,
                                                     CKM_SHA1_RSA_PKCS,
                                                     CKM_GENERIC_SECRET_KEY_GEN,
                                                     CKM_RC2_KEY_GEN,
                                                     CKM_RC2_ECB,
                                                     CKM_RC2_CBC,
                                                     CKM_RC2_CBC_PAD,
                                                     CKM_RC2_MAC_GENERAL,
                                                     CKM_RC2_MAC,
                                                     CKM_RC4_KEY_GEN,
                                                     CKM_RC4,
                                                     CKM_DES_KEY_GEN,
                                                     CKM_DES_ECB,
                                                     CKM_DES_CBC,
                                                     CKM_DES_CBC_PAD,
                                                     CKM_DES_MAC_GENERAL,
                                                     CKM_DES_MAC,
                                                     CKM_DES2_KEY_GEN,
                                                     CKM_DES3_KEY_GEN,
                                                     CKM_DES3_ECB,
                                                     CKM_DES3_CBC,
                                                     CKM_DES3_CBC_PAD,
                                                     CKM_DES3_MAC_GENERAL,
                                                     CKM_DES3_MAC,
                                                     CKM_IDEA_KEY_GEN,
                                                     CKM_IDEA_ECB,
                                                     CKM_IDEA_CBC,
                                                     CKM_IDEA_CBC_PAD,
                                                     CKM_IDEA_MAC_GENERAL,
                                                     CKM_IDEA_MAC,
                                                     CKM_MD2,
                                                     CKM_MD2_HMAC_GENERAL,
                                                     CKM_MD2_HMAC,
                                                     CKM_MD2_KEY_DERIVATION,
                                                     CKM_MD5,
                                                     CKM_MD5_HMAC_GENERAL,
                                                     CKM_MD5_HMAC,
                                                     CKM_MD5_KEY_DERIVATION,
                                                     CKM_SHA_1,
                                                     CKM_SHA_1_HMAC_GENERAL,
                                                     CKM_SHA_1_HMAC,
                                                     CKM_SHA1_KEY_DERIVATION,
                                                     CKM_PBE_MD2_DES_CBC,
                                                     CKM_PBE_MD5_DES_CBC,
                                                     CKM_PBE_SHA1_RC4_128,
                                                     CKM_PBE_SHA1_RC4_40,
                                                     CKM_PBE_SHA1_DES3_EDE_CBC,
                                                     CKM_PBE_SHA1_DES2_EDE_CBC,
                                                     CKM_PBE_SHA1_RC2_128_CBC,
                                                     CKM_PBE_SHA1_RC2_40_CBC,
                                                     CKM_PBA_SHA1_WITH_SHA1_HMAC,
                                                     CKM_SSL3_PRE_MASTER_KEY_GEN,
                                                     CKM_SSL3_MASTER_KEY_DERIVE,
                                                     CKM_SSL3_KEY_AND_MAC_DERIVE,
                                                     CKM_SSL3_MD5_MAC,
                                                     CKM_SSL3_SHA1_MAC,
                                                     0x80000001,
                                                     0x80000002,
                                                     0x80000003,
                                                     0x80000006,
                                                     0x80000005,
                                                     0x80000004,
                                                     0x80000007,
                                                     0x80000008};
    EXPECT_EQ(std::vector<CK_MECHANISM_TYPE>(list.begin(), list.begin() + 68), expected);
    EXPECT_EQ(list[68], 0xEEEEu);
}

TEST_F(SlotToken, MechanismInfo) {
    ASSERT_EQ(f->C_Initialize(nullptr), CKR_OK);
    struct Row {
        const char *name;
        CK_MECHANISM_TYPE type;
        CK_RV rv;
        CK_ULONG min, max;
        CK_FLAGS flags;
    };
    // Rows cover listed mechanisms and ones absent from the list above (DSA, CAST CBC, RSA 9796,
    // AES CBC and vendor number 9), which all get CKR_MECHANISM_INVALID.
    const Row rows[] = {
        {"RSA PKCS", CKM_RSA_PKCS, CKR_OK, 1024, 1024, 0x67B00},
        {"RSA key pair", CKM_RSA_PKCS_KEY_PAIR_GEN, CKR_OK, 1024, 1024, CKF_GENERATE_KEY_PAIR},
        {"MD5 reports key sizes", CKM_MD5, CKR_OK, 512, 1024, CKF_DIGEST},
        {"MD2", CKM_MD2, CKR_OK, 0, 0, CKF_DIGEST},
        {"SSL3 pre-master", CKM_SSL3_PRE_MASTER_KEY_GEN, CKR_OK, 48, 48, CKF_GENERATE},
        {"vendor 8", 0x80000008, CKR_OK, 16, 16, CKF_SIGN | CKF_VERIFY},
        {"disabled DSA", CKM_DSA, CKR_MECHANISM_INVALID, 0, 0, 0},
        {"disabled CAST CBC", CKM_CAST_CBC, CKR_MECHANISM_INVALID, 0, 0, 0},
        {"disabled RSA 9796", CKM_RSA_9796, CKR_MECHANISM_INVALID, 0, 0, 0},
        {"not in the table", CKM_AES_CBC, CKR_MECHANISM_INVALID, 0, 0, 0},
        {"vendor 9", 0x80000009, CKR_MECHANISM_INVALID, 0, 0, 0},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        // Filled with 7 so a field left unwritten would show.
        CK_MECHANISM_INFO info{7, 7, 7};
        ASSERT_EQ(f->C_GetMechanismInfo(1, row.type, &info), row.rv);
        // On an error only the return code is checked; the record's contents are not.
        if (row.rv != CKR_OK) continue;
        EXPECT_EQ(info.ulMinKeySize, row.min);
        EXPECT_EQ(info.ulMaxKeySize, row.max);
        EXPECT_EQ(info.flags, row.flags);
    }
    CK_MECHANISM_INFO info;
    // Only slot 1 exists, so slot 2 is refused.
    EXPECT_EQ(f->C_GetMechanismInfo(2, CKM_RSA_PKCS, &info), CKR_SLOT_ID_INVALID);
}

TEST_F(SlotToken, TokenAndPinCannotBeInitialised) {
    ASSERT_EQ(f->C_Initialize(nullptr), CKR_OK);
    std::string pin = "12345678";
    CK_UTF8CHAR label[32];
    std::memset(label, ' ', sizeof label);
    // C_InitToken on slot 1 returns CKR_HOST_MEMORY, while slot 3 gets CKR_SLOT_ID_INVALID, so the
    // slot is checked first.
    EXPECT_EQ(f->C_InitToken(1, pinBytes(pin), 8, label), CKR_HOST_MEMORY);
    EXPECT_EQ(f->C_InitToken(3, pinBytes(pin), 8, label), CKR_SLOT_ID_INVALID);
    // C_InitPIN on a handle that was never opened still returns CKR_HOST_MEMORY.
    EXPECT_EQ(f->C_InitPIN(999, pinBytes(pin), 8), CKR_HOST_MEMORY);
    // The PIN is unchanged.
    const CK_SESSION_HANDLE h = [&] {
        CK_SESSION_HANDLE s = 0;
        EXPECT_EQ(f->C_OpenSession(1, CKF_SERIAL_SESSION, nullptr, nullptr, &s), CKR_OK);
        return s;
    }();
    // The original PIN still logs in, so neither call changed it.
    EXPECT_EQ(f->C_Login(h, CKU_USER, pinBytes(pin), 8), CKR_OK);
}

TEST_F(SlotToken, SetPinGoesThroughTheCard) {
    const CK_SESSION_HANDLE h = initAndOpen(f);
    std::string oldPin = "12345678", newPin = "87654321", wrong = "00000000";
    // The session handle is not looked at.
    EXPECT_EQ(f->C_SetPIN(h + 50, pinBytes(wrong), 8, pinBytes(newPin), 8), CKR_PIN_INCORRECT);
    EXPECT_EQ(f->C_SetPIN(h + 50, pinBytes(oldPin), 8, pinBytes(newPin), 8), CKR_OK);
    // After the change the old PIN no longer logs in and the new one does.
    EXPECT_EQ(f->C_Login(h, CKU_USER, pinBytes(oldPin), 8), CKR_PIN_INCORRECT);
    EXPECT_EQ(f->C_Login(h, CKU_USER, pinBytes(newPin), 8), CKR_OK);
    // Only the stated length of each PIN counts.
    std::string longer = "87654321XYZ", next = "1122334455";
    // Only the first 8 bytes of the longer string are read as the old PIN, and only the first 9 of
    // next become the new PIN.
    EXPECT_EQ(f->C_SetPIN(h, pinBytes(longer), 8, pinBytes(next), 9), CKR_OK);
    EXPECT_EQ(f->C_Login(h, CKU_USER, pinBytes(next), 9), CKR_OK);
    // The full ten-byte string is one byte more than the stored PIN and is refused.
    EXPECT_EQ(f->C_Login(h, CKU_USER, pinBytes(next), 10), CKR_PIN_INCORRECT);

    EXPECT_EQ(f->C_SetPIN(h, nullptr, 8, pinBytes(newPin), 8), CKR_ARGUMENTS_BAD);
    EXPECT_EQ(f->C_SetPIN(h, pinBytes(next), 9, nullptr, 8), CKR_ARGUMENTS_BAD);
    EXPECT_EQ(f->C_Login(h, CKU_USER, pinBytes(next), 9), CKR_OK) << "PIN unchanged";
}
