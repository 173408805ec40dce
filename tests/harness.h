// Test harness: loads the built module as a host does, on a software card in
// a fresh directory, and reaches the card through the qvcard tool.
#ifndef QV_TESTS_HARNESS_H
#define QV_TESTS_HARNESS_H

#include <cstdint>
#include <string>
#include <vector>

#include "pkcs11_src/cryptoki.h"

namespace qvtest {

using Bytes = std::vector<std::uint8_t>;

// A fresh temporary directory, removed with everything in it at the end.
class TempDir {
  public:
    TempDir();
    ~TempDir();
    TempDir(const TempDir &) = delete;
    TempDir &operator=(const TempDir &) = delete;
    const std::string &path() const { return path_; }

  private:
    std::string path_;
};

// A card directory of its own for this test: QVCARD_DIR points to it from
// construction on (set it before the module is loaded).
class TestCard {
  public:
    TestCard();
    const std::string &dir() const { return dir_.path(); }

  private:
    TempDir dir_;
};

// The module, loaded with dlopen and bound through C_GetFunctionList.
class Module {
  public:
    explicit Module(const char *path = QV_MODULE_PATH);
    ~Module();
    Module(const Module &) = delete;
    Module &operator=(const Module &) = delete;
    CK_FUNCTION_LIST *operator->() const { return functions_; }
    CK_FUNCTION_LIST *functions() const { return functions_; }
    // Looks up an exported symbol by name (nullptr when absent).
    void *symbol(const char *name) const;

  private:
    void *handle_ = nullptr;
    CK_FUNCTION_LIST *functions_ = nullptr;
};

struct ToolResult {
    int status = -1;
    std::string out;
    std::string err;
};

// Runs a program with arguments (no shell), capturing its output.
ToolResult run(const std::vector<std::string> &argv, const std::string &input = "");
// Runs the card tool against the current QVCARD_DIR.
ToolResult qvcard(const std::vector<std::string> &args);
// The bytes `qvcard read WHAT` prints.
Bytes cardRead(const std::string &what);
// Card-library calls logged since the last clear, one line each.
std::vector<std::string> cardLog();
void cardLogClear();

Bytes fromHex(const std::string &hex);
std::string toHex(const Bytes &bytes);
Bytes toBytes(const std::string &text);

// C_Initialize(NULL), C_OpenSession(1, flags); asserts success.
CK_SESSION_HANDLE initAndOpen(CK_FUNCTION_LIST *f,
                              CK_FLAGS flags = CKF_SERIAL_SESSION | CKF_RW_SESSION);

} // namespace qvtest

#endif
