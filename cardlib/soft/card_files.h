// The card directory on disk: where it is, reading its files, replacing them
// atomically, and the lock file that serialises processes using the card.
#ifndef QV_CARDLIB_SOFT_CARD_FILES_H
#define QV_CARDLIB_SOFT_CARD_FILES_H

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "common/secure.h"

namespace qv::card {

// The card directory: $QVCARD_DIR, else ${XDG_DATA_HOME:-$HOME/.local/share}/qvcard.
// Empty when none of these is set.
std::string cardDirectory();

// Creates dir and its missing parents (mode 0700). Returns false on failure.
bool makeDirectories(const std::string &dir);

enum class ReadResult { ok, missing, tooLarge, error };

// Identity of one version of a file: a replaced file always gets a new inode,
// and any change moves its size or times.
struct FileStamp {
    dev_t dev = 0;
    ino_t ino = 0;
    off_t size = 0;
    long mtimeSec = 0, mtimeNsec = 0, ctimeSec = 0, ctimeNsec = 0;
    bool operator==(const FileStamp &) const = default;
};

class CardDir {
  public:
    explicit CardDir(std::string path) : path_(std::move(path)) {}
    const std::string &path() const { return path_; }
    std::string file(std::string_view name) const;

    // Reads a whole file, refusing one longer than maxSize.
    ReadResult read(std::string_view name, SecureBytes &out, std::size_t maxSize) const;
    // The file's stamp; false when it does not exist or cannot be examined.
    bool stamp(std::string_view name, FileStamp &out) const;
    bool present(std::string_view name) const;
    // Replaces the file with data: a temporary file is written and synced,
    // renamed over the old one and the directory synced. Either the old or
    // the new content survives a crash, never a mixture.
    bool write(std::string_view name, std::span<const std::uint8_t> data) const;
    bool write(std::string_view name, std::string_view text) const;
    // Removes the file (a missing one is no error) and syncs the directory.
    bool remove(std::string_view name) const;

  private:
    bool syncDirectory() const;
    std::string path_;
};

// The lock file of a card directory, kept open between calls. flock locks
// belong to the open file description, so a process that inherited the
// descriptor across fork opens its own before locking.
class LockFile {
  public:
    LockFile() = default;
    ~LockFile() { close(); }
    LockFile(const LockFile &) = delete;
    LockFile &operator=(const LockFile &) = delete;

    // Opens the lock file of dir, unless it is already open in this process.
    bool open(const std::string &dir);
    void close() noexcept;
    bool lock(bool exclusive) noexcept;
    void unlock() noexcept;

  private:
    int fd_ = -1;
    pid_t pid_ = 0;
    std::string dir_;
};

// Holds a LockFile's lock for a scope.
class LockGuard {
  public:
    LockGuard(LockFile &file, bool exclusive) : file_(file), held_(file.lock(exclusive)) {}
    ~LockGuard() {
        if (held_) file_.unlock();
    }
    LockGuard(const LockGuard &) = delete;
    LockGuard &operator=(const LockGuard &) = delete;
    bool held() const { return held_; }

  private:
    LockFile &file_;
    bool held_;
};

} // namespace qv::card

#endif
