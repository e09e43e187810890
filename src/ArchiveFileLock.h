#pragma once

// The lock on an archive's file (zip/FileLock.h), one per file and process,
// kept in a table of this process's locks so that the thread holding it takes
// it again without waiting on itself: flock locks of one process conflict
// with each other when taken through different opens of the file. POSIX
// (ArchiveFileLock_posix.cpp); on Windows nothing is locked.

#include <cstdint>
#include <functional>
#include <string>

namespace Zip::detail {

// Which file's lock is held; empty when none.
struct HeldFileLock {
    bool held = false;
    std::uint64_t device = 0;
    std::uint64_t file = 0;
};

// Waits until the file at path is locked for this thread (waiting, when set,
// is called once first when another holds it) and tells which in lock; a
// missing file is not locked. False, with errno set, when it cannot be.
// Never throws.
bool lockArchiveFile(const std::string& path, const std::function<void()>& waiting, HeldFileLock& lock);
// Lets go of one taking of the lock.
void unlockArchiveFile(HeldFileLock& lock);

// The lock held while it lives.
class ScopedFileLock {
public:
    ScopedFileLock() = default;
    ~ScopedFileLock() { unlockArchiveFile(lock); }
    ScopedFileLock(const ScopedFileLock&) = delete;
    ScopedFileLock& operator=(const ScopedFileLock&) = delete;
    bool take(const std::string& path) { return lockArchiveFile(path, nullptr, lock); }

private:
    HeldFileLock lock;
};

} // namespace Zip::detail
