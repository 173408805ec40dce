/*
 * Keeps the test fault switches and the call log of a card directory. Armed faults live in a text
 * file of "Operation count" lines; parseFaults and formatFaults convert between that text and a
 * per-operation array indexed by Op, and consumeFault reads, decrements and rewrites the file
 * under the card's lock. Log lines are built by LogLine in a fixed buffer and appended by CallLog
 * through one descriptor kept open per directory.
 */
#include "cardlib/soft/card_trace.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstring>

#include "cardlib/soft/card_keys.h"
#include "cardlib/soft/card_layout.h"

namespace qv::card {

namespace {

// The count word for a fault that never runs out, stored as Faults::kAlways.
constexpr std::string_view kAlwaysWord = "always";
// A faults file longer than this reads as no faults at all.
constexpr std::size_t kFaultsFileMax = 4096;

} // namespace

std::optional<Op> opFromName(std::string_view name) {
    // The position in kOpNames is taken as the enum value, so the two lists must stay in the same
    // order.
    const auto it = std::find(std::begin(kOpNames), std::end(kOpNames), name);
    if (it == std::end(kOpNames)) return std::nullopt;
    return static_cast<Op>(it - std::begin(kOpNames));
}

bool Faults::any() const {
    return std::any_of(remaining.begin(), remaining.end(), [](long n) { return n != 0; });
}

Faults parseFaults(std::span<const std::uint8_t> text) {
    Faults faults;
    const std::string_view all(reinterpret_cast<const char *>(text.data()), text.size());
    std::size_t pos = 0;
    // A last line without a newline is still parsed. E.g. "SignDataRaw 2\nClear always" arms
    // SignDataRaw for 2 calls and Clear with kAlways; a later line for the same operation
    // overrides an earlier one, and a count of "0" disarms it.
    while (pos < all.size()) {
        std::size_t end = all.find('\n', pos);
        if (end == std::string_view::npos) end = all.size();
        const std::string_view line = all.substr(pos, end - pos);
        pos = end + 1;
        const std::size_t space = line.find(' ');
        if (space == std::string_view::npos) continue;
        const auto op = opFromName(line.substr(0, space));
        const std::string_view count = line.substr(space + 1);
        if (!op) continue;
        long n = 0;
        if (count == kAlwaysWord) {
            n = Faults::kAlways;
        } else {
            const auto [ptr, ec] = std::from_chars(count.data(), count.data() + count.size(), n);
            // The count must be all digits with nothing after them, so a trailing carriage return
            // or a negative number makes the line skipped.
            if (ec != std::errc() || ptr != count.data() + count.size() || n < 0) continue;
        }
        faults.remaining[static_cast<std::size_t>(*op)] = n;
    }
    return faults;
}

std::string formatFaults(const Faults &faults) {
    std::string text;
    for (std::size_t i = 0; i < kOpCount; ++i) {
        const long n = faults.remaining[i];
        // Unarmed operations are left out, so parsing the result gives back the same array.
        if (n == 0) continue;
        text += kOpNames[i];
        text += ' ';
        text += n == Faults::kAlways ? std::string(kAlwaysWord) : std::to_string(n);
        text += '\n';
    }
    return text;
}

Faults readFaults(const CardDir &dir) {
    SecureBytes text;
    // A missing, unreadable or oversized file yields an array of zeros.
    if (dir.read(kFaultsFile, text, kFaultsFileMax) != ReadResult::ok) return {};
    return parseFaults(text);
}

bool writeFaults(const CardDir &dir, const Faults &faults) {
    // Removing the file when nothing is armed keeps consumeFault on its lock-free path.
    if (!faults.any()) return dir.remove(kFaultsFile);
    return dir.write(kFaultsFile, formatFaults(faults));
}

bool consumeFault(const CardDir &dir, LockFile &lock, Op op) {
    FileStamp stamp;
    // A missing or empty file means no fault, decided without taking the lock.
    if (!dir.stamp(kFaultsFile, stamp) || stamp.size == 0) return false;
    if (!lock.open(dir.path())) return false;
    LockGuard guard(lock, true);
    if (!guard.held()) return false;
    // The file is read again under the lock, since another process may have used up the fault
    // after the stamp was taken.
    Faults faults = readFaults(dir);
    long &n = faults.remaining[static_cast<std::size_t>(op)];
    if (n == 0) return false;
    // kAlways is -1, so it is never decremented and fails every call; a count of 2 fails two calls
    // and then reads 0.
    if (n > 0) {
        --n;
        writeFaults(dir, faults);
    }
    return true;
}

void CallLog::append(const std::string &dir, std::string_view line) noexcept {
    // A change of directory closes the old descriptor and opens the new directory's log.
    if (fd_ < 0 || dir_ != dir) {
        close();
        try {
            const std::string path = dir + "/" + std::string(kLogFile);
            fd_ = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
            if (fd_ >= 0) dir_ = dir;
        } catch (...) {
            close();
        }
    }
    if (fd_ < 0) return;
    ssize_t n;
    do {
        n = ::write(fd_, line.data(), line.size());
    } while (n < 0 && errno == EINTR);
}

void CallLog::close() noexcept {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
    // Clearing dir_ makes the next append open the log again.
    dir_.clear();
}

LogLine::LogLine(std::string_view library, Op op) noexcept {
    add(library);
    add(" ");
    add(opName(op));
}

void LogLine::add(std::string_view text) noexcept {
    // Room is kept for " fail\n".
    const std::size_t room = sizeof text_ - 6 - size_;
    const std::size_t n = std::min(text.size(), room);
    std::memcpy(text_ + size_, text.data(), n);
    size_ += n;
}

LogLine &LogLine::number(std::string_view label, std::uint64_t value) noexcept {
    char digits[24];
    // A uint64 has at most 20 decimal digits, so 24 chars always fit; if conversion failed, the
    // value would be left empty.
    const auto [end, ec] = std::to_chars(digits, digits + sizeof digits, value);
    add(" ");
    add(label);
    add("=");
    add(std::string_view(digits, ec == std::errc() ? static_cast<std::size_t>(end - digits) : 0));
    return *this;
}

LogLine &LogLine::key(std::span<const std::uint8_t> name) noexcept {
    char shown[2 * kKeyNameMax];
    add(" key=");
    // The name is cut to kKeyNameMax bytes and formatted into a buffer twice that size;
    // formatKeyName returns how many chars it used.
    add(std::string_view(
        shown, formatKeyName(name.first(std::min(name.size(), kKeyNameMax)), shown, sizeof shown)));
    return *this;
}

std::string_view LogLine::finish(bool failed) noexcept {
    std::size_t n = size_;
    if (failed) {
        // These bytes land in the room add always leaves, so they never overrun text_.
        std::memcpy(text_ + n, " fail", 5);
        n += 5;
    }
    text_[n++] = '\n';
    return {text_, n};
}

} // namespace qv::card
