#include "DurableFile.h"

#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <new>
#include <random>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace Zip::detail {

namespace {

// The folder holding path; false, with errno ENOMEM, for want of memory.
bool folderOf(const std::string& path, std::string& folder) {
    bool found = false;
    try {
        folder = std::filesystem::path(path).parent_path().native();
        found = true;
    } catch (const std::bad_alloc&) {
    }
    // Set once the exception is gone, whose release may change errno.
    if (!found) {
        errno = ENOMEM;
        return false;
    }
    if (folder.empty()) {
        folder = ".";
    }
    return true;
}

// A rename or removal is on the disk once the folder holding it is. A file
// system that cannot sync folders says EINVAL; its folders are as durable
// as it makes them.
bool syncFolder(const std::string& path) {
    const int folder = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (folder < 0) {
        return false;
    }
    const bool synced = ::fsync(folder) == 0 || errno == EINVAL;
    const int reason = errno;
    ::close(folder);
    errno = reason;
    return synced;
}

// Six letters or digits, as libzip's own temporary names have. The device
// seeds a generator once per thread: asking it for every name would cost
// more than the rest of a small archive's write.
std::string randomSuffix() {
    static const char digits[] = "0123456789abcdefghijklmnopqrstuvwxyz";
    thread_local std::mt19937 generator{std::random_device{}()};
    std::uniform_int_distribution<int> digit(0, 35);
    std::string suffix(6, '0');
    for (char& c : suffix) {
        c = digits[digit(generator)];
    }
    return suffix;
}

} // namespace

// Known before the write, the names a commit needs take no memory then.
bool TemporaryFile::create(const std::string& target) {
    discard();
    if (!folderOf(target, folder)) {
        return false;
    }
    struct stat existing;
    const bool exists = ::stat(target.c_str(), &existing) == 0;
    for (;;) {
        std::string candidate;
        try {
            candidate = target + "." + randomSuffix() + ".part";
        } catch (const std::bad_alloc&) {
        }
        if (candidate.empty()) {
            errno = ENOMEM;
            return false;
        }
        // A new file gets what the umask leaves of 0666, as any other.
        const int fd =
            ::open(candidate.c_str(), O_CREAT | O_EXCL | O_RDWR | O_CLOEXEC, exists ? existing.st_mode & 07777 : 0666);
        if (fd >= 0) {
            // The open applied the umask, which the old file's mode escapes.
            if (exists) {
                (void)::fchmod(fd, existing.st_mode & 07777);
            }
            handle = fd;
            open = true;
            name = std::move(candidate);
            return true;
        }
        if (errno != EEXIST) {
            return false;
        }
    }
}

bool TemporaryFile::write(const char* bytes, std::size_t size) {
    while (size > 0) {
        const ssize_t written = ::write(static_cast<int>(handle), bytes, size);
        if (written < 0) {
            if (errno == EINTR) {
                continue;
            }
            return false;
        }
        bytes += written;
        size -= static_cast<std::size_t>(written);
    }
    return true;
}

bool TemporaryFile::seek(std::int64_t offset, int whence, std::int64_t& position) {
    const off_t moved = ::lseek(static_cast<int>(handle), static_cast<off_t>(offset), whence);
    if (moved < 0) {
        return false;
    }
    position = static_cast<std::int64_t>(moved);
    return true;
}

bool TemporaryFile::close(bool sync) {
    const bool synced = !sync || ::fsync(static_cast<int>(handle)) == 0;
    int reason = errno;
    const bool closed = ::close(static_cast<int>(handle)) == 0;
    if (synced && !closed) {
        reason = errno;
    }
    open = false;
    if (!synced || !closed) {
        discard();
        errno = reason;
        return false;
    }
    return true;
}

bool TemporaryFile::replace(const std::string& target, bool sync, bool& renamed) {
    renamed = ::rename(name.c_str(), target.c_str()) == 0;
    if (!renamed) {
        const int reason = errno;
        discard();
        errno = reason;
        return false;
    }
    name.clear();
    return !sync || syncFolder(folder);
}

void TemporaryFile::discard() {
    const int reason = errno;
    if (open) {
        ::close(static_cast<int>(handle));
        open = false;
    }
    if (!name.empty()) {
        ::unlink(name.c_str());
        name.clear();
    }
    errno = reason;
}

bool removeFile(const std::string& path, bool sync) {
    std::string folder;
    return folderOf(path, folder) && ::unlink(path.c_str()) == 0 && (!sync || syncFolder(folder));
}

} // namespace Zip::detail
