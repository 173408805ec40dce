// The exported surface: exactly the 68 Cryptoki names, the function list.
#include <gtest/gtest.h>

#include "tests/harness.h"

using namespace qvtest;

TEST(Exports, FunctionListIsVersionTwoZeroAndStable) {
    Module m;
    CK_FUNCTION_LIST *a = nullptr, *b = nullptr;
    auto getList = reinterpret_cast<CK_C_GetFunctionList>(m.symbol("C_GetFunctionList"));
    ASSERT_NE(getList, nullptr);
    ASSERT_EQ(getList(&a), CKR_OK);
    ASSERT_EQ(getList(&b), CKR_OK);
    EXPECT_EQ(a, b);
    EXPECT_EQ(a->version.major, 2);
    EXPECT_EQ(a->version.minor, 0);
}
