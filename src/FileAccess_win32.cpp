#include "FileAccess.h"

#include <cerrno>

#include <io.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <windows.h>

namespace Zip::detail {

namespace {

// _waccess's mode for read permission (the C runtime has no R_OK).
constexpr int readPermission = 4;

std::wstring widePath(const std::string& path) {
    const int length = MultiByteToWideChar(CP_UTF8, 0, path.data(), static_cast<int>(path.size()), nullptr, 0);
    std::wstring wide(static_cast<std::size_t>(length), L'\0');
    MultiByteToWideChar(CP_UTF8, 0, path.data(), static_cast<int>(path.size()), wide.data(), length);
    return wide;
}

FileStatus statusOf(const struct _stat64& info) {
    FileStatus status;
    status.size = static_cast<std::int64_t>(info.st_size);
    status.modified = info.st_mtime;
    // The C runtime grants everyone what the owner may do; an archive written
    // here would give every Unix user write access. Only the owner keeps it.
    status.mode = static_cast<std::uint32_t>(info.st_mode) & ~std::uint32_t{022};
    return status;
}

bool isRegular(const struct _stat64& info) {
    return (info.st_mode & S_IFMT) == S_IFREG;
}

// The error number for what is not a regular file: a folder says so.
int notRegularError(const struct _stat64& info) {
    return (info.st_mode & S_IFMT) == S_IFDIR ? EISDIR : EINVAL;
}

} // namespace

FileIdentity identityOf(const std::string& path) {
    FileIdentity identity;
    if (path.empty()) {
        return identity;
    }
    // Only attributes are read; every sharing mode, so no writer is stopped.
    HANDLE file = CreateFileW(widePath(path).c_str(), FILE_READ_ATTRIBUTES,
                              FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                              FILE_FLAG_BACKUP_SEMANTICS, nullptr);
    if (file == INVALID_HANDLE_VALUE) {
        return identity;
    }
    BY_HANDLE_FILE_INFORMATION info;
    if (GetFileInformationByHandle(file, &info)) {
        identity.present = true;
        identity.device = info.dwVolumeSerialNumber;
        identity.file = (static_cast<std::uint64_t>(info.nFileIndexHigh) << 32) | info.nFileIndexLow;
        identity.size = static_cast<std::int64_t>((static_cast<std::uint64_t>(info.nFileSizeHigh) << 32) |
                                                  info.nFileSizeLow);
        identity.modifiedTicks = static_cast<std::int64_t>(
            (static_cast<std::uint64_t>(info.ftLastWriteTime.dwHighDateTime) << 32) | info.ftLastWriteTime.dwLowDateTime);
    }
    CloseHandle(file);
    return identity;
}

bool regularFileStatus(const std::string& path, FileStatus& status) {
    if (path.empty()) {
        errno = ENOENT;
        return false;
    }
    struct _stat64 info;
    if (_wstat64(widePath(path).c_str(), &info) != 0) {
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
    return regularFileStatus(path, status) && _waccess(widePath(path).c_str(), readPermission) == 0;
}

std::FILE* openRegularFile(const std::string& path, FileStatus& status) {
    // Windows has no FIFOs to block on; the status check refuses folders and
    // devices before the open.
    if (!regularFileStatus(path, status)) {
        return nullptr;
    }
    std::FILE* file = _wfopen(widePath(path).c_str(), L"rb");
    if (file == nullptr) {
        return nullptr;
    }
    struct _stat64 info;
    const int refusal = _fstat64(_fileno(file), &info) != 0 ? errno : isRegular(info) ? 0 : notRegularError(info);
    if (refusal != 0) {
        std::fclose(file);
        errno = refusal;
        return nullptr;
    }
    status = statusOf(info);
    return file;
}

} // namespace Zip::detail
