// A real Cryptoki client, OpenSC's pkcs11-tool, driving the built module.
#include <gtest/gtest.h>

#include <dlfcn.h>

#include <sstream>
#include <string>
#include <vector>

#include "tests/harness.h"

using namespace qvtest;

namespace {

// In a sanitizer build the module needs the ASan runtime, which must come
// first in an uninstrumented program: it is preloaded from where this test
// program found it.
std::vector<std::string> toolPrefix() {
#if defined(__SANITIZE_ADDRESS__)
    Dl_info info{};
    void *sym = dlsym(RTLD_DEFAULT, "__asan_init");
    if (sym == nullptr || dladdr(sym, &info) == 0 || info.dli_fname == nullptr) return {};
    return {"env", std::string("LD_PRELOAD=") + info.dli_fname, "ASAN_OPTIONS=detect_leaks=0"};
#else
    return {};
#endif
}

struct Pkcs11Tool : ::testing::Test {
    TestCard card;

    void SetUp() override {
        ToolResult probe = tool({"--help"});
        if (probe.status < 0 || probe.err == "spawn failed")
            GTEST_SKIP() << "pkcs11-tool cannot be run here";
    }

    ToolResult tool(const std::vector<std::string> &args) {
        std::vector<std::string> argv = toolPrefix();
        argv.insert(argv.end(), {"pkcs11-tool", "--module", QV_MODULE_PATH});
        argv.insert(argv.end(), args.begin(), args.end());
        return run(argv);
    }
};

bool contains(const std::string &text, const std::string &part) {
    return text.find(part) != std::string::npos;
}

} // namespace

TEST_F(Pkcs11Tool, LibraryInformation) {
    const ToolResult r = tool({"-I"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(contains(r.out, "Cryptoki version 2.0")) << r.out;
    EXPECT_TRUE(contains(r.out, "Manufacturer     Tovix In Security\n")) << r.out;
    EXPECT_TRUE(contains(r.out, "Library          Tovix PKCS#11 Library (ver 1.0)")) << r.out;
}

TEST_F(Pkcs11Tool, SlotAndToken) {
    for (const char *option : {"-L", "-T"}) {
        SCOPED_TRACE(option);
        const ToolResult r = tool({option});
        ASSERT_EQ(r.status, 0) << r.err;
        EXPECT_TRUE(contains(r.out, "Slot 0 (0x1): TOVIX Security Slot for Netscape Communicator"))
            << r.out;
    }
    const ToolResult r = tool({"-L", "-v"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(contains(r.out, "token label        : TOVIX Software token\n")) << r.out;
    EXPECT_TRUE(contains(r.out, "token manufacturer : Tovix In Security\n")) << r.out;
    EXPECT_TRUE(contains(r.out, "serial num         : 9900\n")) << r.out;
    EXPECT_TRUE(contains(r.out, "pin min/max        : 8/16")) << r.out;
}

TEST_F(Pkcs11Tool, MechanismsInTableOrder) {
    const ToolResult r = tool({"-M"});
    ASSERT_EQ(r.status, 0) << r.err;
    std::vector<std::string> names;
    std::istringstream in(r.out);
    bool listing = false;
    for (std::string line; std::getline(in, line);) {
        if (line == "Supported mechanisms:") {
            listing = true;
        } else if (listing && line.rfind("  ", 0) == 0) {
            names.push_back(line.substr(2, line.find(',') - 2));
        }
    }
    const std::vector<std::string> expected = {"RSA-PKCS-KEY-PAIR-GEN",
                                               "RSA-PKCS",
                                               "RSA-X-509",
                                               "MD2-RSA-PKCS",
                                               "MD5-RSA-PKCS",
                                               "SHA1-RSA-PKCS",
                                               "GENERIC-SECRET-KEY-GEN",
                                               "RC2-KEY-GEN",
                                               "RC2-ECB",
                                               "RC2-CBC",
                                               "RC2-CBC-PAD",
                                               "RC2-MAC-GENERAL",
                                               "RC2-MAC",
                                               "RC4-KEY-GEN",
                                               "RC4",
                                               "DES-KEY-GEN",
                                               "DES-ECB",
                                               "DES-CBC",
                                               "DES-CBC-PAD",
                                               "DES-MAC-GENERAL",
                                               "DES-MAC",
                                               "DES2-KEY-GEN",
                                               "DES3-KEY-GEN",
                                               "DES3-ECB",
                                               "DES3-CBC",
                                               "DES3-CBC-PAD",
                                               "DES3-MAC-GENERAL",
                                               "DES3-MAC",
                                               "IDEA-KEY-GEN",
                                               "IDEA-ECB",
                                               "IDEA-CBC",
                                               "IDEA-CBC-PAD",
                                               "IDEA-MAC-GENERAL",
                                               "IDEA-MAC",
                                               "MD2",
                                               "MD2-HMAC-GENERAL",
                                               "MD2-HMAC",
                                               "MD2-KEY-DERIVATION",
                                               "MD5",
                                               "MD5-HMAC-GENERAL",
                                               "MD5-HMAC",
                                               "MD5-KEY-DERIVATION",
                                               "SHA-1",
                                               "SHA-1-HMAC-GENERAL",
                                               "SHA-1-HMAC",
                                               "SHA1-KEY-DERIVATION",
                                               "PBE-MD2-DES-CBC",
                                               "PBE-MD5-DES-CBC",
                                               "PBE-SHA1-RC4-128",
                                               "PBE-SHA1-RC4-40",
                                               "PBE-SHA1-DES3-EDE-CBC",
                                               "PBE-SHA1-DES2-EDE-CBC",
                                               "PBE-SHA1-RC2-128-CBC",
                                               "PBE-SHA1-RC2-40-CBC",
                                               "PBA-SHA1-WITH-SHA1-HMAC",
                                               "SSL3-PRE-MASTER-KEY-GEN",
                                               "SSL3-MASTER-KEY-DERIVE",
                                               "SSL3-KEY-AND-MAC-DERIVE",
                                               "SSL3-MD5-MAC",
                                               "SSL3-SHA1-MAC",
                                               "mechtype-0x80000001",
                                               "mechtype-0x80000002",
                                               "mechtype-0x80000003",
                                               "mechtype-0x80000006",
                                               "mechtype-0x80000005",
                                               "mechtype-0x80000004",
                                               "mechtype-0x80000007",
                                               "mechtype-0x80000008"};
    EXPECT_EQ(names, expected) << r.out;
    EXPECT_TRUE(contains(r.out, "  RSA-PKCS, keySize={1024,1024}, encrypt, decrypt, sign, "
                                "sign_recover, verify, verify_recover, wrap, unwrap\n"))
        << r.out;
    EXPECT_TRUE(contains(r.out, "  MD5, keySize={512,1024}, digest\n")) << r.out;
}

TEST_F(Pkcs11Tool, LoginWithTheUserPin) {
    const ToolResult ok = tool({"--login", "--pin", "12345678", "-M"});
    EXPECT_EQ(ok.status, 0) << ok.err;
    const ToolResult wrong = tool({"--login", "--pin", "87654321", "-M"});
    EXPECT_NE(wrong.status, 0);
    EXPECT_TRUE(contains(wrong.err, "CKR_PIN_INCORRECT")) << wrong.err;
}
