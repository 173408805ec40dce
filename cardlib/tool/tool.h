// Shared pieces of the qvcard tool's commands.
#ifndef QV_CARDLIB_TOOL_TOOL_H
#define QV_CARDLIB_TOOL_TOOL_H

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "cardlib/soft/card_files.h"
#include "common/secure.h"

namespace qv::card::tool {

using Args = std::vector<std::string_view>;

// Thrown by a command to end with a message and a non-zero status.
struct Failure {
    std::string message;
};

[[noreturn]] void fail(std::string message);

// The card directory and its lock, held for the whole command.
class Session {
  public:
    // Locks the card directory, exclusively when the command changes it.
    // Unless mayCreate, the directory must hold a card.
    Session(bool exclusive, bool mayCreate = false);
    const CardDir &dir() const { return dir_; }

  private:
    CardDir dir_;
    LockFile lock_;
    std::optional<LockGuard> guard_;
};

// Reads a whole file ("-" for standard input).
SecureBytes readInput(std::string_view path);
void writeOutput(std::span<const std::uint8_t> data);

int cmdInit(const Args &args);
int cmdStatus(const Args &args);
int cmdRead(const Args &args);
int cmdWrite(const Args &args);
int cmdAddKey(const Args &args);
int cmdFail(const Args &args);
int cmdPresent(const Args &args);
int cmdLog(const Args &args);

} // namespace qv::card::tool

#endif
