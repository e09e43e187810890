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
#include <windows.h>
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

inline std::FILE* openForReading(const std::string& path) {
    if (path.empty()) {
        return nullptr;
    }
#if defined(_WIN32)
    return _wfopen(widePath(path).c_str(), L"rb");
#else
    return std::fopen(path.c_str(), "rb");
#endif
}

// False, with errno set, when the status cannot be read or the file is not a
// regular file (a directory or a device has no length to read).
inline bool regularFileStatus(std::FILE* file, FileStatus& status) {
#if defined(_WIN32)
    struct _stat64 info;
    if (_fstat64(_fileno(file), &info) != 0) {
        return false;
    }
#else
    struct stat info;
    if (fstat(fileno(file), &info) != 0) {
        return false;
    }
#endif
    if ((info.st_mode & S_IFMT) != S_IFREG) {
        errno = EINVAL;
        return false;
    }
    status.size = static_cast<std::int64_t>(info.st_size);
    status.modified = info.st_mtime;
    status.mode = static_cast<std::uint32_t>(info.st_mode);
    return true;
}

} // namespace Zip::detail
