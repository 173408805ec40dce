// qvtool: a small PKCS#11 host. It loads a module by path and performs the
// typical request of a host that signs with the card: find the card's key and
// certificate, read the certificate, sign the SHA-1 DigestInfo of a file.
//
//   qvtool info   MODULE
//   qvtool cert   MODULE OUT.der
//   qvtool sign   MODULE FILE SIG [--pin PIN] [--cert OUT.der]
//   qvtool verify MODULE FILE SIG CERT.der
#include <dlfcn.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <iostream>
#include <iterator>
#include <string>
#include <vector>

#include <openssl/evp.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>

#include "pkcs11_src/cryptoki.h"

namespace {

using Bytes = std::vector<unsigned char>;

// Names only the codes this tool is likely to meet; every other code prints as "CKR_?", and check
// also prints its hex value.
const char *rvName(CK_RV rv) {
    switch (rv) {
    case CKR_OK:
        return "CKR_OK";
    case CKR_CANCEL:
        return "CKR_CANCEL";
    case CKR_HOST_MEMORY:
        return "CKR_HOST_MEMORY";
    case CKR_GENERAL_ERROR:
        return "CKR_GENERAL_ERROR";
    case CKR_ARGUMENTS_BAD:
        return "CKR_ARGUMENTS_BAD";
    case CKR_PIN_INCORRECT:
        return "CKR_PIN_INCORRECT";
    case CKR_SIGNATURE_INVALID:
        return "CKR_SIGNATURE_INVALID";
    case CKR_BUFFER_TOO_SMALL:
        return "CKR_BUFFER_TOO_SMALL";
    case CKR_CRYPTOKI_NOT_INITIALIZED:
        return "CKR_CRYPTOKI_NOT_INITIALIZED";
    default:
        return "CKR_?";
    }
}

// Reports a failed call and ends the program.
struct Failure {
    // The failed call or message; main prints it as "qvtool: <what> failed".
    std::string what;
};

// Prints every result, successes included, in a 22-column call field. It throws on anything but
// CKR_OK, so no later call runs, and Host's destructor then cleans up.
void check(CK_RV rv, const char *call) {
    std::printf("  %-22s %s (0x%lx)\n", call, rvName(rv), static_cast<unsigned long>(rv));
    if (rv != CKR_OK) throw Failure{call};
}

// Strips only trailing blanks from a blank-padded Cryptoki field; for example, "abc" followed by
// 29 blanks gives "abc". NULs are kept.
std::string text(const unsigned char *field, size_t n) {
    std::string s(reinterpret_cast<const char *>(field), n);
    while (!s.empty() && s.back() == ' ')
        s.pop_back();
    return s;
}

Bytes readFile(const std::string &path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) throw Failure{"cannot read " + path};
    return Bytes(std::istreambuf_iterator<char>(in), {});
}

void writeFile(const std::string &path, const Bytes &data) {
    std::ofstream out(path, std::ios::binary);
    out.write(reinterpret_cast<const char *>(data.data()),
              static_cast<std::streamsize>(data.size()));
    // Checked after the write, so both a failed open and a failed write are reported.
    if (!out) throw Failure{"cannot write " + path};
}

// The SHA-1 DigestInfo of data.
Bytes sha1DigestInfo(const Bytes &data) {
    // A fixed DigestInfo prefix of 15 bytes, followed by the 20-byte SHA-1 digest, for 35 bytes in
    // all. CKM_RSA_PKCS only pads, so the host must build the DigestInfo itself.
    static const unsigned char prefix[] = {0x30, 0x21, 0x30, 0x09, 0x06, 0x05, 0x2B, 0x0E,
                                           0x03, 0x02, 0x1A, 0x05, 0x00, 0x04, 0x14};
    Bytes info(prefix, prefix + sizeof prefix);
    unsigned char md[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    EVP_Digest(data.data(), data.size(), md, &len, EVP_sha1(), nullptr);
    info.insert(info.end(), md, md + len);
    return info;
}

// Owns the loaded module, its function list and one session. The constructor loads and initialises
// the module. The destructor undoes this in reverse order (close session, finalize, unload),
// skipping any step that close() or finalize() has already done, since those reset the state.
class Host {
  public:
    explicit Host(const std::string &modulePath) {
        // RTLD_NOW resolves every symbol at load, so unresolved ones fail here rather than
        // mid-run; RTLD_LOCAL keeps the module's symbols out of the global namespace.
        handle_ = dlopen(modulePath.c_str(), RTLD_NOW | RTLD_LOCAL);
        if (handle_ == nullptr) throw Failure{std::string("dlopen: ") + dlerror()};
        auto getList = reinterpret_cast<CK_C_GetFunctionList>(dlsym(handle_, "C_GetFunctionList"));
        if (getList == nullptr) throw Failure{"no C_GetFunctionList"};
        check(getList(&f_), "C_GetFunctionList");
        // If C_Initialize fails, initialized_ stays false, so the destructor skips C_Finalize but
        // still unloads the module.
        check(f_->C_Initialize(nullptr), "C_Initialize");
        initialized_ = true;
    }
    ~Host() {
        if (session_ != 0) f_->C_CloseSession(session_);
        if (initialized_) f_->C_Finalize(nullptr);
        if (handle_ != nullptr) dlclose(handle_);
    }
    Host(const Host &) = delete;
    Host &operator=(const Host &) = delete;

    CK_FUNCTION_LIST *f() const { return f_; }

    // Two calls: the count first, then the list. CK_TRUE asks only for slots with a token present.
    CK_SLOT_ID firstSlot() {
        CK_ULONG count = 0;
        check(f_->C_GetSlotList(CK_TRUE, nullptr, &count), "C_GetSlotList");
        if (count == 0) throw Failure{"no slot"};
        std::vector<CK_SLOT_ID> slots(count);
        check(f_->C_GetSlotList(CK_TRUE, slots.data(), &count), "C_GetSlotList");
        std::printf("  slot %lu\n", static_cast<unsigned long>(slots[0]));
        return slots[0];
    }

    void tokenInfo(CK_SLOT_ID slot) {
        CK_TOKEN_INFO info{};
        check(f_->C_GetTokenInfo(slot, &info), "C_GetTokenInfo");
        std::printf("  token \"%s\" by \"%s\", serial \"%s\"\n",
                    text(info.label, sizeof info.label).c_str(),
                    text(info.manufacturerID, sizeof info.manufacturerID).c_str(),
                    text(info.serialNumber, sizeof info.serialNumber).c_str());
    }

    void open(CK_SLOT_ID slot) {
        // No CKF_RW_SESSION, so this is a read-only serial session.
        check(f_->C_OpenSession(slot, CKF_SERIAL_SESSION, nullptr, nullptr, &session_),
              "C_OpenSession");
    }

    void login(const std::string &pin) {
        // Copied because C_Login takes a non-const pointer.
        Bytes p(pin.begin(), pin.end());
        check(f_->C_Login(session_, CKU_USER, p.data(), p.size()), "C_Login");
    }

    // One search: init with the template, one C_FindObjects, final.
    CK_OBJECT_HANDLE find(std::vector<CK_ATTRIBUTE> templ, const char *what) {
        check(f_->C_FindObjectsInit(session_, templ.data(), templ.size()), "C_FindObjectsInit");
        CK_OBJECT_HANDLE h = 0;
        CK_ULONG n = 0;
        // Asks for a single handle, so with several matches only the first is used.
        check(f_->C_FindObjects(session_, &h, 1, &n), "C_FindObjects");
        check(f_->C_FindObjectsFinal(session_), "C_FindObjectsFinal");
        if (n == 0) throw Failure{std::string("no ") + what + " found"};
        std::printf("  %s handle %lu\n", what, static_cast<unsigned long>(h));
        return h;
    }

    CK_OBJECT_HANDLE findKey() {
        // Any private-key object matches; no key type or id is checked.
        CK_OBJECT_CLASS cls = CKO_PRIVATE_KEY;
        return find({{CKA_CLASS, &cls, sizeof cls}}, "private key");
    }

    // Limited to X.509 certificates stored on the token. The value is read in two calls: one to
    // learn its length, then one to fill a buffer of that size.
    Bytes readCertificate() {
        CK_OBJECT_CLASS cls = CKO_CERTIFICATE;
        CK_CERTIFICATE_TYPE type = CKC_X_509;
        CK_BBOOL yes = CK_TRUE;
        CK_OBJECT_HANDLE cert = find({{CKA_CLASS, &cls, sizeof cls},
                                      {CKA_CERTIFICATE_TYPE, &type, sizeof type},
                                      {CKA_TOKEN, &yes, sizeof yes}},
                                     "certificate");
        CK_ATTRIBUTE value{CKA_VALUE, nullptr, 0};
        check(f_->C_GetAttributeValue(session_, cert, &value, 1), "C_GetAttributeValue");
        Bytes der(value.ulValueLen);
        value.pValue = der.data();
        check(f_->C_GetAttributeValue(session_, cert, &value, 1), "C_GetAttributeValue");
        der.resize(value.ulValueLen);
        std::printf("  certificate of %zu bytes\n", der.size());
        return der;
    }

    Bytes sign(CK_OBJECT_HANDLE key, const Bytes &data) {
        // CKM_RSA_PKCS does no hashing; the data must already be a DigestInfo.
        CK_MECHANISM mech{CKM_RSA_PKCS, nullptr, 0};
        check(f_->C_SignInit(session_, &mech, key), "C_SignInit");
        CK_ULONG len = 0;
        Bytes in(data);
        // A null output asks only for the signature length; the buffer is then sized to it for the
        // real call.
        check(f_->C_Sign(session_, in.data(), in.size(), nullptr, &len), "C_Sign (length)");
        Bytes sig(len);
        check(f_->C_Sign(session_, in.data(), in.size(), sig.data(), &len), "C_Sign");
        sig.resize(len);
        return sig;
    }

    void close() {
        check(f_->C_CloseSession(session_), "C_CloseSession");
        // Zeroed so the destructor does not close the session a second time.
        session_ = 0;
    }

    void finalize() {
        check(f_->C_Finalize(nullptr), "C_Finalize");
        // Cleared so the destructor does not finalize again.
        initialized_ = false;
    }

    CK_SESSION_HANDLE session() const { return session_; }

  private:
    void *handle_ = nullptr;
    CK_FUNCTION_LIST *f_ = nullptr;
    CK_SESSION_HANDLE session_ = 0;
    bool initialized_ = false;
};

int info(const std::string &module) {
    Host host(module);
    CK_INFO info{};
    check(host.f()->C_GetInfo(&info), "C_GetInfo");
    std::printf("  library \"%s\" by \"%s\", Cryptoki %d.%d\n",
                text(info.libraryDescription, sizeof info.libraryDescription).c_str(),
                text(info.manufacturerID, sizeof info.manufacturerID).c_str(),
                info.cryptokiVersion.major, info.cryptokiVersion.minor);
    CK_SLOT_ID slot = host.firstSlot();
    host.tokenInfo(slot);
    CK_ULONG count = 0;
    // A null list asks only for the count of mechanisms.
    check(host.f()->C_GetMechanismList(slot, nullptr, &count), "C_GetMechanismList");
    std::printf("  %lu mechanisms\n", static_cast<unsigned long>(count));
    host.finalize();
    return 0;
}

int cert(const std::string &module, const std::string &out) {
    Host host(module);
    // Reads the certificate without logging in.
    host.open(host.firstSlot());
    writeFile(out, host.readCertificate());
    host.close();
    host.finalize();
    std::printf("wrote %s\n", out.c_str());
    return 0;
}

int sign(const std::string &module, const std::string &file, const std::string &sigOut,
         const std::string &pin, const std::string &certOut) {
    // The file is read before the module is loaded, so a missing input fails without touching the
    // module.
    const Bytes data = readFile(file);
    Host host(module);
    CK_SLOT_ID slot = host.firstSlot();
    host.tokenInfo(slot);
    host.open(slot);
    host.login(pin);
    CK_OBJECT_HANDLE key = host.findKey();
    Bytes der = host.readCertificate();
    // The key and the certificate are found before signing in the same session. The outputs are
    // written only after the session is closed and the module finalized.
    Bytes sig = host.sign(key, sha1DigestInfo(data));
    host.close();
    host.finalize();
    writeFile(sigOut, sig);
    std::printf("wrote %s (%zu-byte signature of the SHA-1 DigestInfo of %s)\n", sigOut.c_str(),
                sig.size(), file.c_str());
    if (!certOut.empty()) {
        writeFile(certOut, der);
        std::printf("wrote %s\n", certOut.c_str());
    }
    return 0;
}

// Verifies in the module: a public-key object made from the certificate's
// key, then CKM_SHA1_RSA_PKCS verification of the file.
int verify(const std::string &module, const std::string &file, const std::string &sigFile,
           const std::string &certFile) {
    Bytes data = readFile(file);
    Bytes sig = readFile(sigFile);
    Bytes der = readFile(certFile);
    const unsigned char *p = der.data();
    // d2i_X509 advances p past the parsed bytes, which is why a copy of der.data() is passed.
    X509 *x509 = d2i_X509(nullptr, &p, static_cast<long>(der.size()));
    if (x509 == nullptr) throw Failure{"not a DER certificate: " + certFile};
    EVP_PKEY *pkey = X509_get_pubkey(x509);
    BIGNUM *n = nullptr, *e = nullptr;
    const bool ok = pkey != nullptr && EVP_PKEY_get_bn_param(pkey, "n", &n) == 1 &&
                    EVP_PKEY_get_bn_param(pkey, "e", &e) == 1;
    Bytes modulus, exponent;
    if (ok) {
        modulus.resize(BN_num_bytes(n));
        exponent.resize(BN_num_bytes(e));
        BN_bn2bin(n, modulus.data());
        BN_bn2bin(e, exponent.data());
    }
    // Everything is freed before the possible throw, on both paths.
    BN_free(n);
    BN_free(e);
    EVP_PKEY_free(pkey);
    X509_free(x509);
    if (!ok) throw Failure{"the certificate holds no RSA key"};

    Host host(module);
    host.open(host.firstSlot());
    CK_OBJECT_CLASS cls = CKO_PUBLIC_KEY;
    CK_KEY_TYPE type = CKK_RSA;
    CK_BBOOL yes = CK_TRUE;
    // A session object built from the certificate's key, with CKA_VERIFY set.
    CK_ATTRIBUTE templ[] = {{CKA_CLASS, &cls, sizeof cls},
                            {CKA_KEY_TYPE, &type, sizeof type},
                            {CKA_VERIFY, &yes, sizeof yes},
                            {CKA_MODULUS, modulus.data(), modulus.size()},
                            {CKA_PUBLIC_EXPONENT, exponent.data(), exponent.size()}};
    CK_OBJECT_HANDLE key = 0;
    check(host.f()->C_CreateObject(host.session(), templ, 5, &key), "C_CreateObject");
    // CKM_SHA1_RSA_PKCS hashes inside the module, so the raw file is passed, whereas sign builds
    // the DigestInfo itself.
    CK_MECHANISM mech{CKM_SHA1_RSA_PKCS, nullptr, 0};
    check(host.f()->C_VerifyInit(host.session(), &mech, key), "C_VerifyInit");
    check(host.f()->C_Verify(host.session(), data.data(), data.size(), sig.data(), sig.size()),
          "C_Verify");
    check(host.f()->C_DestroyObject(host.session(), key), "C_DestroyObject");
    host.close();
    host.finalize();
    std::printf("signature verified\n");
    return 0;
}

int usage() {
    std::fprintf(stderr, "usage:\n"
                         "  qvtool info   MODULE\n"
                         "  qvtool cert   MODULE OUT.der\n"
                         "  qvtool sign   MODULE FILE SIG [--pin PIN] [--cert OUT.der]\n"
                         "  qvtool verify MODULE FILE SIG CERT.der\n");
    // Exit status 2 marks a usage error; 1 marks a failed call.
    return 2;
}

} // namespace

int main(int argc, char **argv) {
    // Dispatches by subcommand and exact argument count. Any other shape falls through to usage.
    std::vector<std::string> args(argv + 1, argv + argc);
    try {
        if (args.size() == 2 && args[0] == "info") return info(args[1]);
        if (args.size() == 3 && args[0] == "cert") return cert(args[1], args[2]);
        if (args.size() >= 4 && args[0] == "sign") {
            // The built-in PIN is used when --pin is absent.
            std::string pin = "12345678", certOut;
            // Options start after the three sign operands. An unknown option, or one without its
            // value, gives usage.
            for (size_t i = 4; i < args.size(); ++i) {
                if (args[i] == "--pin" && i + 1 < args.size())
                    pin = args[++i];
                else if (args[i] == "--cert" && i + 1 < args.size())
                    certOut = args[++i];
                else
                    return usage();
            }
            return sign(args[1], args[2], args[3], pin, certOut);
        }
        if (args.size() == 5 && args[0] == "verify")
            return verify(args[1], args[2], args[3], args[4]);
    } catch (const Failure &f) {
        std::fprintf(stderr, "qvtool: %s failed\n", f.what.c_str());
        return 1;
    }
    return usage();
}
