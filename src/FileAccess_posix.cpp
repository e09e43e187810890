/*
 * Looks up, checks and opens files by path through POSIX calls. The status checks and the open
 * accept regular files only, and on refusal leave the reason in errno. A caller's FileStatus is
 * written only on success, so it means nothing after a false or null result. identityOf instead
 * reports failure through its present field and accepts folders too.
 */
#include "FileAccess.h"

#include <cerrno>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace Zip::detail {

namespace {

FileStatus statusOf(const struct stat& info) {
    FileStatus status;
    status.size = static_cast<std::int64_t>(info.st_size);
    status.modified = info.st_mtime;
    status.mode = static_cast<std::uint32_t>(info.st_mode);
    return status;
}

bool isRegular(const struct stat& info) {
    return (info.st_mode & S_IFMT) == S_IFREG;
}

// The error number for what is not a regular file: a folder says so.
int notRegularError(const struct stat& info) {
    return (info.st_mode & S_IFMT) == S_IFDIR ? EISDIR : EINVAL;
}

} // namespace

std::string textOfPath(const std::filesystem::path& path) {
    return path.native();
}

bool endsInPathSeparator(const std::string& text) {
    return !text.empty() && text.back() == '/';
}

bool pathOfText(const std::string& text, std::filesystem::path& path) {
    // A native path is a plain byte string here, so there is no conversion that could fail.
    path = text;
    return true;
}

FileIdentity identityOf(const std::string& path) {
    FileIdentity identity;
    struct stat info;
    // stat follows symbolic links, so a link and its target give the same device and file number.
    if (path.empty() || ::stat(path.c_str(), &info) != 0) {
        return identity;
    }
    identity.present = true;
    identity.device = static_cast<std::uint64_t>(info.st_dev);
    identity.file = static_cast<std::uint64_t>(info.st_ino);
    identity.size = static_cast<std::int64_t>(info.st_size);
    // Nanoseconds since the epoch: 2 s and 5 ns give 2000000005.
    identity.modifiedTicks =
        static_cast<std::int64_t>(info.st_mtim.tv_sec) * 1000000000 + static_cast<std::int64_t>(info.st_mtim.tv_nsec);
    return identity;
}

bool regularFileStatus(const std::string& path, FileStatus& status) {
    if (path.empty()) {
        errno = ENOENT;
        return false;
    }
    struct stat info;
    if (::stat(path.c_str(), &info) != 0) {
        return false;
    }
    if (!isRegular(info)) {
        errno = notRegularError(info);
        return false;
    }
    status = statusOf(info);
    return true;
}

bool isReadableRegularFile(const std::string& path) {
    FileStatus status;
    return regularFileStatus(path, status) && access(path.c_str(), R_OK) == 0;
}

bool mayWriteFile(const std::string& path) {
    // As the effective user, whom the write is made as: root may write any.
    return ::faccessat(AT_FDCWD, path.c_str(), W_OK, AT_EACCESS) == 0;
}

std::FILE* openRegularFile(const std::string& path, FileStatus& status) {
    if (path.empty()) {
        errno = ENOENT;
        return nullptr;
    }
    // Without blocking: opening a FIFO would wait for a writer.
    const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
        return nullptr;
    }
    struct stat info;
    // Asks the open descriptor, not the path, so the file checked is the one read even if the path
    // is replaced meanwhile.
    const int refusal = fstat(fd, &info) != 0 ? errno : isRegular(info) ? 0 : notRegularError(info);
    if (refusal != 0) {
        ::close(fd);
        // Set after close, which may change errno itself.
        errno = refusal;
        return nullptr;
    }
    // On success the stream owns fd and fclose closes it; on failure fd must still be closed here.
    std::FILE* file = fdopen(fd, "rb");
    if (file == nullptr) {
        const int reason = errno;
        ::close(fd);
        errno = reason;
        return nullptr;
    }
    status = statusOf(info);
    return file;
}

bool seekFile(std::FILE* file, std::uint64_t offset) {
    return fseeko(file, static_cast<off_t>(offset), SEEK_SET) == 0;
}

} // namespace Zip::detail
