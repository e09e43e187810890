#include "ArchiveFileLock.h"

#include <cerrno>
#include <condition_variable>
#include <map>
#include <mutex>
#include <new>
#include <thread>
#include <utility>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

namespace Zip::detail {

namespace {

using Key = std::pair<std::uint64_t, std::uint64_t>;

struct Taken {
    // The descriptor holding the flock; -1 while it is being taken.
    int descriptor = -1;
    std::thread::id owner;
    int depth = 1;
};

// This process's locks. Never destroyed: a lock may be let go from a static
// object's destructor.
struct Table {
    std::mutex mutex;
    std::condition_variable released;
    std::map<Key, Taken> taken;
};

Table& table() {
    static Table* locks = new Table;
    return *locks;
}

void forget(const Key& key) {
    Table& locks = table();
    {
        const std::lock_guard<std::mutex> guard(locks.mutex);
        locks.taken.erase(key);
    }
    locks.released.notify_all();
}

} // namespace

bool lockArchiveFile(const std::string& path, const std::function<void()>& waiting, HeldFileLock& lock) {
    lock = HeldFileLock{};
    Table& locks = table();
    bool said = false;
    // The caller is told once; what its callback throws is not let through
    // a lock half taken.
    const auto tell = [&] {
        if (!said && waiting) {
            try {
                waiting();
            } catch (...) {
            }
        }
        said = true;
    };
    for (;;) {
        const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
        struct stat held;
        if (fd < 0 || ::fstat(fd, &held) != 0) {
            // Nothing to lock, or nothing the archive could open either.
            if (fd >= 0) {
                ::close(fd);
            }
            return true;
        }
        const Key key{static_cast<std::uint64_t>(held.st_dev), static_cast<std::uint64_t>(held.st_ino)};
        {
            std::unique_lock<std::mutex> guard(locks.mutex);
            const auto found = locks.taken.find(key);
            if (found != locks.taken.end() && found->second.owner == std::this_thread::get_id()) {
                ++found->second.depth;
                ::close(fd);
                lock = HeldFileLock{true, key.first, key.second};
                return true;
            }
            if (found != locks.taken.end()) {
                guard.unlock();
                tell();
                guard.lock();
                locks.released.wait(guard, [&] { return locks.taken.count(key) == 0; });
                ::close(fd);
                continue;
            }
            try {
                locks.taken.emplace(key, Taken{-1, std::this_thread::get_id(), 1});
            } catch (const std::bad_alloc&) {
                ::close(fd);
                errno = ENOMEM;
                return false;
            }
        }
        int locked = ::flock(fd, LOCK_EX | LOCK_NB);
        int cause = errno;
        if (locked != 0 && cause == EWOULDBLOCK) {
            tell();
        }
        while (locked != 0 && (cause == EWOULDBLOCK || cause == EINTR)) {
            locked = ::flock(fd, LOCK_EX);
            cause = errno;
        }
        // The lock holds only while the file at path is still the one locked:
        // a writer before may have put a new file there.
        struct stat now;
        const bool same =
            locked == 0 && ::stat(path.c_str(), &now) == 0 && now.st_dev == held.st_dev && now.st_ino == held.st_ino;
        if (!same) {
            ::close(fd);
            forget(key);
            if (locked != 0) {
                errno = cause;
                return false;
            }
            continue;
        }
        {
            const std::lock_guard<std::mutex> guard(locks.mutex);
            locks.taken[key].descriptor = fd;
        }
        lock = HeldFileLock{true, key.first, key.second};
        return true;
    }
}

void unlockArchiveFile(HeldFileLock& lock) {
    if (!lock.held) {
        return;
    }
    const Key key{lock.device, lock.file};
    lock = HeldFileLock{};
    Table& locks = table();
    int descriptor = -1;
    {
        const std::lock_guard<std::mutex> guard(locks.mutex);
        const auto found = locks.taken.find(key);
        if (found == locks.taken.end() || --found->second.depth > 0) {
            return;
        }
        descriptor = found->second.descriptor;
        locks.taken.erase(found);
    }
    ::close(descriptor);
    locks.released.notify_all();
}

} // namespace Zip::detail
