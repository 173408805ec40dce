// One call of a card library: finds the card, uses up an armed fault, logs
// the call, takes the card lock and runs the operation. A process's calls
// are serialised by a mutex, processes by the card's lock file.
#ifndef QV_CARDLIB_SOFT_CARD_CALL_H
#define QV_CARDLIB_SOFT_CARD_CALL_H

#include <mutex>
#include <new>
#include <optional>
#include <string_view>

#include "cardlib/soft/card_files.h"
#include "cardlib/soft/card_keys.h"
#include "cardlib/soft/card_ops.h"
#include "cardlib/soft/card_trace.h"

namespace qv::card {

enum class Access {
    none,      // the operation touches no card file
    shared,    // reads
    exclusive, // changes an existing card
    create,    // may create the card directory and the card
};

// State a library keeps between calls: the parsed keys and open descriptors.
struct CallState {
    std::mutex mutex;
    std::string dirPath;
    LockFile lock;
    CallLog log;
    KeyCache keys;
};

class CallScope {
  public:
    CallScope(CallState &state, LogLine &line, Op op, Access access);
    CallScope(const CallScope &) = delete;
    CallScope &operator=(const CallScope &) = delete;
    ~CallScope();

    // kOk when the operation may run, else the status to answer.
    int status() const { return status_; }
    const CardDir &dir() const { return *dir_; }
    KeyCache &keys() { return state_.keys; }

  private:
    CallState &state_;
    std::unique_lock<std::mutex> guard_;
    std::optional<CardDir> dir_;
    bool locked_ = false;
    int status_ = kFailed;
};

// Runs body(scope) as one call; no exception leaves it.
template <class Body>
int runCall(CallState &state, LogLine line, Op op, Access access, Body &&body) noexcept {
    try {
        CallScope scope(state, line, op, access);
        if (scope.status() != kOk) return scope.status();
        return body(scope);
    } catch (...) {
        return kFailed;
    }
}

// Initialize: creates the card unless it exists.
int initializeCard(CallScope &scope);
// Finalize: forgets what the calls cached.
int finalizeCalls(CallScope &scope);

// A host buffer as a span; nullopt when the pointer is null and the length
// is not 0.
std::optional<std::span<const std::uint8_t>> hostBytes(const unsigned char *data,
                                                       std::uint32_t length);
// The key name a host passed, for the log (empty when the pointer is null).
KeyName hostKeyName(const unsigned char *name, std::uint32_t length);

// Stores host data as a card item, refusing more than maxSize bytes.
int writeFromHost(const CallScope &scope, std::string_view file, const unsigned char *data,
                  std::uint32_t length, std::size_t maxSize);
// Copies a card item into a host buffer of capacity bytes and reports its
// length; an item that does not fit is a failure and nothing is written. The
// buffer is zero-filled after the item up to padTo bytes.
int readToHost(const CallScope &scope, std::string_view file, std::size_t capacity,
               unsigned char *buffer, std::uint32_t *length, std::size_t padTo = 0);
// Raw private-key transform with the named key into the host's output.
int transformForHost(CallScope &scope, KeyName name, const unsigned char *input,
                     std::uint32_t inputLength, unsigned char *output, std::uint32_t *outputLength);

} // namespace qv::card

#endif
