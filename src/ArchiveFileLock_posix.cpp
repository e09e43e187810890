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

// Tells the caller once that it waits; what its callback throws is not let
// through a lock half taken.
class Waiting {
public:
    explicit Waiting(const std::function<void()>& callback) : callback(callback) {}
    void tell() {
        if (!said && callback) {
            try {
                callback();
            } catch (...) {
            }
        }
        said = true;
    }

private:
    const std::function<void()>& callback;
    bool said = false;
};

// What the table says of a file's lock for this thread.
enum class Claim { Again, Waited, Claimed, OutOfMemory };

// Takes the table's entry for key, or counts this thread's taking again, or
// waits until another thread lets its go.
Claim claim(const Key& key, Waiting& waiting) {
    Table& locks = table();
    std::unique_lock<std::mutex> guard(locks.mutex);
    const auto found = locks.taken.find(key);
    if (found != locks.taken.end() && found->second.owner == std::this_thread::get_id()) {
        ++found->second.depth;
        return Claim::Again;
    }
    if (found != locks.taken.end()) {
        guard.unlock();
        waiting.tell();
        guard.lock();
        locks.released.wait(guard, [&] { return locks.taken.count(key) == 0; });
        return Claim::Waited;
    }
    try {
        locks.taken.emplace(key, Taken{-1, std::this_thread::get_id(), 1});
    } catch (const std::bad_alloc&) {
        return Claim::OutOfMemory;
    }
    return Claim::Claimed;
}

// Takes the flock of fd, waiting for another process's; errno on failure.
bool flockWaiting(int fd, Waiting& waiting) {
    int locked = ::flock(fd, LOCK_EX | LOCK_NB);
    int cause = errno;
    if (locked != 0 && cause == EWOULDBLOCK) {
        waiting.tell();
    }
    while (locked != 0 && (cause == EWOULDBLOCK || cause == EINTR)) {
        locked = ::flock(fd, LOCK_EX);
        cause = errno;
    }
    errno = cause;
    return locked == 0;
}

// Whether the file at path is still the one held: a writer before may have
// put a new file there.
bool stillAt(const std::string& path, const struct stat& held) {
    struct stat now;
    return ::stat(path.c_str(), &now) == 0 && now.st_dev == held.st_dev && now.st_ino == held.st_ino;
}

// The file at path opened to lock, or -1 when there is none to open.
int openToLock(const std::string& path, struct stat& held) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd >= 0 && ::fstat(fd, &held) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

} // namespace

bool lockArchiveFile(const std::string& path, const std::function<void()>& waiting, HeldFileLock& lock) {
    lock = HeldFileLock{};
    Waiting told(waiting);
    for (;;) {
        struct stat held;
        const int fd = openToLock(path, held);
        if (fd < 0) {
            // Nothing to lock, or nothing the archive could open either.
            return true;
        }
        const Key key{static_cast<std::uint64_t>(held.st_dev), static_cast<std::uint64_t>(held.st_ino)};
        const Claim claimed = claim(key, told);
        if (claimed != Claim::Claimed) {
            ::close(fd);
            if (claimed == Claim::OutOfMemory) {
                errno = ENOMEM;
                return false;
            }
            if (claimed == Claim::Again) {
                lock = HeldFileLock{true, key.first, key.second};
                return true;
            }
            continue;
        }
        const bool locked = flockWaiting(fd, told);
        const int cause = errno;
        if (!locked || !stillAt(path, held)) {
            ::close(fd);
            forget(key);
            if (!locked) {
                errno = cause;
                return false;
            }
            continue;
        }
        {
            Table& locks = table();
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
