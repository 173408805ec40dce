/*
 * Runs the common front part of each card-library call, and adapts host buffers to card items.
 * CallScope's constructor holds the process mutex for the scope's whole life. It drops the cached
 * lock file, log and keys when the card path changes, uses up an armed fault, logs the call, and
 * takes a shared or exclusive flock chosen by Access. status() tells runCall whether the body may
 * run. The destructor releases the flock before guard_ unlocks the mutex.
 */
#include "cardlib/soft/card_call.h"

#include <algorithm>

namespace qv::card {

CallScope::CallScope(CallState &state, LogLine &line, Op op, Access access)
    : state_(state), guard_(state.mutex) {
    // The path is worked out again from the environment on every call, so a changed QVCARD_DIR
    // takes effect at the next call.
    std::string path = cardDirectory();
    if (path != state.dirPath) {
        // Another card: nothing cached for the old one applies.
        state.lock.close();
        state.log.close();
        state.keys.clear();
        state.dirPath = path;
    }
    // Each early return leaves status_ at kFailed.
    if (path.empty()) return;
    if (access == Access::create && !makeDirectories(path)) return;
    dir_.emplace(std::move(path));
    // The fault check and the log line happen before any lock is taken, and also for Access::none.
    const bool faulted = consumeFault(*dir_, state.lock, op);
    state.log.append(dir_->path(), line.finish(faulted));
    if (faulted) {
        status_ = kInjected;
        return;
    }
    if (access == Access::none) {
        status_ = kOk;
        return;
    }
    if (!state.lock.open(dir_->path())) return;
    // Shared access takes LOCK_SH; exclusive and create take LOCK_EX.
    locked_ = state.lock.lock(access != Access::shared);
    if (!locked_) return;
    // Changes go only to a card that exists; creating one is Initialize's.
    if (access == Access::exclusive && !cardExists(*dir_)) return;
    status_ = kOk;
}

CallScope::~CallScope() {
    if (locked_) state_.lock.unlock();
}

int initializeCard(CallScope &scope) { return ensureCard(scope.dir()); }

int finalizeCalls(CallScope &scope) {
    scope.keys().clear();
    return kOk;
}

std::optional<std::span<const std::uint8_t>> hostBytes(const unsigned char *data,
                                                       std::uint32_t length) {
    // A zero length gives an empty span even when data is null, so only a null pointer with a
    // nonzero length is refused.
    if (length == 0) return std::span<const std::uint8_t>();
    if (data == nullptr) return std::nullopt;
    return std::span<const std::uint8_t>(data, length);
}

KeyName hostKeyName(const unsigned char *name, std::uint32_t length) {
    if (name == nullptr) return {};
    return KeyName(name, length);
}

int writeFromHost(const CallScope &scope, std::string_view file, const unsigned char *data,
                  std::uint32_t length, std::size_t maxSize) {
    const auto bytes = hostBytes(data, length);
    if (!bytes) return kBadArgument;
    return writeItem(scope.dir(), file, *bytes, maxSize);
}

int readToHost(const CallScope &scope, std::string_view file, std::size_t capacity,
               unsigned char *buffer, std::uint32_t *length, std::size_t padTo) {
    if (buffer == nullptr || length == nullptr) return kBadArgument;
    SecureBytes item;
    const Status status = readItem(scope.dir(), file, capacity, item);
    if (status != kOk) return status;
    std::copy(item.begin(), item.end(), buffer);
    // Example: a 5-byte item with padTo 8 zeroes buffer[5..7], while *length still reports 5.
    if (padTo > item.size()) std::fill(buffer + item.size(), buffer + padTo, 0);
    *length = static_cast<std::uint32_t>(item.size());
    return kOk;
}

int transformForHost(CallScope &scope, KeyName name, const unsigned char *input,
                     std::uint32_t inputLength, unsigned char *output,
                     std::uint32_t *outputLength) {
    if (input == nullptr || output == nullptr || outputLength == nullptr) return kBadArgument;
    // transform sets outputLength only on success, and any result not listed maps to kFailed.
    switch (
        scope.keys().transform(scope.dir(), name, {input, inputLength}, output, *outputLength)) {
    case SignResult::ok:
        return kOk;
    case SignResult::unknownKey:
        return kUnknownKey;
    case SignResult::badInput:
        return kBadArgument;
    default:
        return kFailed;
    }
}

} // namespace qv::card
