#include "FileAccess.h"

#include <cerrno>
#include <utility>

#include <io.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <windows.h>

namespace Zip::detail {

namespace {

// _waccess's modes for read and write permission (the C runtime has no R_OK
// nor W_OK).
constexpr int readPermission = 4;
constexpr int writePermission = 2;

// The UTF-16 name of a UTF-8 path, as libzip converts it. False, with errno
// EILSEQ, for bytes that are no UTF-8: they name no file, where a lenient
// conversion would put U+FFFD in their place and name another one.
bool widePath(const std::string& path, std::wstring& wide) {
    wide.clear();
    if (path.empty()) {
        return true;
    }
    const int size = static_cast<int>(path.size());
    const int length = MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, path.data(), size, nullptr, 0);
    if (length == 0) {
        errno = EILSEQ;
        return false;
    }
    wide.resize(static_cast<std::size_t>(length));
    MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, path.data(), size, wide.data(), length);
    return true;
}

void appendUtf8(std::string& text, char32_t point) {
    if (point < 0x80) {
        text += static_cast<char>(point);
    } else if (point < 0x800) {
        text += static_cast<char>(0xC0 | (point >> 6));
        text += static_cast<char>(0x80 | (point & 0x3F));
    } else if (point < 0x10000) {
        text += static_cast<char>(0xE0 | (point >> 12));
        text += static_cast<char>(0x80 | ((point >> 6) & 0x3F));
        text += static_cast<char>(0x80 | (point & 0x3F));
    } else {
        text += static_cast<char>(0xF0 | (point >> 18));
        text += static_cast<char>(0x80 | ((point >> 12) & 0x3F));
        text += static_cast<char>(0x80 | ((point >> 6) & 0x3F));
        text += static_cast<char>(0x80 | (point & 0x3F));
    }
}

bool isHighSurrogate(wchar_t unit) {
    return unit >= 0xD800 && unit <= 0xDBFF;
}

bool isLowSurrogate(wchar_t unit) {
    return unit >= 0xDC00 && unit <= 0xDFFF;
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

// The status of the regular file with this UTF-16 name.
bool wideRegularFileStatus(const std::wstring& wide, FileStatus& status) {
    struct _stat64 info;
    if (_wstat64(wide.c_str(), &info) != 0) {
        return false;
    }
    if (!isRegular(info)) {
        errno = notRegularError(info);
        return false;
    }
    status = statusOf(info);
    return true;
}

} // namespace

// Converted here rather than by std::filesystem, which throws on what it
// cannot convert.
std::string textOfPath(const std::filesystem::path& path) {
    const std::wstring& wide = path.native();
    std::string text;
    text.reserve(wide.size());
    for (std::size_t at = 0; at < wide.size(); ++at) {
        const wchar_t unit = wide[at];
        if (isHighSurrogate(unit) && at + 1 < wide.size() && isLowSurrogate(wide[at + 1])) {
            appendUtf8(text, 0x10000 + ((static_cast<char32_t>(unit) - 0xD800) << 10) +
                                 (static_cast<char32_t>(wide[at + 1]) - 0xDC00));
            ++at;
        } else {
            appendUtf8(text, static_cast<char32_t>(unit));
        }
    }
    return text;
}

bool endsInPathSeparator(const std::string& text) {
    return !text.empty() && (text.back() == '/' || text.back() == '\\');
}

bool widePathOf(const std::string& path, std::wstring& wide) {
    return widePath(path, wide);
}

bool pathOfText(const std::string& text, std::filesystem::path& path) {
    std::wstring wide;
    if (!widePath(text, wide)) {
        return false;
    }
    path = std::move(wide);
    return true;
}

FileIdentity identityOf(const std::string& path) {
    FileIdentity identity;
    std::wstring wide;
    if (path.empty() || !widePath(path, wide)) {
        return identity;
    }
    // Only attributes are read; every sharing mode, so no writer is stopped.
    HANDLE file = CreateFileW(wide.c_str(), FILE_READ_ATTRIBUTES, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                              nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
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
    std::wstring wide;
    return widePath(path, wide) && wideRegularFileStatus(wide, status);
}

bool isReadableRegularFile(const std::string& path) {
    FileStatus status;
    std::wstring wide;
    return !path.empty() && widePath(path, wide) && wideRegularFileStatus(wide, status) &&
           _waccess(wide.c_str(), readPermission) == 0;
}

bool mayWriteFile(const std::string& path) {
    // A file with the read-only attribute fails with EACCES.
    std::wstring wide;
    return !path.empty() && widePath(path, wide) && _waccess(wide.c_str(), writePermission) == 0;
}

std::FILE* openRegularFile(const std::string& path, FileStatus& status) {
    if (path.empty()) {
        errno = ENOENT;
        return nullptr;
    }
    // Windows has no FIFOs to block on; the status check refuses folders and
    // devices before the open.
    std::wstring wide;
    if (!widePath(path, wide) || !wideRegularFileStatus(wide, status)) {
        return nullptr;
    }
    std::FILE* file = _wfopen(wide.c_str(), L"rb");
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

bool seekFile(std::FILE* file, std::uint64_t offset) {
    return _fseeki64(file, static_cast<__int64>(offset), SEEK_SET) == 0;
}

} // namespace Zip::detail
