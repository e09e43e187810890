#include "AppendJournal.h"

#include <cerrno>
#include <filesystem>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

namespace Zip::detail {

const bool InPlaceFile::available = true;

namespace {

std::string journalOf(const std::string& target) {
    return target + "-journal";
}

bool syncFolderOf(const std::string& path) {
    const std::string parent = std::filesystem::path(path).parent_path().native();
    const int folder = ::open(parent.empty() ? "." : parent.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (folder < 0) {
        return false;
    }
    const bool synced = ::fsync(folder) == 0 || errno == EINVAL;
    ::close(folder);
    return synced;
}

bool writeAll(int fd, const char* bytes, std::size_t size) {
    while (size > 0) {
        const ssize_t written = ::write(fd, bytes, size);
        if (written < 0 && errno == EINTR) {
            continue;
        }
        if (written <= 0) {
            return false;
        }
        bytes += written;
        size -= static_cast<std::size_t>(written);
    }
    return true;
}

bool writeAllAt(int fd, const std::string& bytes, std::uint64_t offset) {
    return ::lseek(fd, static_cast<off_t>(offset), SEEK_SET) >= 0 && writeAll(fd, bytes.data(), bytes.size());
}

bool readAll(int fd, std::string& bytes) {
    bytes.clear();
    char piece[65536];
    for (;;) {
        const ssize_t got = ::read(fd, piece, sizeof piece);
        if (got < 0 && errno == EINTR) {
            continue;
        }
        if (got < 0) {
            return false;
        }
        if (got == 0) {
            return true;
        }
        bytes.append(piece, static_cast<std::size_t>(got));
    }
}

// Writes the journal whole into fd, whatever a crashed writer left in it.
bool writeJournal(int fd, const JournalRecord& record) {
    const std::string bytes = encodeJournal(record);
    return ::ftruncate(fd, 0) == 0 && writeAll(fd, bytes.data(), bytes.size());
}

// Puts the saved bytes back at offset and cuts the file after them: the old
// archive, byte for byte.
// The saved bytes are written over ones the file still holds before it is
// cut, so that a full disk cannot stop them.
bool restore(int archive, std::uint64_t offset, const std::string& saved, bool sync) {
    return writeAllAt(archive, saved, offset) && ::ftruncate(archive, static_cast<off_t>(offset + saved.size())) == 0 &&
           (!sync || ::fsync(archive) == 0);
}

// Whether the journal open as fd is still the one named journal: a writer
// that committed removed it before letting go of its lock.
bool isStillNamed(int fd, const std::string& journal) {
    struct stat opened;
    struct stat named;
    return ::fstat(fd, &opened) == 0 && ::stat(journal.c_str(), &named) == 0 && opened.st_dev == named.st_dev &&
           opened.st_ino == named.st_ino;
}

} // namespace

InPlaceFile::~InPlaceFile() {
    rollback(true);
}

bool InPlaceFile::readTail(const std::string& target, std::uint64_t offset, std::string& tail) {
    const int fd = ::open(target.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        return false;
    }
    const bool read = ::lseek(fd, static_cast<off_t>(offset), SEEK_SET) >= 0 && readAll(fd, tail);
    ::close(fd);
    return read;
}

// The journal is written whole under a name of its own and locked, then
// renamed into its place: a journal under its final name is always whole. A
// part that a crash left, which nobody holds, is taken over.
bool InPlaceFile::begin(const std::string& path, std::uint64_t at, const std::string& tail, bool sync) {
    const std::string named = journalOf(path);
    const std::string writing = named + ".part";
    const int fd = ::open(writing.c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0600);
    if (fd < 0) {
        return false;
    }
    if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
        ::close(fd);
        return false;
    }
    const int file = ::open(path.c_str(), O_RDWR | O_CLOEXEC);
    struct stat before;
    const bool saved = file >= 0 && ::fstat(file, &before) == 0 && isStillNamed(fd, writing) &&
                       writeJournal(fd, JournalRecord{at, static_cast<std::uint64_t>(before.st_dev),
                                                      static_cast<std::uint64_t>(before.st_ino), tail}) &&
                       (!sync || ::fsync(fd) == 0) && ::access(named.c_str(), F_OK) != 0 &&
                       ::rename(writing.c_str(), named.c_str()) == 0;
    if (!saved) {
        ::unlink(writing.c_str());
        ::close(fd);
        if (file >= 0) {
            ::close(file);
        }
        return false;
    }
    if ((sync && !syncFolderOf(path)) || ::lseek(file, static_cast<off_t>(at), SEEK_SET) < 0) {
        ::unlink(named.c_str());
        ::close(fd);
        ::close(file);
        return false;
    }
    target = path;
    journal = named;
    offset = at;
    this->saved = tail;
    times[0] = before.st_atim;
    times[1] = before.st_mtim;
    archive = file;
    lock = fd;
    return true;
}

bool InPlaceFile::write(const char* bytes, std::size_t size) {
    return writeAll(archive, bytes, size);
}

bool InPlaceFile::seek(std::int64_t to, int whence, std::int64_t& position) {
    const off_t moved = ::lseek(archive, static_cast<off_t>(to), whence);
    if (moved < 0) {
        return false;
    }
    position = static_cast<std::int64_t>(moved);
    return true;
}

bool InPlaceFile::commit(std::int64_t end, bool sync, bool& applied) {
    applied = false;
    if (::ftruncate(archive, static_cast<off_t>(end)) != 0 || (sync && ::fsync(archive) != 0)) {
        const int reason = errno;
        rollback(sync);
        errno = reason;
        return false;
    }
    // The new archive is whole on the disk: the journal goes, and with it the
    // way back.
    applied = true;
    const bool removed = ::unlink(journal.c_str()) == 0 && (!sync || syncFolderOf(target));
    const int reason = errno;
    letGo();
    errno = reason;
    return removed;
}

void InPlaceFile::rollback(bool sync) {
    if (archive < 0) {
        return;
    }
    const int reason = errno;
    // Should the old bytes not go back now, the journal stays for the next
    // open to put them back. The old times go back too, so that the file
    // reads as unchanged to the archive that wrote it.
    if (restore(archive, offset, saved, sync) && ::futimens(archive, times) == 0) {
        ::unlink(journal.c_str());
        if (sync) {
            syncFolderOf(target);
        }
    }
    letGo();
    errno = reason;
}

void InPlaceFile::letGo() {
    ::close(archive);
    ::close(lock);
    archive = -1;
    lock = -1;
    saved.clear();
}

namespace {

// A part of a journal that a crash left, which nobody holds, goes: the
// archive was not touched yet.
void removeAbandonedPart(const std::string& part) {
    const int fd = ::open(part.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        return;
    }
    if (::flock(fd, LOCK_EX | LOCK_NB) == 0 && isStillNamed(fd, part)) {
        ::unlink(part.c_str());
    }
    ::close(fd);
}

} // namespace

void restoreInterruptedAppend(const std::string& target) {
    const std::string journal = journalOf(target);
    removeAbandonedPart(journal + ".part");
    const int fd = ::open(journal.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        return;
    }
    std::string bytes;
    if (::flock(fd, LOCK_EX | LOCK_NB) == 0 && isStillNamed(fd, journal) && readAll(fd, bytes)) {
        // A journal that is not whole was cut by a power loss before it was
        // synced, so the archive was not touched yet; one of another file
        // (the archive was replaced since) has nothing to put back.
        JournalRecord record;
        const bool whole = decodeJournal(bytes, record);
        const int archive = whole ? ::open(target.c_str(), O_RDWR | O_CLOEXEC) : -1;
        struct stat now;
        const bool same = archive >= 0 && ::fstat(archive, &now) == 0 &&
                          static_cast<std::uint64_t>(now.st_dev) == record.device &&
                          static_cast<std::uint64_t>(now.st_ino) == record.file;
        const bool restored = same && restore(archive, record.offset, record.saved, true);
        if (archive >= 0) {
            ::close(archive);
        }
        if (!whole || restored || (archive >= 0 && !same)) {
            ::unlink(journal.c_str());
            syncFolderOf(target);
        }
    }
    ::close(fd);
}

} // namespace Zip::detail
