/*
 * Finds the card directory from the environment and does all of its file I/O: bounded whole-file
 * reads, stat-based stamps, atomic replacement, and the flock lock file. Every open goes through
 * openFile, so descriptors carry O_CLOEXEC and interrupted calls are retried. LockFile records the
 * pid that opened its descriptor, so after a fork the child opens its own before it can lock.
 */
#include "cardlib/soft/card_files.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

#include "cardlib/soft/card_layout.h"

namespace qv::card {

namespace {

std::string envValue(const char *name) {
    const char *v = std::getenv(name);
    return v != nullptr ? std::string(v) : std::string();
}

// Opens with O_CLOEXEC, retrying on interruption.
int openFile(const std::string &path, int flags, mode_t mode = 0) {
    int fd;
    do {
        fd = ::open(path.c_str(), flags | O_CLOEXEC, mode);
    } while (fd < 0 && errno == EINTR);
    return fd;
}

bool writeAll(int fd, std::span<const std::uint8_t> data) {
    std::size_t done = 0;
    while (done < data.size()) {
        const ssize_t n = ::write(fd, data.data() + done, data.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        done += static_cast<std::size_t>(n);
    }
    return true;
}

} // namespace

std::string cardDirectory() {
    std::string dir = envValue("QVCARD_DIR");
    if (!dir.empty()) return dir;
    std::string base = envValue("XDG_DATA_HOME");
    if (base.empty()) {
        const std::string home = envValue("HOME");
        if (home.empty()) return {};
        base = home + "/.local/share";
    }
    return base + "/qvcard";
}

bool makeDirectories(const std::string &dir) {
    if (dir.empty()) return false;
    // Each '/' and the end of the string mark a prefix to create. For "/a/b" that gives
    // mkdir("/a") and then mkdir("/a/b"), and starting at 1 skips the empty prefix before the
    // leading slash.
    for (std::size_t pos = 1; pos <= dir.size(); ++pos) {
        if (pos != dir.size() && dir[pos] != '/') continue;
        const std::string prefix = dir.substr(0, pos);
        if (::mkdir(prefix.c_str(), 0700) != 0 && errno != EEXIST) return false;
    }
    struct stat st {};
    // EEXIST is also returned when a non-directory holds the name, so the final stat checks that
    // dir really is a directory.
    return ::stat(dir.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

std::string CardDir::file(std::string_view name) const {
    std::string p = path_;
    p += '/';
    p += name;
    return p;
}

ReadResult CardDir::read(std::string_view name, SecureBytes &out, std::size_t maxSize) const {
    out.clear();
    const int fd = openFile(file(name), O_RDONLY);
    // errno still comes from the failed open, so a missing file (ENOENT) is told apart from other
    // errors.
    if (fd < 0) return errno == ENOENT ? ReadResult::missing : ReadResult::error;
    ReadResult result = ReadResult::ok;
    struct stat st {};
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        result = ReadResult::error;
    } else if (static_cast<std::size_t>(st.st_size) > maxSize) {
        result = ReadResult::tooLarge;
    } else {
        out.resize(static_cast<std::size_t>(st.st_size));
        std::size_t done = 0;
        while (done < out.size()) {
            const ssize_t n = ::read(fd, out.data() + done, out.size() - done);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) break;
            done += static_cast<std::size_t>(n);
        }
        // A file that changed length under us was not replaced atomically.
        char extra;
        // Reading one byte more must give end-of-file, so a file that grew or shrank during the
        // read counts as an error.
        if (done != out.size() || ::read(fd, &extra, 1) != 0) result = ReadResult::error;
    }
    ::close(fd);
    // On every failure out is emptied, so callers never see partial content.
    if (result != ReadResult::ok) out.clear();
    return result;
}

bool CardDir::stamp(std::string_view name, FileStamp &out) const {
    struct stat st {};
    if (::stat(file(name).c_str(), &st) != 0) return false;
    out.dev = st.st_dev;
    out.ino = st.st_ino;
    out.size = st.st_size;
    out.mtimeSec = st.st_mtim.tv_sec;
    out.mtimeNsec = st.st_mtim.tv_nsec;
    out.ctimeSec = st.st_ctim.tv_sec;
    out.ctimeNsec = st.st_ctim.tv_nsec;
    return true;
}

bool CardDir::present(std::string_view name) const {
    struct stat st {};
    return ::stat(file(name).c_str(), &st) == 0;
}

bool CardDir::write(std::string_view name, std::span<const std::uint8_t> data) const {
    const std::string target = file(name);
    // The pid in the temporary name keeps two processes writing the same item from sharing one
    // temporary file.
    const std::string temp =
        path_ + "/.tmp-" + std::string(name) + "-" + std::to_string(::getpid());
    const int fd = openFile(temp, O_WRONLY | O_CREAT | O_TRUNC, 0600);
    if (fd < 0) return false;
    bool ok = writeAll(fd, data) && ::fsync(fd) == 0;
    // close is checked too, because it can report a write error that was deferred.
    ok = ::close(fd) == 0 && ok;
    // rename runs only after the data is written, synced and closed; on any failure the temporary
    // file is unlinked.
    ok = ok && ::rename(temp.c_str(), target.c_str()) == 0;
    if (!ok) {
        ::unlink(temp.c_str());
        return false;
    }
    // Syncing the directory makes the rename itself durable.
    return syncDirectory();
}

bool CardDir::write(std::string_view name, std::string_view text) const {
    return write(name, std::span(reinterpret_cast<const std::uint8_t *>(text.data()), text.size()));
}

bool CardDir::remove(std::string_view name) const {
    // A missing file counts as removed, and no directory sync is done for it.
    if (::unlink(file(name).c_str()) != 0) return errno == ENOENT;
    return syncDirectory();
}

bool CardDir::syncDirectory() const {
    const int fd = openFile(path_, O_RDONLY | O_DIRECTORY);
    if (fd < 0) return false;
    const bool ok = ::fsync(fd) == 0;
    ::close(fd);
    return ok;
}

bool LockFile::open(const std::string &dir) {
    const pid_t pid = ::getpid();
    // The open descriptor is reused only by the same process for the same directory; otherwise it
    // is closed and reopened.
    if (fd_ >= 0 && pid_ == pid && dir_ == dir) return true;
    close();
    const int fd = openFile(dir + "/" + std::string(kLockFile), O_RDWR | O_CREAT, 0600);
    if (fd < 0) return false;
    fd_ = fd;
    pid_ = pid;
    dir_ = dir;
    return true;
}

void LockFile::close() noexcept {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
    dir_.clear();
}

bool LockFile::lock(bool exclusive) noexcept {
    // A descriptor opened by another pid is refused, so a forked child must call open before it
    // can lock.
    if (fd_ < 0 || pid_ != ::getpid()) return false;
    int rc;
    do {
        rc = ::flock(fd_, exclusive ? LOCK_EX : LOCK_SH);
    } while (rc != 0 && errno == EINTR);
    return rc == 0;
}

void LockFile::unlock() noexcept {
    if (fd_ >= 0) ::flock(fd_, LOCK_UN);
}

} // namespace qv::card
