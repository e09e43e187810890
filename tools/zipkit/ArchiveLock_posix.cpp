#include "ArchiveLock.h"

#include <cerrno>
#include <cstring>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

namespace zipkit {

ArchiveLock::~ArchiveLock() {
    if (descriptor >= 0) {
        ::close(descriptor);
    }
}

void ArchiveLock::beforeWrite() {}

bool ArchiveLock::acquire(const std::string& path, std::string& reason, const std::function<void()>& waiting) {
    bool said = false;
    for (;;) {
        const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
        if (fd < 0) {
            // Nothing to lock, or nothing the archive could open either, which
            // its open then reports.
            return true;
        }
        int locked = flock(fd, LOCK_EX | LOCK_NB);
        int cause = errno;
        if (locked != 0 && cause == EWOULDBLOCK && !said) {
            waiting();
            said = true;
        }
        while (locked != 0 && (cause == EWOULDBLOCK || cause == EINTR)) {
            locked = flock(fd, LOCK_EX);
            cause = errno;
        }
        if (locked != 0) {
            reason = std::string("cannot lock the archive: ") + std::strerror(cause);
            ::close(fd);
            return false;
        }
        // The lock holds only while the file at path is still the one locked:
        // a writer before us may have put a new file there.
        struct stat held;
        struct stat now;
        if (fstat(fd, &held) == 0 && ::stat(path.c_str(), &now) == 0 && held.st_dev == now.st_dev &&
            held.st_ino == now.st_ino) {
            descriptor = fd;
            return true;
        }
        ::close(fd);
    }
}

} // namespace zipkit
