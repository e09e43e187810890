#include "AppendJournal.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <new>
#include <thread>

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

std::string partOf(const std::string& journal) {
    return journal + ".part";
}

// The folder holding path, found before anything is changed so that
// nothing allocates once the journal is written; false, with errno ENOMEM,
// for want of memory.
bool folderOf(const std::string& path, std::string& folder) {
    bool found = false;
    try {
        folder = std::filesystem::path(path).parent_path().native();
        if (folder.empty()) {
            folder = ".";
        }
        found = true;
    } catch (const std::bad_alloc&) {
    }
    // Set once the exception is gone, whose release may change errno.
    if (!found) {
        errno = ENOMEM;
    }
    return found;
}

bool syncFolder(const std::string& folder) {
    const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) {
        return false;
    }
    const bool synced = ::fsync(fd) == 0 || errno == EINVAL;
    const int reason = errno;
    ::close(fd);
    errno = reason;
    return synced;
}

// A descriptor closed when it goes, errno kept.
struct Descriptor {
    int fd = -1;
    explicit Descriptor(int fd) : fd(fd) {}
    ~Descriptor() {
        if (fd >= 0) {
            const int reason = errno;
            ::close(fd);
            errno = reason;
        }
    }
    Descriptor(const Descriptor&) = delete;
    Descriptor& operator=(const Descriptor&) = delete;
};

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

// Reads size bytes at offset into bytes; false (errno EIO for a file that
// ends first) when they cannot all be read.
bool readAt(int fd, std::uint64_t offset, std::size_t size, std::string& bytes) {
    bytes.assign(size, '\0');
    std::size_t done = 0;
    while (done < size) {
        const ssize_t got = ::pread(fd, &bytes[done], size - done, static_cast<off_t>(offset + done));
        if (got < 0 && errno == EINTR) {
            continue;
        }
        if (got <= 0) {
            if (got == 0) {
                errno = EIO;
            }
            return false;
        }
        done += static_cast<std::size_t>(got);
    }
    return true;
}

bool sameFile(const struct stat& one, const struct stat& other) {
    return one.st_dev == other.st_dev && one.st_ino == other.st_ino;
}

bool isRegular(const struct stat& info) {
    return S_ISREG(info.st_mode);
}

// Whether fd, open on a file, is still the one the name path stands for,
// without following a link in its place.
bool isStillNamed(int fd, const std::string& path) {
    struct stat opened;
    struct stat named;
    return ::fstat(fd, &opened) == 0 && ::fstatat(AT_FDCWD, path.c_str(), &named, AT_SYMLINK_NOFOLLOW) == 0 &&
           sameFile(opened, named);
}

// Opens a file beside an archive that anyone may have put there: a link is
// not followed, a FIFO not waited for, and anything but a regular file
// refused (-1 with errno).
int openPlanted(const std::string& path, int flags, struct stat& info) {
    const int fd = ::open(path.c_str(), flags | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
        return -1;
    }
    if (::fstat(fd, &info) != 0 || !isRegular(info)) {
        ::close(fd);
        errno = EINVAL;
        return -1;
    }
    return fd;
}

// Takes the journal's lock for its writer. Readers that look whether a writer
// holds it hold it for a moment, which is waited out; a writer is not.
bool lockForWriting(int fd) {
    for (int tries = 0; tries < 100; ++tries) {
        if (::flock(fd, LOCK_EX | LOCK_NB) == 0) {
            return true;
        }
        if (errno != EWOULDBLOCK && errno != EINTR) {
            return false;
        }
        std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
    errno = EWOULDBLOCK;
    return false;
}

// Whether a writer holds the lock of fd now.
bool isHeld(int fd) {
    if (::flock(fd, LOCK_SH | LOCK_NB) == 0) {
        ::flock(fd, LOCK_UN);
        return false;
    }
    return errno == EWOULDBLOCK;
}

bool changedLater(const struct timespec& one, const struct timespec& other) {
    return one.tv_sec > other.tv_sec || (one.tv_sec == other.tv_sec && one.tv_nsec > other.tv_nsec);
}

// Puts the saved bytes back at offset and cuts the file after them: the old
// archive, byte for byte.
// The saved bytes are written over ones the file still holds before it is
// cut, so that a full disk cannot stop them.
bool restore(int archive, std::uint64_t offset, const std::string& saved, bool sync) {
    return writeAllAt(archive, saved, offset) && ::ftruncate(archive, static_cast<off_t>(offset + saved.size())) == 0 &&
           (!sync || ::fsync(archive) == 0);
}

// A journal's record read from fd, checked as a journal on its own and
// against the archive (open as archive): empty when it is this archive's in
// the state its append left it, else why not. live skips the check of the
// change times, which a writer still changes.
struct Examined {
    bool isJournal = false;
    bool outOfMemory = false;
    JournalRecord record;
    std::string why;
};

Examined examine(int journal, const struct stat& journalInfo, int archive, const struct stat& archiveInfo, bool live) {
    Examined found;
    std::string start;
    if (!readAt(journal, 0, std::min<std::size_t>(static_cast<std::size_t>(journalInfo.st_size), 64), start) ||
        !hasJournalSignature(start)) {
        // A file of that name which is no journal of this version is not
        // zipkit's: not looked at further, not touched.
        if (start.compare(0, 15, "zipkit journal ") == 0) {
            found.isJournal = true;
            found.why = "it was written by another version of zipkit";
        }
        return found;
    }
    found.isJournal = true;
    if (journalInfo.st_uid != archiveInfo.st_uid && journalInfo.st_uid != ::geteuid()) {
        found.why = "it belongs to another user";
        return found;
    }
    if ((journalInfo.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
        found.why = "others may write it";
        return found;
    }
    if (static_cast<std::uint64_t>(journalInfo.st_size) >
        std::min<std::uint64_t>(largestJournal, static_cast<std::uint64_t>(archiveInfo.st_size) + 0x20000)) {
        found.why = "it is larger than the end of an archive can be";
        return found;
    }
    std::string bytes;
    if (!readAt(journal, 0, static_cast<std::size_t>(journalInfo.st_size), bytes) ||
        !decodeJournal(bytes, found.record)) {
        found.why = "it is damaged";
        return found;
    }
    const JournalRecord& record = found.record;
    if (static_cast<std::uint64_t>(archiveInfo.st_dev) != record.device ||
        static_cast<std::uint64_t>(archiveInfo.st_ino) != record.file ||
        static_cast<std::uint64_t>(archiveInfo.st_size) < record.offset) {
        found.why = "it was left for another file";
        return found;
    }
    const std::uint64_t window = std::min(record.offset, journalWindow);
    std::string before;
    if (!readAt(archive, record.offset - window, static_cast<std::size_t>(window), before) ||
        crcOf(before.data(), before.size()) != record.windowCrc) {
        found.why = "the archive's entries changed since it was left";
        return found;
    }
    // A file that still holds the old archive whole needs nothing back,
    // whatever changed its times.
    std::string tail;
    const bool untouched = static_cast<std::uint64_t>(archiveInfo.st_size) == record.offset + record.saved.size() &&
                           readAt(archive, record.offset, record.saved.size(), tail) && tail == record.saved;
    if (!live && !untouched && changedLater(archiveInfo.st_ctim, journalInfo.st_ctim)) {
        found.why = "the archive changed after it was left";
    }
    return found;
}

// Examines the journal at path for the archive open as archive; never throws.
Examined examineSafely(int journal, const struct stat& journalInfo, int archive, const struct stat& archiveInfo,
                       bool live) {
    try {
        return examine(journal, journalInfo, archive, archiveInfo, live);
    } catch (const std::bad_alloc&) {
        Examined failed;
        failed.isJournal = true;
        failed.outOfMemory = true;
        failed.why = "there is not memory enough to read it";
        return failed;
    }
}

// A part of a journal that a crash left goes when it is provably ours and
// nobody holds it: the archive was not touched yet. heldByAnother tells
// whether a writer holds it. False, with errno set, when it stays.
bool removeAbandonedPart(const std::string& part, bool& heldByAnother) {
    struct stat info;
    const int fd = openPlanted(part, O_RDONLY, info);
    if (fd < 0) {
        if (errno != ENOENT) {
            errno = EEXIST;
        }
        return errno == ENOENT;
    }
    bool removed = false;
    if (info.st_uid != ::geteuid()) {
        errno = EEXIST;
    } else if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
        heldByAnother = errno == EWOULDBLOCK;
        errno = EEXIST;
    } else if (isStillNamed(fd, part)) {
        removed = ::unlink(part.c_str()) == 0 || errno == ENOENT;
    } else {
        errno = EEXIST;
    }
    const int reason = errno;
    ::close(fd);
    errno = reason;
    return removed;
}

// Puts the part's journal under the journal's name, unless a file is there.
bool renameUnlessThere(const std::string& part, const std::string& journal) {
    if (::renameat2(AT_FDCWD, part.c_str(), AT_FDCWD, journal.c_str(), RENAME_NOREPLACE) == 0) {
        return true;
    }
    if (errno != EINVAL && errno != ENOSYS) {
        return false;
    }
    // A file system that cannot refuse a replacing rename.
    struct stat there;
    if (::fstatat(AT_FDCWD, journal.c_str(), &there, AT_SYMLINK_NOFOLLOW) == 0) {
        errno = EEXIST;
        return false;
    }
    return ::rename(part.c_str(), journal.c_str()) == 0;
}

struct ViewSource {
    std::shared_ptr<const JournalView> view;
    std::uint64_t position = 0;
    zip_error_t error;
};

// Reads up to length bytes at the source's position: the file's below the
// journal's offset, the saved ones from there.
zip_int64_t readView(ViewSource& source, char* out, std::uint64_t length) {
    const JournalView& view = *source.view;
    const std::uint64_t size = view.offset + view.saved.size();
    const std::uint64_t wanted = std::min<std::uint64_t>(length, size - std::min(size, source.position));
    std::uint64_t done = 0;
    while (done < wanted) {
        const std::uint64_t at = source.position + done;
        if (at >= view.offset) {
            const auto piece = static_cast<std::size_t>(wanted - done);
            view.saved.copy(out + done, piece, static_cast<std::size_t>(at - view.offset));
            done += piece;
            continue;
        }
        const auto piece = static_cast<std::size_t>(std::min(wanted - done, view.offset - at));
        const ssize_t got = ::pread(view.archive, out + done, piece, static_cast<off_t>(at));
        if (got < 0 && errno == EINTR) {
            continue;
        }
        if (got <= 0) {
            zip_error_set(&source.error, ZIP_ER_READ, got < 0 ? errno : EIO);
            return -1;
        }
        done += static_cast<std::uint64_t>(got);
    }
    source.position += done;
    return static_cast<zip_int64_t>(done);
}

zip_int64_t viewCall(void* state, void* data, zip_uint64_t length, zip_source_cmd_t command) {
    auto* source = static_cast<ViewSource*>(state);
    const JournalView& view = *source->view;
    const std::uint64_t size = view.offset + view.saved.size();
    switch (command) {
    case ZIP_SOURCE_OPEN:
        source->position = 0;
        return 0;
    case ZIP_SOURCE_READ:
        return readView(*source, static_cast<char*>(data), length);
    case ZIP_SOURCE_CLOSE:
        return 0;
    case ZIP_SOURCE_STAT: {
        auto* stat = ZIP_SOURCE_GET_ARGS(zip_stat_t, data, length, &source->error);
        if (stat == nullptr) {
            return -1;
        }
        zip_stat_init(stat);
        stat->size = size;
        stat->mtime = static_cast<time_t>(view.modifiedSeconds);
        stat->valid = ZIP_STAT_SIZE | ZIP_STAT_MTIME;
        return sizeof(zip_stat_t);
    }
    case ZIP_SOURCE_SEEK: {
        const zip_int64_t to = zip_source_seek_compute_offset(source->position, size, data, length, &source->error);
        if (to < 0) {
            return -1;
        }
        source->position = static_cast<std::uint64_t>(to);
        return 0;
    }
    case ZIP_SOURCE_TELL:
        return static_cast<zip_int64_t>(source->position);
    case ZIP_SOURCE_ERROR:
        return zip_error_to_data(&source->error, data, length);
    case ZIP_SOURCE_FREE:
        zip_error_fini(&source->error);
        delete source;
        return 0;
    case ZIP_SOURCE_SUPPORTS:
        return zip_source_make_command_bitmap(ZIP_SOURCE_OPEN, ZIP_SOURCE_READ, ZIP_SOURCE_CLOSE, ZIP_SOURCE_STAT,
                                              ZIP_SOURCE_ERROR, ZIP_SOURCE_FREE, ZIP_SOURCE_SEEK, ZIP_SOURCE_TELL,
                                              ZIP_SOURCE_SUPPORTS, -1);
    default:
        zip_error_set(&source->error, ZIP_ER_OPNOTSUPP, 0);
        return -1;
    }
}

// The journal's view of the archive open as archive; null out of memory.
std::shared_ptr<JournalView> viewOf(const JournalRecord& record, const struct stat& journalInfo, int archive) {
    try {
        auto view = std::make_shared<JournalView>();
        view->offset = record.offset;
        view->saved = record.saved;
        view->journalDevice = static_cast<std::uint64_t>(journalInfo.st_dev);
        view->journalFile = static_cast<std::uint64_t>(journalInfo.st_ino);
        view->modifiedSeconds = record.modifiedSeconds;
        view->archive = ::dup(archive);
        if (view->archive < 0) {
            return nullptr;
        }
        return view;
    } catch (const std::bad_alloc&) {
        return nullptr;
    }
}

} // namespace

JournalView::~JournalView() {
    if (archive >= 0) {
        ::close(archive);
    }
}

namespace {

JournalFinding findJournalOf(const std::string& target) {
    JournalFinding finding;
    finding.journal = journalOf(target);
    struct stat archiveInfo;
    const Descriptor archive(::open(target.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
    if (archive.fd < 0) {
        return finding;
    }
    struct stat journalInfo;
    const bool regular = ::fstat(archive.fd, &archiveInfo) == 0 && isRegular(archiveInfo);
    const Descriptor journal(regular ? openPlanted(finding.journal, O_RDONLY, journalInfo) : -1);
    struct stat named;
    if (regular && journal.fd < 0 && errno == EACCES &&
        ::fstatat(AT_FDCWD, finding.journal.c_str(), &named, AT_SYMLINK_NOFOLLOW) == 0 && isRegular(named) &&
        named.st_uid == archiveInfo.st_uid) {
        finding.state = JournalState::Unreadable;
    }
    if (journal.fd >= 0) {
        const bool live = isHeld(journal.fd);
        const Examined found = examineSafely(journal.fd, journalInfo, archive.fd, archiveInfo, live);
        if (found.isJournal && !found.why.empty()) {
            finding.state = JournalState::Foreign;
            finding.why = found.why;
        } else if (found.isJournal) {
            finding.view = viewOf(found.record, journalInfo, archive.fd);
            finding.state = finding.view == nullptr ? JournalState::Foreign
                            : live                  ? JournalState::Live
                                                    : JournalState::Interrupted;
            if (finding.view == nullptr) {
                finding.why = "there is not memory enough to read it";
            }
        }
    }
    return finding;
}

} // namespace

JournalFinding findJournal(const std::string& target) {
    try {
        return findJournalOf(target);
    } catch (const std::bad_alloc&) {
        return {};
    }
}

zip_source_t* journalViewSource(const std::shared_ptr<const JournalView>& view, zip_error_t* error) {
    ViewSource* state = nullptr;
    try {
        state = new ViewSource{view, 0, {}};
    } catch (const std::bad_alloc&) {
        zip_error_set(error, ZIP_ER_MEMORY, 0);
        return nullptr;
    }
    zip_error_init(&state->error);
    zip_source_t* source = zip_source_function_create(viewCall, state, error);
    if (source == nullptr) {
        zip_error_fini(&state->error);
        delete state;
    }
    return source;
}

namespace {

// Whether a writer holds the file named path, a regular one.
bool isHeldAt(const std::string& path) {
    struct stat info;
    const int fd = openPlanted(path, O_RDONLY, info);
    if (fd < 0) {
        return false;
    }
    const bool held = isHeld(fd);
    ::close(fd);
    return held;
}

} // namespace

bool anotherWriterHolds(const std::string& target) {
    try {
        const std::string journal = journalOf(target);
        return isHeldAt(journal) || isHeldAt(partOf(journal));
    } catch (const std::bad_alloc&) {
        return false;
    }
}

namespace {

Restore restoreOrThrow(const std::string& target, const JournalView& view, bool sync, std::string& reason) {
    const std::string journalName = journalOf(target);
    std::string folder;
    if (!folderOf(target, folder)) {
        reason.clear();
        return Restore::Failed;
    }
    struct stat journalInfo;
    const Descriptor journal(openPlanted(journalName, O_RDONLY, journalInfo));
    if (journal.fd < 0) {
        return Restore::AnotherWriter;
    }
    if (static_cast<std::uint64_t>(journalInfo.st_dev) != view.journalDevice ||
        static_cast<std::uint64_t>(journalInfo.st_ino) != view.journalFile || !lockForWriting(journal.fd)) {
        return Restore::AnotherWriter;
    }
    Restore result = Restore::Failed;
    struct stat archiveInfo;
    const Descriptor archive(openPlanted(target, O_RDWR, archiveInfo));
    if (archive.fd < 0) {
        reason = std::string("it cannot be opened to put it back (") + std::strerror(errno) + ")";
    } else {
        // Checked again under the lock: the journal must still be this file's.
        const Examined found = examineSafely(journal.fd, journalInfo, archive.fd, archiveInfo, false);
        const JournalRecord& record = found.record;
        const struct timespec times[2] = {
            {0, UTIME_OMIT},
            {static_cast<time_t>(record.modifiedSeconds), static_cast<long>(record.modifiedNanoseconds)}};
        if (found.outOfMemory) {
            reason.clear();
        } else if (!found.isJournal || !found.why.empty()) {
            reason = journalName + " no longer matches it: " + (found.why.empty() ? "it is damaged" : found.why);
        } else if (!restore(archive.fd, record.offset, record.saved, sync) || ::futimens(archive.fd, times) != 0) {
            reason = std::string("the old archive could not be put back from ") + journalName + " (" +
                     std::strerror(errno) + ")";
        } else if (::unlink(journalName.c_str()) != 0 || (sync && !syncFolder(folder))) {
            reason = std::string("its journal could not be removed (") + std::strerror(errno) + ")";
        } else {
            result = Restore::Restored;
        }
    }
    return result;
}

} // namespace

Restore restoreFromJournal(const std::string& target, const JournalView& view, bool sync, std::string& reason) {
    try {
        return restoreOrThrow(target, view, sync, reason);
    } catch (const std::bad_alloc&) {
        reason.clear();
        return Restore::Failed;
    }
}

InPlaceFile::~InPlaceFile() {
    rollback(true);
}

bool InPlaceFile::readTail(const std::string& target, std::uint64_t offset, std::string& tail) {
    struct stat info;
    const Descriptor file(::open(target.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
    if (file.fd < 0) {
        return false;
    }
    if (::fstat(file.fd, &info) != 0) {
        return false;
    }
    if (static_cast<std::uint64_t>(info.st_size) < offset) {
        errno = EIO;
        return false;
    }
    const std::uint64_t size = static_cast<std::uint64_t>(info.st_size) - offset;
    if (size > largestJournal) {
        errno = EFBIG;
        return false;
    }
    bool read = false;
    bool outOfMemory = false;
    try {
        read = readAt(file.fd, offset, static_cast<std::size_t>(size), tail);
    } catch (const std::bad_alloc&) {
        outOfMemory = true;
    }
    if (outOfMemory) {
        errno = ENOMEM;
    }
    return read;
}

namespace {

// The journal's part, made new and locked (a part a crash left, which is
// ours and nobody holds, goes first); -1 with errno when it cannot be.
int createPart(const std::string& writing, bool& heldByAnother) {
    for (int tries = 0; tries < 2; ++tries) {
        const int fd = ::open(writing.c_str(), O_CREAT | O_EXCL | O_WRONLY | O_NOFOLLOW | O_CLOEXEC, 0600);
        if (fd < 0 && (errno != EEXIST || !removeAbandonedPart(writing, heldByAnother))) {
            return -1;
        }
        if (fd < 0) {
            continue;
        }
        struct stat made;
        if (::fstat(fd, &made) != 0 || !isRegular(made) || ::flock(fd, LOCK_EX) != 0) {
            const int reason = errno;
            ::unlink(writing.c_str());
            ::close(fd);
            errno = reason;
            return -1;
        }
        return fd;
    }
    errno = EEXIST;
    return -1;
}

// Whoever may read the archive described by archive may read its journal,
// which holds bytes the archive held: another user reading the archive then
// reads it through the journal as its owner does. The group's reading only
// with the archive's group, which the part is given when it can be.
void shareReading(int fd, const struct stat& archive) {
    mode_t mode = S_IRUSR | S_IWUSR | (archive.st_mode & S_IROTH);
    if ((archive.st_mode & S_IRGRP) != 0 && ::fchown(fd, static_cast<uid_t>(-1), archive.st_gid) == 0) {
        mode |= S_IRGRP;
    }
    // A journal that stays its writer's alone is still read by its writer.
    (void)::fchmod(fd, mode);
}

struct JournalPlace {
    std::uint64_t offset;
    const std::string& part;
    const std::string& journal;
};

// Writes the record of tail, at place's offset in the archive open as file
// (as before shows it), into the part open as fd, brings it to the disk and
// renames it into the journal's place.
bool writeJournal(int fd, int file, const struct stat& before, const JournalPlace& place, const std::string& tail,
                  bool sync) {
    const std::uint64_t windowSize = std::min(place.offset, journalWindow);
    std::string window;
    if (!readAt(file, place.offset - windowSize, static_cast<std::size_t>(windowSize), window)) {
        return false;
    }
    const JournalRecord record{place.offset,
                               static_cast<std::uint64_t>(before.st_dev),
                               static_cast<std::uint64_t>(before.st_ino),
                               static_cast<std::int64_t>(before.st_mtim.tv_sec),
                               static_cast<std::int64_t>(before.st_mtim.tv_nsec),
                               crcOf(window.data(), window.size()),
                               tail};
    const std::string bytes = encodeJournal(record);
    return isStillNamed(fd, place.part) && writeAll(fd, bytes.data(), bytes.size()) && (!sync || ::fsync(fd) == 0) &&
           renameUnlessThere(place.part, place.journal);
}

} // namespace

// The journal is written whole under a name of its own, made here and
// locked, then renamed into its place: a journal under its final name is
// always whole. A part that a crash left, which is ours and nobody holds,
// goes first.
bool InPlaceFile::begin(const std::string& path, std::uint64_t at, const std::string& tail, bool sync,
                        bool& heldByAnother) {
    heldByAnother = false;
    // What the write keeps is made first: once the journal is in its place
    // nothing allocates, so running out of memory never leaves it behind.
    std::string writing;
    bool kept = false;
    try {
        target = path;
        journal = journalOf(path);
        writing = partOf(journal);
        saved = tail;
        kept = folderOf(path, folder);
    } catch (const std::bad_alloc&) {
    }
    if (!kept) {
        saved.clear();
        errno = ENOMEM;
        return false;
    }
    const int fd = createPart(writing, heldByAnother);
    if (fd < 0) {
        saved.clear();
        return false;
    }
    int file = -1;
    const auto giveUp = [&] {
        const int reason = errno;
        ::unlink(writing.c_str());
        ::close(fd);
        if (file >= 0) {
            ::close(file);
        }
        saved.clear();
        errno = reason;
        return false;
    };
    struct stat there;
    // A journal already there is another's: put back by its writer's close,
    // or left alone when it is no longer this file's.
    if (::fstatat(AT_FDCWD, journal.c_str(), &there, AT_SYMLINK_NOFOLLOW) == 0) {
        heldByAnother = isHeldAt(journal);
        errno = EEXIST;
        return giveUp();
    }
    file = ::open(path.c_str(), O_RDWR | O_NOFOLLOW | O_CLOEXEC);
    struct stat before;
    if (file < 0 || ::fstat(file, &before) != 0 || !isRegular(before)) {
        if (file >= 0) {
            errno = EINVAL;
        }
        return giveUp();
    }
    shareReading(fd, before);
    bool written = false;
    bool outOfMemory = false;
    try {
        written = writeJournal(fd, file, before, JournalPlace{at, writing, journal}, tail, sync);
    } catch (const std::bad_alloc&) {
        outOfMemory = true;
    }
    if (outOfMemory) {
        errno = ENOMEM;
    }
    if (!written) {
        return giveUp();
    }
    if ((sync && !syncFolder(folder)) || ::lseek(file, static_cast<off_t>(at), SEEK_SET) < 0) {
        const int reason = errno;
        ::unlink(journal.c_str());
        ::close(fd);
        ::close(file);
        saved.clear();
        errno = reason;
        return false;
    }
    offset = at;
    times[0] = before.st_atim;
    times[1] = before.st_mtim;
    archive = file;
    lock = fd;
    return true;
}

void InPlaceFile::touchJournal() {
    const int reason = errno;
    (void)::futimens(lock, nullptr);
    errno = reason;
}

bool InPlaceFile::write(const char* bytes, std::size_t size) {
    const bool written = writeAll(archive, bytes, size);
    touchJournal();
    return written;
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
    const bool cut = ::ftruncate(archive, static_cast<off_t>(end)) == 0;
    touchJournal();
    if (!cut || (sync && ::fsync(archive) != 0)) {
        const int reason = errno;
        rollback(sync);
        errno = reason;
        return false;
    }
    // The new archive is whole on the disk: the journal goes, and with it the
    // way back.
    applied = true;
    const bool removed = ::unlink(journal.c_str()) == 0 && (!sync || syncFolder(folder));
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
    // writer to put them back. The old times go back too, so that the file
    // reads as unchanged to the archive that wrote it.
    const bool restored = restore(archive, offset, saved, sync) && ::futimens(archive, times) == 0;
    touchJournal();
    if (restored) {
        ::unlink(journal.c_str());
        if (sync) {
            syncFolder(folder);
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

} // namespace Zip::detail
