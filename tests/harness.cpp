/*
 * Provides the test helpers: temporary and per-test card directories, loading the module with
 * dlopen and binding its function list, running a program with piped standard streams, thin
 * wrappers over the qvcard tool, hex conversion, and opening a session. TestCard writes QVCARD_DIR
 * into this process's environment, and run hands that environment to every child it starts, so
 * later qvcard calls reach the same card directory as the module. The card helpers report a
 * nonzero tool exit as a test failure but still return whatever output was captured.
 */
#include "tests/harness.h"

#include <dlfcn.h>
#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <sstream>
#include <stdexcept>

#include <gtest/gtest.h>

// Passed to posix_spawnp so each child inherits the current environment, QVCARD_DIR included.
extern char **environ;

namespace qvtest {

TempDir::TempDir() {
    // mkdtemp rewrites the trailing six X characters in place, so the string's own buffer becomes
    // the created directory's path.
    std::string templ = (std::filesystem::temp_directory_path() / "qvtest.XXXXXX").string();
    if (mkdtemp(templ.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
    path_ = templ;
}

TempDir::~TempDir() {
    std::error_code ec;
    // The error_code overload keeps the destructor from throwing when removal fails.
    std::filesystem::remove_all(path_, ec);
}

// The overwrite flag of 1 replaces any earlier value, so each TestCard redirects the card tool and
// library to its own directory.
TestCard::TestCard() { setenv("QVCARD_DIR", dir_.path().c_str(), 1); }

Module::Module(const char *path) {
    // RTLD_NOW resolves every symbol at load time, so an unresolved dependency fails here instead
    // of at a later call; RTLD_LOCAL keeps the module's symbols out of the global namespace.
    handle_ = dlopen(path, RTLD_NOW | RTLD_LOCAL);
    if (handle_ == nullptr) throw std::runtime_error(std::string("dlopen: ") + dlerror());
    auto getList = reinterpret_cast<CK_C_GetFunctionList>(dlsym(handle_, "C_GetFunctionList"));
    // A CKR_OK return with a null list is also rejected, so operator-> never hands out a null
    // table.
    if (getList == nullptr || getList(&functions_) != CKR_OK || functions_ == nullptr)
        throw std::runtime_error("C_GetFunctionList failed");
}

Module::~Module() {
    if (handle_ != nullptr) dlclose(handle_);
}

void *Module::symbol(const char *name) const { return dlsym(handle_, name); }

ToolResult run(const std::vector<std::string> &argv, const std::string &input) {
    ToolResult result;
    int inPipe[2], outPipe[2], errPipe[2];
    // If a pipe cannot be created, the result keeps status -1 and empty outputs.
    if (pipe(inPipe) != 0 || pipe(outPipe) != 0 || pipe(errPipe) != 0) return result;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, inPipe[0], 0);
    posix_spawn_file_actions_adddup2(&actions, outPipe[1], 1);
    posix_spawn_file_actions_adddup2(&actions, errPipe[1], 2);
    // After the dup2 actions the child closes all six original descriptors. Otherwise the child
    // would hold the write end of its own stdin pipe and never see end of file.
    for (int fd : {inPipe[0], inPipe[1], outPipe[0], outPipe[1], errPipe[0], errPipe[1]})
        posix_spawn_file_actions_addclose(&actions, fd);
    std::vector<char *> args;
    for (const auto &a : argv)
        args.push_back(const_cast<char *>(a.c_str()));
    args.push_back(nullptr);
    pid_t pid = 0;
    // With posix_spawnp, a name without a slash is searched for in PATH.
    const int rc = posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    // The parent closes the child's ends. If the write ends of the output pipes stayed open here,
    // the reads below would never reach end of file.
    close(inPipe[0]);
    close(outPipe[1]);
    close(errPipe[1]);
    if (rc != 0) {
        close(inPipe[1]);
        close(outPipe[0]);
        close(errPipe[0]);
        result.err = "spawn failed";
        return result;
    }
    // Feed the input, then drain both outputs without blocking on either.
    size_t written = 0;
    while (written < input.size()) {
        ssize_t n = write(inPipe[1], input.data() + written, input.size() - written);
        // A write error or a zero-length write stops feeding, and the rest of the input is
        // dropped.
        if (n <= 0) break;
        written += static_cast<size_t>(n);
    }
    // Closing the write end gives the child end of file on its standard input.
    close(inPipe[1]);
    pollfd fds[2] = {{outPipe[0], POLLIN, 0}, {errPipe[0], POLLIN, 0}};
    std::string *sinks[2] = {&result.out, &result.err};
    int open = 2;
    while (open > 0) {
        if (poll(fds, 2, -1) < 0) break;
        for (int i = 0; i < 2; ++i) {
            // A retired stream's fd is set to -1, which poll ignores and reports with revents of
            // 0.
            if (fds[i].fd < 0 || fds[i].revents == 0) continue;
            char buf[4096];
            ssize_t n = read(fds[i].fd, buf, sizeof buf);
            // Zero means end of file and a negative value means an error; either one retires that
            // stream and lowers the open count.
            if (n <= 0) {
                close(fds[i].fd);
                fds[i].fd = -1;
                --open;
            } else {
                sinks[i]->append(buf, static_cast<size_t>(n));
            }
        }
    }
    int status = 0;
    waitpid(pid, &status, 0);
    // A child ended by a signal reports -1, the same value as a run that never started.
    result.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return result;
}

// The tool's path is fixed at build time. Without it, every call fails with status -1 and a
// message in err.
ToolResult qvcard(const std::vector<std::string> &args) {
#ifdef QV_QVCARD_PATH
    std::vector<std::string> argv{QV_QVCARD_PATH};
    argv.insert(argv.end(), args.begin(), args.end());
    return run(argv);
#else
    (void)args;
    ToolResult r;
    r.err = "qvcard not built";
    return r;
#endif
}

Bytes cardRead(const std::string &what) {
    ToolResult r = qvcard({"read", what});
    EXPECT_EQ(r.status, 0) << r.err;
    return Bytes(r.out.begin(), r.out.end());
}

std::vector<std::string> cardLog() {
    ToolResult r = qvcard({"log"});
    EXPECT_EQ(r.status, 0) << r.err;
    std::vector<std::string> lines;
    std::istringstream in(r.out);
    // Empty lines are skipped, so a trailing newline adds no entry.
    for (std::string line; std::getline(in, line);)
        if (!line.empty()) lines.push_back(line);
    return lines;
}

void cardLogClear() {
    ToolResult r = qvcard({"log", "--clear"});
    EXPECT_EQ(r.status, 0) << r.err;
}

Bytes fromHex(const std::string &hex) {
    Bytes out;
    // nibble is -1 while no high half is pending. Characters that are not hex digits are skipped,
    // so "01 ab" yields {0x01, 0xab}, and an odd final digit is dropped.
    int nibble = -1;
    for (char c : hex) {
        int v;
        if (c >= '0' && c <= '9')
            v = c - '0';
        else if (c >= 'a' && c <= 'f')
            v = c - 'a' + 10;
        else if (c >= 'A' && c <= 'F')
            v = c - 'A' + 10;
        else
            continue;
        if (nibble < 0) {
            nibble = v;
        } else {
            out.push_back(static_cast<std::uint8_t>(nibble << 4 | v));
            nibble = -1;
        }
    }
    return out;
}

std::string toHex(const Bytes &bytes) {
    static const char *digits = "0123456789abcdef";
    std::string s;
    for (auto b : bytes) {
        // The high four bits pick the first digit and the low four the second, so 0xa5 becomes
        // "a5".
        s.push_back(digits[b >> 4]);
        s.push_back(digits[b & 15]);
    }
    return s;
}

Bytes toBytes(const std::string &text) { return Bytes(text.begin(), text.end()); }

CK_SESSION_HANDLE initAndOpen(CK_FUNCTION_LIST *f, CK_FLAGS flags) {
    EXPECT_EQ(f->C_Initialize(nullptr), CKR_OK);
    CK_SESSION_HANDLE h = 0;
    // The session opens on slot 1. If it fails, h stays 0 and the failure is recorded without
    // stopping the test.
    EXPECT_EQ(f->C_OpenSession(1, flags, nullptr, nullptr, &h), CKR_OK);
    return h;
}

} // namespace qvtest
