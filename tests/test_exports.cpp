// The exported surface: exactly the 68 Cryptoki names, the function list.
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/harness.h"

using namespace qvtest;

// C_GetFunctionList must succeed twice and return the same pointer both times, so the list is one
// shared object, and that list must report Cryptoki version 2.0.
TEST(Exports, FunctionListIsVersionTwoZeroAndStable) {
    Module m;
    CK_FUNCTION_LIST *a = nullptr, *b = nullptr;
    // The entry point is looked up by name in the loaded module rather than linked in, so the test
    // goes through the dynamic symbol table.
    auto getList = reinterpret_cast<CK_C_GetFunctionList>(m.symbol("C_GetFunctionList"));
    ASSERT_NE(getList, nullptr);
    ASSERT_EQ(getList(&a), CKR_OK);
    ASSERT_EQ(getList(&b), CKR_OK);
    EXPECT_EQ(a, b);
    EXPECT_EQ(a->version.major, 2);
    EXPECT_EQ(a->version.minor, 0);
}

namespace {

// The 68 Cryptoki 2.0 names, in function-list order.
const std::vector<std::string> kNames = {"C_Initialize",
                                         "C_Finalize",
                                         "C_GetInfo",
                                         "C_GetFunctionList",
                                         "C_GetSlotList",
                                         "C_GetSlotInfo",
                                         "C_GetTokenInfo",
                                         "C_GetMechanismList",
                                         "C_GetMechanismInfo",
                                         "C_InitToken",
                                         "C_InitPIN",
                                         "C_SetPIN",
                                         "C_OpenSession",
                                         "C_CloseSession",
                                         "C_CloseAllSessions",
                                         "C_GetSessionInfo",
                                         "C_GetOperationState",
                                         "C_SetOperationState",
                                         "C_Login",
                                         "C_Logout",
                                         "C_CreateObject",
                                         "C_CopyObject",
                                         "C_DestroyObject",
                                         "C_GetObjectSize",
                                         "C_GetAttributeValue",
                                         "C_SetAttributeValue",
                                         "C_FindObjectsInit",
                                         "C_FindObjects",
                                         "C_FindObjectsFinal",
                                         "C_EncryptInit",
                                         "C_Encrypt",
                                         "C_EncryptUpdate",
                                         "C_EncryptFinal",
                                         "C_DecryptInit",
                                         "C_Decrypt",
                                         "C_DecryptUpdate",
                                         "C_DecryptFinal",
                                         "C_DigestInit",
                                         "C_Digest",
                                         "C_DigestUpdate",
                                         "C_DigestKey",
                                         "C_DigestFinal",
                                         "C_SignInit",
                                         "C_Sign",
                                         "C_SignUpdate",
                                         "C_SignFinal",
                                         "C_SignRecoverInit",
                                         "C_SignRecover",
                                         "C_VerifyInit",
                                         "C_Verify",
                                         "C_VerifyUpdate",
                                         "C_VerifyFinal",
                                         "C_VerifyRecoverInit",
                                         "C_VerifyRecover",
                                         "C_DigestEncryptUpdate",
                                         "C_DecryptDigestUpdate",
                                         "C_SignEncryptUpdate",
                                         "C_DecryptVerifyUpdate",
                                         "C_GenerateKey",
                                         "C_GenerateKeyPair",
                                         "C_WrapKey",
                                         "C_UnwrapKey",
                                         "C_DeriveKey",
                                         "C_SeedRandom",
                                         "C_GenerateRandom",
                                         "C_GetFunctionStatus",
                                         "C_CancelFunction",
                                         "C_WaitForSlotEvent"};

} // namespace

// Lists the module file's defined dynamic symbols with nm and requires the set to equal kNames
// exactly. A missing name fails, and so does any extra exported symbol.
TEST(Exports, DynamicSymbolsAreExactlyTheCryptokiNames) {
    ToolResult nm = run({"nm", "-D", "--defined-only", QV_MODULE_PATH});
    ASSERT_EQ(nm.status, 0) << nm.err;
    std::set<std::string> exported;
    std::istringstream lines(nm.out);
    for (std::string line; std::getline(lines, line);) {
        std::istringstream fields(line);
        std::string address, type, name;
        // Each nm line is read as address, type letter and name; a line with no third field leaves
        // name empty and is skipped.
        fields >> address >> type >> name;
        if (!name.empty()) exported.insert(name);
    }
    // A set would quietly merge a duplicated name, so the count is checked first to catch an edit
    // that drops or repeats an entry of the table.
    ASSERT_EQ(kNames.size(), 68u);
    EXPECT_EQ(exported, std::set<std::string>(kNames.begin(), kNames.end()));
}

// Reads the function list as an array of pointers starting at its C_Initialize field. The fields
// must therefore be pointer-sized and laid out in kNames order, and slot i must hold the same
// address as the exported symbol of the same name.
TEST(Exports, FunctionListHoldsTheExportsInStandardOrder) {
    Module m;
    auto *slots = reinterpret_cast<void **>(&m->C_Initialize);
    for (std::size_t i = 0; i < kNames.size(); ++i) {
        SCOPED_TRACE(kNames[i]);
        EXPECT_EQ(slots[i], m.symbol(kNames[i].c_str()));
    }
    // The four dual-function updates share one entry, as do the two
    // parallel-function slots.
    EXPECT_EQ(m.symbol("C_DigestEncryptUpdate"), m.symbol("C_DecryptVerifyUpdate"));
    EXPECT_EQ(m.symbol("C_DecryptDigestUpdate"), m.symbol("C_SignEncryptUpdate"));
    EXPECT_EQ(m.symbol("C_DigestEncryptUpdate"), m.symbol("C_SignEncryptUpdate"));
    EXPECT_EQ(m.symbol("C_GetFunctionStatus"), m.symbol("C_CancelFunction"));
}
