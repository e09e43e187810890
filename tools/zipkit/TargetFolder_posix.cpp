/*
 * Creates, fills and places files, folders and symbolic links below an extraction target on POSIX
 * systems, looking up each entry's name relative to an open folder descriptor. openRoot yields the
 * first folder; enter and openParent derive others from it, each owning its descriptor. A file
 * begins in create or createNamed, is written by the caller through its stream and takes its name
 * in publish; one that is never published is removed by its destructor. Links are built under a
 * temporary name and share the final placing step with files. finish belongs after a folder's last
 * entry, since adding entries changes the folder's time.
 */
#include "TargetFolder.h"

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>
#include <random>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

namespace zipkit {

namespace fs = std::filesystem;

namespace {

// A short name no entry is likely to have, whatever the length of the entry's
// own name: the temporary must fit where the name fits.
std::string temporaryName() {
    // One generator per thread: extraction runs on several.
    thread_local std::mt19937 random(std::random_device{}());
    static const char digits[] = "0123456789abcdefghijklmnopqrstuvwxyz";
    std::string name = ".zipkit-";
    for (int i = 0; i < 8; ++i) {
        // sizeof counts the closing NUL of digits, so one is taken off and 36 characters remain to
        // pick from. With the prefix the name is 8 + 8 = 16 bytes long.
        name += digits[random() % (sizeof digits - 1)];
    }
    return name;
}

// A file without a name (O_TMPFILE) is linked in through /proc.
std::string procPath(int fd) {
    // The path leads to the file only while fd is open, which is why publish links a nameless file
    // before closing its stream.
    return "/proc/self/fd/" + std::to_string(fd);
}

// Whether new files in the folder fd get their bits from a default ACL
// rather than from the mode asked for under the umask; when unsure, yes.
bool inheritsPermissions(int fd) {
    // A size of 0 asks only for the attribute's length, so no buffer is needed; any answer from 0
    // up means the ACL is there.
    if (fgetxattr(fd, "system.posix_acl_default", nullptr, 0) >= 0) {
        return true;
    }
    // ENODATA means no default ACL, ENOTSUP a file system without such attributes. Any other error
    // counts as yes, which merely costs createNamed a later fchmod, while a wrong no could leave a
    // file with the wrong bits.
    return errno != ENODATA && errno != ENOTSUP;
}

} // namespace

const std::size_t TargetFolder::longestLinkTarget = PATH_MAX - 1;

bool TargetFolder::fitsInLink(const std::string& target, Failure& failure) {
    if (target.size() <= longestLinkTarget) {
        return true;
    }
    // systemError stays 0 here, so endsExtraction answers false for a link refused by this rule.
    failure =
        Failure{"refusing a symbolic link whose target is longer than " + std::to_string(longestLinkTarget) + " bytes"};
    return false;
}

// publish sets file to null once it has closed the stream, so only an unpublished file is
// discarded here. The folder is reached through a plain pointer: it must outlive the NewFile and
// must not be moved from meanwhile.
TargetFolder::NewFile::~NewFile() {
    if (file != nullptr && folder != nullptr) {
        folder->discard(*this);
    }
}

TargetFolder::TargetFolder(TargetFolder&& other) noexcept
    : shown(std::move(other.shown)), descriptor(other.descriptor), creationMask(other.creationMask),
      inheritsPermissions(other.inheritsPermissions) {
    // The descriptor has one owner. Without this reset both destructors would close the same
    // number, which may by then belong to another file.
    other.descriptor = -1;
}

TargetFolder& TargetFolder::operator=(TargetFolder&& other) noexcept {
    // Assigning a folder to itself must not reach the close below, or it would keep a closed
    // descriptor.
    if (this != &other) {
        if (descriptor >= 0) {
            ::close(descriptor);
        }
        shown = std::move(other.shown);
        descriptor = other.descriptor;
        creationMask = other.creationMask;
        inheritsPermissions = other.inheritsPermissions;
        other.descriptor = -1;
    }
    return *this;
}

TargetFolder::~TargetFolder() {
    if (descriptor >= 0) {
        ::close(descriptor);
    }
}

bool TargetFolder::openRoot(const fs::path& path, std::uint32_t creationMask, TargetFolder& root, Failure& failure) {
    std::error_code error;
    fs::create_directories(path, error);
    if (error) {
        failure = Failure{"cannot create " + path.u8string() + ": " + error.message(), Failure::systemErrorOf(error)};
        return false;
    }
    // No O_NOFOLLOW here, unlike in enter: the user may well name a link as the target.
    const int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) {
        failure = Failure::bySystem("open", path.u8string(), errno);
        return false;
    }
    // Assigning an empty folder closes whatever descriptor root held before, so a root can be
    // reopened.
    root = TargetFolder();
    root.shown = path;
    root.descriptor = fd;
    root.creationMask = creationMask;
    // The qualified name picks the free function above; inside the class the bare name means the
    // member.
    root.inheritsPermissions = zipkit::inheritsPermissions(fd);
    return true;
}

// The open itself is the check: O_NOFOLLOW and O_DIRECTORY make the system refuse a link or a file
// in the same step that yields the descriptor. child must be a different object from this one, as
// it is emptied before shown and creationMask are copied from here.
bool TargetFolder::enter(const std::string& name, TargetFolder& child, Failure& failure) const {
    const int flags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;
    int fd = openat(descriptor, name.c_str(), flags);
    if (fd < 0 && errno == ENOENT) {
        // EEXIST is no failure, since another thread or process may have made the folder after the
        // first open. The second open below then decides whether what stands there is acceptable.
        if (mkdirat(descriptor, name.c_str(), 0777) != 0 && errno != EEXIST) {
            failure = Failure::bySystem("create", pathOf(name), errno);
            return false;
        }
        fd = openat(descriptor, name.c_str(), flags);
    }
    if (fd < 0) {
        // Kept before kindOf, whose own system call may overwrite errno. kindOf only chooses the
        // wording of the message; the refusal is already settled.
        const int cause = errno;
        switch (kindOf(name)) {
        case Kind::Link:
            failure = Failure{"refusing to follow the symbolic link " + pathOf(name)};
            break;
        case Kind::File:
        case Kind::Other:
            failure = Failure{"a file stands where the folder " + pathOf(name) + " belongs"};
            break;
        default:
            failure = Failure::bySystem("open", pathOf(name), cause);
        }
        return false;
    }
    child = TargetFolder();
    child.shown = shown / fs::u8path(name);
    child.descriptor = fd;
    child.creationMask = creationMask;
    child.inheritsPermissions = zipkit::inheritsPermissions(fd);
    return true;
}

bool TargetFolder::openParent(TargetFolder& parent, Failure& failure) const {
    // The system resolves ".." from the folder held open, so the result is its real parent even if
    // the folder was moved; shown is merely shortened to match for messages.
    const int fd = openat(descriptor, "..", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) {
        failure = Failure::bySystem("open the folder above", shown.u8string(), errno);
        return false;
    }
    parent = TargetFolder();
    parent.shown = shown.parent_path();
    parent.descriptor = fd;
    parent.creationMask = creationMask;
    parent.inheritsPermissions = zipkit::inheritsPermissions(fd);
    return true;
}

TargetFolder::Kind TargetFolder::kindOf(const std::string& name) const {
    struct stat info;
    if (fstatat(descriptor, name.c_str(), &info, AT_SYMLINK_NOFOLLOW) != 0) {
        // Only ENOENT counts as missing. A name that cannot be examined is reported as Other, so
        // createNamed treats it as taken rather than free.
        return errno == ENOENT ? Kind::Missing : Kind::Other;
    }
    switch (info.st_mode & S_IFMT) {
    case S_IFREG:
        return Kind::File;
    case S_IFDIR:
        return Kind::Folder;
    case S_IFLNK:
        return Kind::Link;
    default:
        return Kind::Other;
    }
}

std::time_t TargetFolder::modifiedOf(const std::string& name) const {
    struct stat info;
    return fstatat(descriptor, name.c_str(), &info, AT_SYMLINK_NOFOLLOW) == 0 ? info.st_mtime : 0;
}

bool TargetFolder::readLink(const std::string& name, std::string& target, Failure& failure) const {
    char text[PATH_MAX];
    const ssize_t length = readlinkat(descriptor, name.c_str(), text, sizeof text);
    // readlinkat cuts a long target silently and adds no NUL. A completely filled buffer may
    // therefore hold a cut target and is refused as too long; the largest length accepted is
    // PATH_MAX - 1.
    if (length < 0 || static_cast<std::size_t>(length) == sizeof text) {
        failure = Failure::bySystem("read the symbolic link", pathOf(name), length < 0 ? errno : ENAMETOOLONG);
        return false;
    }
    target.assign(text, static_cast<std::size_t>(length));
    return true;
}

// permissionsGiven stays false, so publish sets the final bits whatever the umask made of 0666.
bool TargetFolder::create(NewFile& file, Failure& failure) const {
    return startFile(file, 0666u, failure);
}

TargetFolder::Start TargetFolder::createNamed(NewFile& file, const std::string& name, std::uint32_t permissions,
                                              Failure& failure) const {
    if (kindOf(name) != Kind::Missing) {
        return Start::Standing;
    }
    // Bits the umask alone gives at creation need no chmod later; set-user-ID
    // bits are set after the last write, which would clear them.
    const bool given = !inheritsPermissions && (permissions & ~0777u) == 0 && (permissions & creationMask) == 0;
    // With a umask of 022, 0644 shares no bit with it and is given at creation. 0664 shares 020,
    // which the umask would strip, and 04755 has a bit outside 0777; both start as 0600, closed to
    // other users, and get their bits in publish.
    if (!startFile(file, given ? permissions : 0600u, failure)) {
        return Start::Failed;
    }
    file.permissionsGiven = given;
    return Start::Started;
}

bool TargetFolder::startFile(NewFile& file, std::uint32_t mode, Failure& failure) const {
    // Without a name until it is complete, where the file system and /proc
    // allow; else under a short temporary name made exclusively. Either way
    // an interrupted run leaves no file under an entry's name half written.
    static const bool linkableByProc = access("/proc/self/fd", X_OK) == 0;
    const auto creationMode = static_cast<mode_t>(mode);
    int fd = -1;
    std::string name;
    if (linkableByProc) {
        // name stays empty when this succeeds, and that emptiness later tells publish and discard
        // that there is no directory entry to rename or remove.
        fd = openat(descriptor, ".", O_TMPFILE | O_WRONLY | O_CLOEXEC, creationMode);
    }
    // Runs only if no nameless file could be made. O_EXCL makes a name already in use fail with
    // EEXIST, the one error worth another random name; any other ends the loop at once.
    for (int attempt = 0; fd < 0 && attempt < 100; ++attempt) {
        name = temporaryName();
        fd = openat(descriptor, name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, creationMode);
        if (fd < 0 && errno != EEXIST) {
            break;
        }
    }
    if (fd < 0) {
        failure = Failure::bySystem("create a file in", shown.u8string(), errno);
        return false;
    }
    std::FILE* stream = fdopen(fd, "wb");
    if (stream == nullptr) {
        failure = Failure::bySystem("create a file in", shown.u8string(), errno);
        ::close(fd);
        // The stream never took over the descriptor, so both the descriptor and any temporary name
        // are cleaned up here; file is still untouched and its destructor would do nothing.
        if (!name.empty()) {
            unlinkat(descriptor, name.c_str(), 0);
        }
        return false;
    }
    file.file = stream;
    file.folder = this;
    file.temporaryName = name;
    return true;
}

bool TargetFolder::publish(NewFile& file, const std::string& name, bool replace, std::time_t modified,
                           std::uint32_t permissions, Failure& failure) const {
    const int fd = fileno(file.file);
    // Buffered bytes must reach the system before the bits and time are set, as a later write
    // would change the modification time again. A full disk often shows up here first.
    if (std::fflush(file.file) != 0) {
        failure = Failure::bySystem("write", pathOf(name), errno);
        discard(file);
        return false;
    }
    // After the last write: a write by anyone but root clears set-user-ID bits.
    if (!file.permissionsGiven && fchmod(fd, static_cast<mode_t>(permissions)) != 0) {
        failure = Failure::bySystem("set the permissions of", pathOf(name), errno);
        discard(file);
        return false;
    }
    // UTIME_OMIT leaves the access time as it is. The result of futimens is not checked, so a file
    // whose time cannot be set is still published.
    const struct timespec times[2] = {{0, UTIME_OMIT}, {modified, 0}};
    futimens(fd, times);
    if (file.temporaryName.empty()) {
        if (!linkNameless(file, name, replace, failure)) {
            discard(file);
            return false;
        }
        // Without replace, linkNameless has already put the file under its final name, so there is
        // nothing to rename. With replace it now stands under a temporary name and goes on below
        // like a file from the fallback in startFile.
        if (!replace) {
            std::fclose(file.file);
            file.file = nullptr;
            return true;
        }
    }
    const bool closed = std::fclose(file.file) == 0;
    // Read before any other call can change errno.
    const int closeError = errno;
    file.file = nullptr;
    if (!closed) {
        failure = Failure::bySystem("write", pathOf(name), closeError);
        // With file null the destructor no longer acts, so the temporary name has to be removed
        // here.
        unlinkat(descriptor, file.temporaryName.c_str(), 0);
        file.temporaryName.clear();
        return false;
    }
    const int placeError = placeUnder(file.temporaryName, name, replace);
    // Cleared on success and failure alike, because placeUnder removes whatever is left under the
    // temporary name itself.
    file.temporaryName.clear();
    if (placeError != 0) {
        failure = Failure::bySystem("create", pathOf(name), placeError);
        return false;
    }
    return true;
}

bool TargetFolder::linkNameless(NewFile& file, const std::string& name, bool replace, Failure& failure) const {
    // A nameless file takes the name directly, and linkat never replaces; to
    // replace, it goes under a temporary name first.
    const std::string from = procPath(fileno(file.file));
    std::string linked = replace ? temporaryName() : name;
    int attempts = 0;
    // The /proc entry is itself a symbolic link; AT_SYMLINK_FOLLOW makes linkat link the open file
    // behind it.
    while (linkat(AT_FDCWD, from.c_str(), descriptor, linked.c_str(), AT_SYMLINK_FOLLOW) != 0) {
        // EEXIST is retried only for a random temporary name, up to 100 tries. Without replace it
        // means that the entry's own name is taken, which is the answer the caller needs.
        if (errno != EEXIST || !replace || ++attempts == 100) {
            failure = Failure::bySystem("create", pathOf(name), errno);
            return false;
        }
        linked = temporaryName();
    }
    file.temporaryName = replace ? linked : std::string();
    return true;
}

int TargetFolder::placeUnder(const std::string& temporary, const std::string& name, bool replace) const {
    bool placed = false;
    // renameat swaps the new file in as one step, so the name shows either the old content or the
    // complete new one. A link standing at name is itself replaced, not its target.
    if (replace) {
        placed = renameat(descriptor, temporary.c_str(), descriptor, name.c_str()) == 0;
    } else if (renameat2(descriptor, temporary.c_str(), descriptor, name.c_str(), RENAME_NOREPLACE) == 0) {
        placed = true;
    } else if (errno == EINVAL) {
        // A file system without RENAME_NOREPLACE: a hard link also takes the
        // name only where nothing stands.
        placed = linkat(descriptor, temporary.c_str(), descriptor, name.c_str(), 0) == 0;
    }
    // Saved before the cleanup below, whose calls may change errno.
    const int placeError = placed ? 0 : errno;
    // Left under the temporary name: failed, or placed as a hard link.
    if (kindOf(temporary) != Kind::Missing) {
        unlinkat(descriptor, temporary.c_str(), 0);
    }
    return placeError;
}

bool TargetFolder::makeLink(const std::string& name, const std::string& target, bool replace, std::time_t modified,
                            Failure& failure) const {
    // symlinkat cannot replace anything, so the link is made beside its final name and then moved,
    // which lets placeUnder apply the replace rule.
    std::string temporary = temporaryName();
    int attempts = 0;
    while (symlinkat(target.c_str(), descriptor, temporary.c_str()) != 0) {
        if (errno != EEXIST || ++attempts == 100) {
            failure = Failure::bySystem("create", pathOf(name), errno);
            return false;
        }
        temporary = temporaryName();
    }
    const struct timespec times[2] = {{0, UTIME_OMIT}, {modified, 0}};
    // The flag sets the time of the link itself rather than of the file it points to. It is done
    // before placing, so the link appears under its name with its time already tried.
    utimensat(descriptor, temporary.c_str(), times, AT_SYMLINK_NOFOLLOW);
    const int placeError = placeUnder(temporary, name, replace);
    if (placeError != 0) {
        failure = Failure::bySystem("create", pathOf(name), placeError);
        return false;
    }
    return true;
}

// To be called after everything inside is written: new entries update the folder's time, and
// permissions such as 0555 would keep an ordinary user from adding more.
bool TargetFolder::finish(std::uint32_t permissions, std::time_t modified, Failure& failure) const {
    const struct timespec times[2] = {{0, UTIME_OMIT}, {modified, 0}};
    if (futimens(descriptor, times) != 0 || fchmod(descriptor, static_cast<mode_t>(permissions)) != 0) {
        failure = Failure::bySystem("set the permissions and time of", shown.u8string(), errno);
        return false;
    }
    return true;
}

// Resets both fields, so a second call, say from the destructor after publish failed, does
// nothing. A nameless file needs only the close, after which the system frees it.
void TargetFolder::discard(NewFile& file) const {
    if (file.file != nullptr) {
        std::fclose(file.file);
        file.file = nullptr;
    }
    if (!file.temporaryName.empty()) {
        unlinkat(descriptor, file.temporaryName.c_str(), 0);
        file.temporaryName.clear();
    }
}

std::string TargetFolder::pathOf(const std::string& name) const {
    return (shown / fs::u8path(name)).u8string();
}

} // namespace zipkit
