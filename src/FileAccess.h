#pragma once

// The library's one way to open a named file for reading, shared by Buffer and
// the archive's file source so that both agree with libzip about which file a
// path names: paths are UTF-8, and on Windows they go to the wide API.

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <ctime>
#include <string>

#include <sys/stat.h>
#include <sys/types.h>

#if defined(_WIN32)
#include <io.h>
#include <windows.h>
#else
#include <fcntl.h>
#include <unistd.h>
#endif

namespace Zip::detail {

struct FileStatus {
    std::int64_t size = 0;
    std::time_t modified = 0;
    std::uint32_t mode = 0;
};

#if defined(_WIN32)
inline std::wstring widePath(const std::string& path) {
    const int length = MultiByteToWideChar(CP_UTF8, 0, path.data(), static_cast<int>(path.size()), nullptr, 0);
    std::wstring wide(static_cast<std::size_t>(length), L'\0');
    MultiByteToWideChar(CP_UTF8, 0, path.data(), static_cast<int>(path.size()), wide.data(), length);
    return wide;
}
#endif

template <typename Info>
FileStatus statusOf(const Info& info) {
    FileStatus status;
    status.size = static_cast<std::int64_t>(info.st_size);
    status.modified = info.st_mtime;
    status.mode = static_cast<std::uint32_t>(info.st_mode);
    return status;
}

// The status of a regular file, without opening it. False, with errno set
// (EINVAL for something that is not a regular file), when there is none.
inline bool regularFileStatus(const std::string& path, FileStatus& status) {
#if defined(_WIN32)
    struct _stat64 info;
    if (path.empty()) {
        errno = ENOENT;
        return false;
    }
    if (_wstat64(widePath(path).c_str(), &info) != 0) {
#else
    struct stat info;
    if (path.empty()) {
        errno = ENOENT;
        return false;
    }
    if (::stat(path.c_str(), &info) != 0) {
#endif
        return false;
    }
    if ((info.st_mode & S_IFMT) != S_IFREG) {
        errno = EINVAL;
        return false;
    }
    status = statusOf(info);
    return true;
}

// Whether path names a regular file this process may read, without opening
// it.
inline bool isReadableRegularFile(const std::string& path) {
    FileStatus status;
    if (!regularFileStatus(path, status)) {
        return false;
    }
#if defined(_WIN32)
    return _waccess(widePath(path).c_str(), 4) == 0;
#else
    return access(path.c_str(), R_OK) == 0;
#endif
}

// Opens a regular file for binary reading and reports its status. Anything
// else (a folder, a FIFO, a device) is refused; it is opened without blocking,
// since opening a FIFO would wait for a writer. On failure returns null with
// errno set (EINVAL for something that is not a regular file).
inline std::FILE* openRegularFile(const std::string& path, FileStatus& status) {
#if defined(_WIN32)
    if (!regularFileStatus(path, status)) {
        return nullptr;
    }
    std::FILE* file = _wfopen(widePath(path).c_str(), L"rb");
    struct _stat64 info;
    const bool opened = file != nullptr && _fstat64(_fileno(file), &info) == 0;
    if (!opened || (info.st_mode & S_IFMT) != S_IFREG) {
        if (file != nullptr) {
            std::fclose(file);
        }
        errno = opened ? EINVAL : errno;
        return nullptr;
    }
#else
    const int fd = path.empty() ? -1 : ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
        errno = path.empty() ? ENOENT : errno;
        return nullptr;
    }
    struct stat info;
    if (fstat(fd, &info) != 0 || (info.st_mode & S_IFMT) != S_IFREG) {
        ::close(fd);
        errno = EINVAL;
        return nullptr;
    }
    std::FILE* file = fdopen(fd, "rb");
    if (file == nullptr) {
        ::close(fd);
        return nullptr;
    }
#endif
    status = statusOf(info);
    return file;
}

} // namespace Zip::detail
