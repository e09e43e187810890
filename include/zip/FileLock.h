#pragma once

#include <functional>
#include <memory>
#include <string>

#include "zip/ErrorCode.h"
#include "zip/Export.h"

namespace Zip {

/// The advisory lock on an archive's file that Archive::close() takes while
/// it writes changes (flock on POSIX systems), so that two processes using
/// zipkit never write the same archive at once: the second close waits for
/// the first and then answers Inconsistent, as the file changed since it was
/// opened. Held across open() and close(), it makes other writers wait before
/// they even open the archive, so that each reads what the one before wrote
/// (the zipkit tool holds it so for every command that changes an archive).
///
/// Within a process the lock belongs to the thread that took it: a close on
/// that thread, of any Archive of the same file, takes it again without
/// waiting; other threads wait as other processes do. It is let go by
/// unlock() or the destructor. A file replaced (renamed over) while a taker
/// waited is noticed, and the new file locked. Programs that take no lock are
/// not held back. On Windows it locks nothing and answers NoError (the
/// archive there is always rewritten through a new file).
class ZIPKIT_API FileLock {
public:
    FileLock();
    /// Lets go of the lock.
    ~FileLock();
    FileLock(const FileLock&) = delete;
    FileLock& operator=(const FileLock&) = delete;

    /// Waits until the file at path (links followed) is locked, calling
    /// waiting once first when another holder has it (an exception it throws
    /// is caught and ignored). NoError, locking
    /// nothing, when no file is there (a close that creates it finds nothing
    /// to wait for). InvalidArgument while this lock holds a file (nothing
    /// changes); OutOfMemory; OpenFailed when the lock cannot be taken, with
    /// the system's words in errorReason().
    ErrorCode lock(const std::string& path, const std::function<void()>& waiting = {});
    /// Lets go of the lock, if held.
    void unlock();
    /// Whether a file is locked.
    bool isLocked() const;
    /// The system's words for the last failure of lock().
    std::string errorReason() const;

private:
    struct Held;
    std::unique_ptr<Held> held;
    std::string reason;
};

} // namespace Zip
