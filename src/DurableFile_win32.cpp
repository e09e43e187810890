#include "DurableFile.h"

#include <cerrno>
#include <cstdio>
#include <new>
#include <random>

#include <aclapi.h>
#include <windows.h>

#include "FileAccess.h"

namespace Zip::detail {

namespace {

// The errno of the C runtime for the Windows errors a write meets.
int errnoOf(DWORD error) {
    switch (error) {
    case ERROR_FILE_NOT_FOUND:
    case ERROR_PATH_NOT_FOUND:
        return ENOENT;
    case ERROR_ACCESS_DENIED:
    case ERROR_SHARING_VIOLATION:
    case ERROR_LOCK_VIOLATION:
        return EACCES;
    case ERROR_FILE_EXISTS:
    case ERROR_ALREADY_EXISTS:
        return EEXIST;
    case ERROR_DISK_FULL:
    case ERROR_HANDLE_DISK_FULL:
        return ENOSPC;
    case ERROR_NOT_ENOUGH_MEMORY:
    case ERROR_OUTOFMEMORY:
        return ENOMEM;
    default:
        return EIO;
    }
}

bool failed() {
    errno = errnoOf(GetLastError());
    return false;
}

HANDLE handleOf(std::intptr_t handle) {
    return reinterpret_cast<HANDLE>(handle);
}

// Six letters or digits, as libzip's own temporary names have. The device
// seeds a generator once per thread: asking it for every name would cost
// more than the rest of a small archive's write.
std::wstring randomSuffix() {
    static const wchar_t digits[] = L"0123456789abcdefghijklmnopqrstuvwxyz";
    thread_local std::mt19937 generator{std::random_device{}()};
    std::uniform_int_distribution<int> digit(0, 35);
    std::wstring suffix(6, L'0');
    for (wchar_t& c : suffix) {
        c = digits[digit(generator)];
    }
    return suffix;
}

// The old file's access rules, which the new one takes over as libzip's own
// write does; null when there is no old file or they cannot be read.
PSECURITY_DESCRIPTOR accessRulesOf(const std::wstring& target) {
    PSECURITY_DESCRIPTOR rules = nullptr;
    if (GetNamedSecurityInfoW(target.c_str(), SE_FILE_OBJECT,
                              DACL_SECURITY_INFORMATION | UNPROTECTED_DACL_SECURITY_INFORMATION, nullptr, nullptr,
                              nullptr, nullptr, &rules) != ERROR_SUCCESS) {
        return nullptr;
    }
    return rules;
}

} // namespace

bool TemporaryFile::create(const std::string& target) {
    discard();
    std::wstring wide;
    if (!widePathOf(target, wide)) {
        return false;
    }
    PSECURITY_DESCRIPTOR rules = accessRulesOf(wide);
    SECURITY_ATTRIBUTES attributes{sizeof(SECURITY_ATTRIBUTES), rules, FALSE};
    for (;;) {
        // Both names are made before the file, so that no want of memory
        // leaves one behind.
        std::wstring candidate;
        std::string candidateText;
        try {
            candidate = wide + L"." + randomSuffix() + L".part";
            candidateText = textOfPath(candidate);
        } catch (const std::bad_alloc&) {
        }
        if (candidateText.empty()) {
            LocalFree(rules);
            errno = ENOMEM;
            return false;
        }
        HANDLE file = CreateFileW(candidate.c_str(), GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ,
                                  rules != nullptr ? &attributes : nullptr, CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr);
        if (file != INVALID_HANDLE_VALUE) {
            LocalFree(rules);
            handle = reinterpret_cast<std::intptr_t>(file);
            open = true;
            name = std::move(candidateText);
            return true;
        }
        if (GetLastError() != ERROR_FILE_EXISTS) {
            LocalFree(rules);
            return failed();
        }
    }
}

bool TemporaryFile::write(const char* bytes, std::size_t size) {
    while (size > 0) {
        const DWORD piece = size > 0x40000000 ? 0x40000000 : static_cast<DWORD>(size);
        DWORD written = 0;
        if (!WriteFile(handleOf(handle), bytes, piece, &written, nullptr)) {
            return failed();
        }
        bytes += written;
        size -= written;
    }
    return true;
}

bool TemporaryFile::seek(std::int64_t offset, int whence, std::int64_t& position) {
    const DWORD method = whence == SEEK_SET ? FILE_BEGIN : whence == SEEK_CUR ? FILE_CURRENT : FILE_END;
    LARGE_INTEGER distance;
    distance.QuadPart = offset;
    LARGE_INTEGER moved;
    if (!SetFilePointerEx(handleOf(handle), distance, &moved, method)) {
        return failed();
    }
    position = moved.QuadPart;
    return true;
}

bool TemporaryFile::close(bool sync) {
    const bool synced = !sync || FlushFileBuffers(handleOf(handle)) != 0;
    DWORD reason = GetLastError();
    const bool closed = CloseHandle(handleOf(handle)) != 0;
    if (synced && !closed) {
        reason = GetLastError();
    }
    open = false;
    if (!synced || !closed) {
        discard();
        errno = errnoOf(reason);
        return false;
    }
    return true;
}

// The write-through move returns once the new name is on the disk, so there
// is no folder to sync afterwards.
bool TemporaryFile::replace(const std::string& target, bool sync, bool& renamed) {
    std::wstring from;
    std::wstring to;
    const bool named = widePathOf(name, from) && widePathOf(target, to);
    renamed = named && MoveFileExW(from.c_str(), to.c_str(),
                                   MOVEFILE_REPLACE_EXISTING | (sync ? MOVEFILE_WRITE_THROUGH : 0)) != 0;
    if (!renamed) {
        const int reason = named ? errnoOf(GetLastError()) : errno;
        discard();
        errno = reason;
        return false;
    }
    name.clear();
    return true;
}

void TemporaryFile::discard() {
    const int reason = errno;
    if (open) {
        CloseHandle(handleOf(handle));
        open = false;
    }
    std::wstring wide;
    if (!name.empty() && widePathOf(name, wide)) {
        DeleteFileW(wide.c_str());
    }
    name.clear();
    errno = reason;
}

// Windows has no call to sync a folder; the removal is as durable as the
// file system makes it.
bool removeFile(const std::string& path, bool) {
    std::wstring wide;
    return widePathOf(path, wide) && (DeleteFileW(wide.c_str()) != 0 || failed());
}

} // namespace Zip::detail
