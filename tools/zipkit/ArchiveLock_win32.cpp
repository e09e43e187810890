#include "ArchiveLock.h"

#include <filesystem>

#include <windows.h>

namespace zipkit {

namespace {

// A byte far beyond any archive's end: Windows locks are mandatory, and a lock
// on the archive's own bytes would stop this process's reads of them.
constexpr DWORD lockOffsetHigh = 0x7FFFFFFF;

} // namespace

ArchiveLock::~ArchiveLock() {
    beforeWrite();
}

void ArchiveLock::beforeWrite() {
    if (handle != nullptr) {
        OVERLAPPED where{};
        where.OffsetHigh = lockOffsetHigh;
        UnlockFileEx(handle, 0, 1, 0, &where);
        CloseHandle(handle);
        handle = nullptr;
    }
}

bool ArchiveLock::acquire(const std::string& path, std::string& reason, const std::function<void()>& waiting) {
    // Shared for reading, writing and deleting, so the archive can still be
    // read and replaced while the lock holds.
    HANDLE file = CreateFileW(std::filesystem::u8path(path).c_str(), GENERIC_READ,
                              FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                              FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE) {
        return true;
    }
    OVERLAPPED where{};
    where.OffsetHigh = lockOffsetHigh;
    bool locked = LockFileEx(file, LOCKFILE_EXCLUSIVE_LOCK | LOCKFILE_FAIL_IMMEDIATELY, 0, 1, 0, &where) != 0;
    if (!locked && GetLastError() == ERROR_LOCK_VIOLATION) {
        waiting();
        locked = LockFileEx(file, LOCKFILE_EXCLUSIVE_LOCK, 0, 1, 0, &where) != 0;
    }
    if (!locked) {
        reason = "cannot lock the archive (Windows error " + std::to_string(GetLastError()) + ")";
        CloseHandle(file);
        return false;
    }
    handle = file;
    return true;
}

} // namespace zipkit
