// What the card records about its callers and what tests arm on it: the
// operation names, the faults armed per operation, and the call log.
#ifndef QV_CARDLIB_SOFT_CARD_TRACE_H
#define QV_CARDLIB_SOFT_CARD_TRACE_H

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "cardlib/soft/card_files.h"

namespace qv::card {

// The operations of both card libraries, named as in their exports without
// the QVIC_ prefix.
enum class Op : std::uint8_t {
    Initialize,
    Finalize,
    ChkPubPIN,
    ChkUsrPIN,
    CreateUsrPIN,
    ChgUsrPIN,
    Clear,
    GetICExists,
    ReadUserEncCert,
    ReadPubData,
    WritePubData,
    ReadPriData,
    WritePriData,
    ReadKeyId,
    WriteKeyId,
    ReadSerialData,
    WriteSerialData,
    WriteRSASignPriKey,
    SignDataRaw,
};

inline constexpr std::string_view kOpNames[] = {
    "Initialize",     "Finalize",        "ChkPubPIN",          "ChkUsrPIN",       "CreateUsrPIN",
    "ChgUsrPIN",      "Clear",           "GetICExists",        "ReadUserEncCert", "ReadPubData",
    "WritePubData",   "ReadPriData",     "WritePriData",       "ReadKeyId",       "WriteKeyId",
    "ReadSerialData", "WriteSerialData", "WriteRSASignPriKey", "SignDataRaw",
};
inline constexpr std::size_t kOpCount = std::size(kOpNames);

inline std::string_view opName(Op op) { return kOpNames[static_cast<std::size_t>(op)]; }
std::optional<Op> opFromName(std::string_view name);

// Armed faults: how many further calls of each operation fail.
struct Faults {
    static constexpr long kAlways = -1;
    std::array<long, kOpCount> remaining{};
    bool any() const;
};
// Parses "Operation count" lines (count a number or "always"); lines that do
// not parse are skipped.
Faults parseFaults(std::span<const std::uint8_t> text);
std::string formatFaults(const Faults &faults);
Faults readFaults(const CardDir &dir);
// Stores the faults (removes the file when none is armed).
bool writeFaults(const CardDir &dir, const Faults &faults);

// Uses up one armed fault of op, if any: true when this call must fail.
// Costs one stat while no fault is armed; otherwise takes lock exclusively.
bool consumeFault(const CardDir &dir, LockFile &lock, Op op);

// The call log of a card directory, appended a whole line at a time by every
// process using the card (O_APPEND, one write per line).
class CallLog {
  public:
    CallLog() = default;
    ~CallLog() { close(); }
    CallLog(const CallLog &) = delete;
    CallLog &operator=(const CallLog &) = delete;
    // Appends line (which ends in a newline); failures are ignored.
    void append(const std::string &dir, std::string_view line) noexcept;
    void close() noexcept;

  private:
    int fd_ = -1;
    std::string dir_;
};

// Builds one log line in place, without allocating:
// "<library> <operation>[ len=N][ in=N][ key=NAME][ fail]". Overlong lines are
// cut short.
class LogLine {
  public:
    LogLine(std::string_view library, Op op) noexcept;
    LogLine &number(std::string_view label, std::uint64_t value) noexcept;
    LogLine &key(std::span<const std::uint8_t> name) noexcept;
    // The finished line, newline included.
    std::string_view finish(bool failed) noexcept;

  private:
    void add(std::string_view text) noexcept;
    char text_[160];
    std::size_t size_ = 0;
};

} // namespace qv::card

#endif
