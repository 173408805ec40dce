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

// The card directory and its lock, held exclusively for the whole command.
class Session {
  public:
    enum class Card {
        created, // a directory without a card gets the default one, as the
                 // card libraries' Initialize would make it
        any,     // the command makes the card itself
    };
    explicit Session(Card card = Card::created);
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
