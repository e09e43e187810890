/*
 * Takes and releases a lock on an archive file, turning failures into error codes. The lock state
 * is allocated by the first lock call and kept after unlocking for the next one. Destruction
 * unlocks.
 */
#include "zip/FileLock.h"

#include <cerrno>
#include <cstring>
#include <memory>
#include <new>

#include "ArchiveFileLock.h"

namespace Zip {

struct FileLock::Held {
    detail::HeldFileLock lock;
};

FileLock::FileLock() = default;

FileLock::~FileLock() {
    unlock();
}

ErrorCode FileLock::lock(const std::string& path, const std::function<void()>& waiting) {
    // One object holds one lock at a time; a second call leaves the first lock alone.
    if (isLocked()) {
        return ErrorCode::InvalidArgument;
    }
    if (held == nullptr) {
        try {
            held = std::make_unique<Held>();
        } catch (const std::bad_alloc&) {
            return ErrorCode::OutOfMemory;
        }
    }
    if (!detail::lockArchiveFile(path, waiting, held->lock)) {
        // Copied at once, before later calls can change errno.
        const int cause = errno;
        if (cause == ENOMEM) {
            return ErrorCode::OutOfMemory;
        }
        try {
            reason = std::strerror(cause);
        } catch (const std::bad_alloc&) {
            return ErrorCode::OutOfMemory;
        }
        return ErrorCode::OpenFailed;
    }
    return ErrorCode::NoError;
}

void FileLock::unlock() {
    if (held != nullptr) {
        detail::unlockArchiveFile(held->lock);
    }
}

bool FileLock::isLocked() const {
    // A non-null pointer is not enough, since the state outlives unlock.
    return held != nullptr && held->lock.held;
}

std::string FileLock::errorReason() const {
    return reason;
}

} // namespace Zip
