// qvcard: provisions and inspects the software card in $QVCARD_DIR (else
// ${XDG_DATA_HOME:-$HOME/.local/share}/qvcard). Every command but init and
// log first creates the default card where there is none.
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>

#include "cardlib/soft/card_layout.h"
#include "cardlib/soft/card_ops.h"
#include "cardlib/tool/tool.h"

namespace qv::card::tool {

namespace {

// Inputs are capped at 1,048,576 bytes; readInput checks after each chunk and fails once the data
// exceeds this.
constexpr std::size_t kInputMax = 1 << 20;

constexpr const char kUsage[] =
    "usage: qvcard COMMAND ...\n"
    "  init [--pin PIN] [--key KEY.pem] [--cert CERT.pem|.der] [--force]\n"
    "  status\n"
    "  read cert|public|private|private-image|serial|keyid\n"
    "  write public|private|private-image|serial|keyid FILE   (FILE - is standard input)\n"
    "  add-key ID [--key KEY.pem]      ID in hex: 8 digits (icstore), 4 (QVIC_LIB)\n"
    "  fail OP [N|always] | fail --clear   (fail none also clears)\n"
    "  present yes|no\n"
    "  log [--clear]\n";

// A subcommand name and the function main calls with the remaining arguments.
struct Command {
    std::string_view name;
    int (*run)(const Args &);
};

// main scans this table for an exact match of the first argument.
constexpr Command kCommands[] = {
    {"init", cmdInit},      {"status", cmdStatus}, {"read", cmdRead},       {"write", cmdWrite},
    {"add-key", cmdAddKey}, {"fail", cmdFail},     {"present", cmdPresent}, {"log", cmdLog},
};

} // namespace

// main catches Failure, prints its message and returns 1.
void fail(std::string message) { throw Failure{std::move(message)}; }

// The steps run in order: find the directory, create it, open and take the lock, and only then
// make the default card, so ensureCard runs under the lock. guard_ is an optional so that it is
// built only after lock_ has opened. Declared after lock_, it is destroyed before lock_.
Session::Session(Card card) : dir_(cardDirectory()) {
    if (dir_.path().empty()) fail("no card directory: set QVCARD_DIR or HOME");
    if (!makeDirectories(dir_.path()))
        fail("cannot create " + dir_.path() + ": " + std::strerror(errno));
    if (!lock_.open(dir_.path())) fail("cannot open the lock of " + dir_.path());
    guard_.emplace(lock_, true);
    if (!guard_->held()) fail("cannot lock " + dir_.path());
    if (card == Card::created && ensureCard(dir_) != kOk)
        fail("cannot create a card in " + dir_.path());
}

SecureBytes readInput(std::string_view path) {
    const bool stdinput = path == "-";
    // Standard input is descriptor 0 and is left open at the end.
    const int fd = stdinput ? 0 : ::open(std::string(path).c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) fail("cannot open " + std::string(path) + ": " + std::strerror(errno));
    SecureBytes data;
    std::uint8_t buffer[4096];
    for (;;) {
        const ssize_t n = ::read(fd, buffer, sizeof buffer);
        // An interrupted read is retried; end of file ends the loop.
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) fail("cannot read " + std::string(path) + ": " + std::strerror(errno));
        if (n == 0) break;
        data.insert(data.end(), buffer, buffer + n);
        if (data.size() > kInputMax) fail(std::string(path) + ": too large");
    }
    if (!stdinput) ::close(fd);
    return data;
}

// Flushes after every call, even an empty one, so a write error surfaces as a failure of this
// command instead of at exit.
void writeOutput(std::span<const std::uint8_t> data) {
    if (!data.empty() && std::fwrite(data.data(), 1, data.size(), stdout) != data.size())
        fail("cannot write to standard output");
    if (std::fflush(stdout) != 0) fail("cannot write to standard output");
}

} // namespace qv::card::tool

// Exit status is 2 for a missing or unknown command, 1 when a command throws, and otherwise what
// the command returns.
int main(int argc, char **argv) {
    using namespace qv::card::tool;
    if (argc < 2) {
        std::fputs(kUsage, stderr);
        return 2;
    }
    const std::string_view name = argv[1];
    const Args args(argv + 2, argv + argc);
    for (const Command &command : kCommands) {
        if (command.name != name) continue;
        try {
            return command.run(args);
        } catch (const Failure &failure) {
            std::fprintf(stderr, "qvcard %s: %s\n", argv[1], failure.message.c_str());
        } catch (const std::exception &e) {
            std::fprintf(stderr, "qvcard %s: %s\n", argv[1], e.what());
        }
        return 1;
    }
    std::fprintf(stderr, "qvcard: unknown command '%s'\n%s", argv[1], kUsage);
    return 2;
}
