// Real hosts driving the module: PyKCS11 signing with the card key, pkcs11-tool
// reading the certificate, and qvtool signing a file and verifying it through
// the module. Each signature is checked here with the certificate's key.
#include <cstdlib>
#include <fstream>
#include <iterator>

#include <gtest/gtest.h>

#include "tests/harness.h"
#include "tests/rsa_fixtures.h"

using namespace qvtest;

namespace {

// The system interpreter, which has the PyKCS11 package.
constexpr const char *PYTHON = "/usr/bin/python3";

Bytes readFile(const std::string &path) {
    std::ifstream in(path, std::ios::binary);
    return Bytes(std::istreambuf_iterator<char>(in), {});
}

void writeFile(const std::string &path, const std::string &text) {
    std::ofstream out(path, std::ios::binary);
    out << text;
}

// Hosts built without the sanitizers load a sanitized module only when the
// sanitizer runtime is preloaded into them. Returns false when that runtime
// cannot be found.
bool prepareExternalHosts(std::string &why) {
#if defined(__SANITIZE_ADDRESS__)
    ToolResult r = run({"gcc", "-print-file-name=libasan.so"});
    std::string runtime = r.out;
    while (!runtime.empty() && (runtime.back() == '\n' || runtime.back() == ' '))
        runtime.pop_back();
    if (r.status != 0 || runtime.find('/') == std::string::npos) {
        why = "the address sanitizer runtime was not found for preloading";
        return false;
    }
    // The C++ runtime comes right after it, so that the sanitizer finds the
    // exception functions it intercepts already loaded (PyKCS11 throws C++
    // exceptions of its own).
    const std::string preload = runtime + " libstdc++.so.6";
    setenv("LD_PRELOAD", preload.c_str(), 1);
    setenv("ASAN_OPTIONS", "detect_leaks=0", 1);
#endif
    (void)why;
    return true;
}

// Checks a signature of the SHA-1 DigestInfo of message with the key of the
// card's certificate.
void expectCardSignature(const Bytes &message, const Bytes &sig) {
    RsaPtr rsa = certificateKey(cardRead("cert"));
    ASSERT_NE(rsa, nullptr);
    unsigned char md[SHA_DIGEST_LENGTH];
    SHA1(message.data(), message.size(), md);
    EXPECT_EQ(RSA_verify(NID_sha1, md, sizeof md, sig.data(), static_cast<unsigned>(sig.size()),
                         rsa.get()),
              1);
}

class ClientTest : public ::testing::Test {
  protected:
    TestCard card;
    TempDir work;

    std::string path(const char *name) const { return work.path() + "/" + name; }

    void SetUp() override {
        std::string why;
        if (!prepareExternalHosts(why)) GTEST_SKIP() << why;
    }
};

// PyKCS11 signs a DigestInfo raw with CKM_RSA_PKCS. Its findObjects helper
// searches until a search reports no more objects, which this token never
// does, so the script finds the key with one low-level C_FindObjects call.
constexpr const char *PYKCS11_SIGN = R"py(
import sys
import PyKCS11
from PyKCS11 import LowLevel

module, info_hex, out = sys.argv[1:4]

def check(rv):
    if rv != PyKCS11.CKR_OK:
        raise PyKCS11.PyKCS11Error(rv)

lib = PyKCS11.PyKCS11Lib()
lib.load(module)
slot = lib.getSlotList(tokenPresent=True)[0]
session = lib.openSession(slot, PyKCS11.CKF_SERIAL_SESSION)
session.login("12345678")
template = session._template2ckattrlist([(PyKCS11.CKA_CLASS, PyKCS11.CKO_PRIVATE_KEY)])
found = LowLevel.ckobjlist(1)
check(session.lib.C_FindObjectsInit(session.session, template))
check(session.lib.C_FindObjects(session.session, found))
check(session.lib.C_FindObjectsFinal(session.session))
assert len(found) == 1
key = PyKCS11.CK_OBJECT_HANDLE(session)
key.assign(found[0].value())
print("key handle", key.value())
sig = session.sign(key, bytes.fromhex(info_hex), PyKCS11.Mechanism(PyKCS11.CKM_RSA_PKCS, None))
with open(out, "wb") as f:
    f.write(bytes(sig))
session.closeSession()
)py";

TEST_F(ClientTest, PyKcs11SignsADigestInfoRaw) {
    const Bytes message = toBytes("signed by PyKCS11");
    writeFile(path("sign.py"), PYKCS11_SIGN);
    ToolResult r = run(
        {PYTHON, path("sign.py"), QV_MODULE_PATH, toHex(sha1DigestInfo(message)), path("sig.bin")});
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_NE(r.out.find("key handle 10001"), std::string::npos) << r.out;
    const Bytes sig = readFile(path("sig.bin"));
    ASSERT_EQ(sig.size(), 128u);
    expectCardSignature(message, sig);
}

TEST_F(ClientTest, Pkcs11ToolReadsTheCertificate) {
    // --type, --id and --label make the three-attribute search that finds
    // the certificate.
    ToolResult r =
        run({"pkcs11-tool", "--module", QV_MODULE_PATH, "--read-object", "--type", "cert", "--id",
             "01", "--label", "certificate", "--output-file", path("cert.der")});
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    const Bytes cert = readFile(path("cert.der"));
    EXPECT_FALSE(cert.empty());
    EXPECT_EQ(cert, cardRead("cert"));
}

TEST_F(ClientTest, QvtoolSignsAFileAndVerifiesItThroughTheModule) {
    const std::string qvtool = QV_BINARY_DIR "/tools/qvtool";
    const std::string text = "a file signed with the card's key\n";
    writeFile(path("file.txt"), text);
    ToolResult r = run({qvtool, "sign", QV_MODULE_PATH, path("file.txt"), path("file.sig"),
                        "--cert", path("cert.der")});
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_EQ(readFile(path("cert.der")), cardRead("cert"));
    expectCardSignature(toBytes(text), readFile(path("file.sig")));

    r = run(
        {qvtool, "verify", QV_MODULE_PATH, path("file.txt"), path("file.sig"), path("cert.der")});
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_NE(r.out.find("signature verified"), std::string::npos) << r.out;

    // The module refuses the signature for other contents.
    writeFile(path("file.txt"), text + "!");
    r = run(
        {qvtool, "verify", QV_MODULE_PATH, path("file.txt"), path("file.sig"), path("cert.der")});
    EXPECT_NE(r.status, 0) << r.out;
    EXPECT_NE(r.out.find("CKR_SIGNATURE_INVALID"), std::string::npos) << r.out;
}

} // namespace
