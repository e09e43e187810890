/*
 * Delegates to Zip::FileLock, whose destruction as a member ends the lock; beforeWrite is empty
 * because the lock holds through the write.
 */
#include "ArchiveLock.h"

namespace zipkit {

ArchiveLock::~ArchiveLock() = default;

void ArchiveLock::beforeWrite() {}

bool ArchiveLock::acquire(const std::string& path, std::string& reason, const std::function<void()>& waiting) {
    if (lock.lock(path, waiting) != Zip::ErrorCode::NoError) {
        reason = "cannot lock the archive: " + lock.errorReason();
        return false;
    }
    return true;
}

} // namespace zipkit
