#pragma once

#include <functional>
#include <string>

#include "zip/FileLock.h"

namespace zipkit {

// An advisory lock on an archive file while the tool changes it (the
// library's Zip::FileLock on POSIX systems, which its close takes too;
// LockFileEx on Windows), so that two zipkit runs on one archive take turns
// instead of each writing its own view. On POSIX systems a writer that
// replaced the file while another waited is noticed, and the waiter then
// locks the new file. A missing file is not locked; the library refuses the close
// of an archive whose file appeared or changed since it was opened. Other
// programs that take no lock are not held back.
class ArchiveLock {
public:
    ArchiveLock() = default;
    ArchiveLock(const ArchiveLock&) = delete;
    ArchiveLock& operator=(const ArchiveLock&) = delete;
    // Releases the lock.
    ~ArchiveLock();

    // Waits until the file at path is locked, calling waiting once first when
    // another holds it. False with the reason when the lock cannot be taken.
    bool acquire(const std::string& path, std::string& reason, const std::function<void()>& waiting);

    // Just before the archive is written. On Windows the lock is let go here:
    // a file that any handle holds open cannot be replaced there, so the
    // write would fail; a writer that comes in between is then refused by
    // the library's check that the file did not change. Elsewhere the lock
    // holds on.
    void beforeWrite();

private:
#if defined(_WIN32)
    void* handle = nullptr;
#else
    Zip::FileLock lock;
#endif
};

} // namespace zipkit
