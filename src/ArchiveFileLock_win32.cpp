#include "ArchiveFileLock.h"

// Windows locks nothing here: every close there rewrites the archive through
// a new file, whose check that the file did not change refuses a writer in
// between.
namespace Zip::detail {

bool lockArchiveFile(const std::string&, const std::function<void()>&, HeldFileLock& lock) {
    lock = HeldFileLock{};
    return true;
}

void unlockArchiveFile(HeldFileLock& lock) {
    lock = HeldFileLock{};
}

} // namespace Zip::detail
