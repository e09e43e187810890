/*
 * Creates, fills and places files and folders below an extraction target on Windows, where a
 * folder is represented by its path alone and names are checked with kindOf before use. openRoot
 * sets the first path, and enter and openParent derive others from it. A file is made under a
 * temporary name by create, directly or through createNamed, then written by the caller through
 * its stream and closed and renamed by publish; one that is never published is removed by its
 * destructor. Symbolic links can be read but are refused when they would have to be made.
 */
#include "TargetFolder.h"

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <random>

#include <fcntl.h>
#include <io.h>
#include <sys/stat.h>
#include <windows.h>

namespace zipkit {

namespace fs = std::filesystem;

namespace {

std::string temporaryName() {
    // One generator per thread: extraction runs on several.
    thread_local std::mt19937 random(std::random_device{}());
    static const char digits[] = "0123456789abcdefghijklmnopqrstuvwxyz";
    std::string name = ".zipkit-";
    for (int i = 0; i < 8; ++i) {
        // The subtraction leaves out the closing NUL that sizeof counts, so one of 36 characters
        // is picked each time.
        name += digits[random() % (sizeof digits - 1)];
    }
    return name;
}

// The file clock may count from another epoch than system_clock, so the time is carried over as a
// distance from now. A time one hour ago gives an offset of -3600 s, which is then added to the
// file clock's own now.
fs::file_time_type fileTime(std::time_t time) {
    const auto offset = std::chrono::system_clock::from_time_t(time) - std::chrono::system_clock::now();
    return fs::file_time_type::clock::now() + std::chrono::duration_cast<fs::file_time_type::duration>(offset);
}

} // namespace

namespace {

constexpr std::size_t longestLinkTargetUnits = 32767;

} // namespace

// 3 * 32767 = 98301 bytes. A character beyond the first plane takes four bytes but two units, so
// three bytes for each unit is the worst case.
const std::size_t TargetFolder::longestLinkTarget = 3 * longestLinkTargetUnits;

bool TargetFolder::fitsInLink(const std::string& target, Failure& failure) {
    // One unit for each character, two for one beyond the first plane (whose
    // UTF-8 lead byte is 0xF0 or above); continuation bytes count none.
    std::size_t units = 0;
    // The bytes E2 82 AC (one character) count 1 + 0 + 0 = 1 unit, and F0 9F 98 80 count 2 + 0 + 0
    // + 0 = 2, as that character needs a surrogate pair.
    for (const char c : target) {
        // Plain char may be signed, in which case a byte such as 0xF0 would be negative and never
        // reach the comparison with 0xF0.
        const auto byte = static_cast<unsigned char>(c);
        units += (byte & 0xC0) == 0x80 ? 0 : byte >= 0xF0 ? 2 : 1;
    }
    // Stray continuation bytes count no units, so the byte limit is what bounds a malformed target
    // made of them.
    if (target.size() <= longestLinkTarget && units <= longestLinkTargetUnits) {
        return true;
    }
    failure = Failure{"refusing a symbolic link whose target is longer than " + std::to_string(longestLinkTargetUnits) +
                      " UTF-16 units"};
    return false;
}

// publish nulls file when it closes the stream, so this acts only on a file that was never
// published. The folder pointer must still be valid then, and the folder must not have been moved
// from, as its path is needed to find the temporary file.
TargetFolder::NewFile::~NewFile() {
    if (file != nullptr && folder != nullptr) {
        folder->discard(*this);
    }
}

// The path is the whole state here; no handle changes owner, so there is nothing to reset in
// other.
TargetFolder::TargetFolder(TargetFolder&& other) noexcept : shown(std::move(other.shown)) {}

TargetFolder& TargetFolder::operator=(TargetFolder&& other) noexcept {
    shown = std::move(other.shown);
    return *this;
}

TargetFolder::~TargetFolder() = default;

// The umask parameter is unnamed because nothing here applies it; publish looks only at the
// owner's write bit.
bool TargetFolder::openRoot(const fs::path& path, std::uint32_t, TargetFolder& root, Failure& failure) {
    std::error_code error;
    fs::create_directories(path, error);
    if (error) {
        failure = Failure{"cannot create " + path.u8string() + ": " + error.message(), Failure::systemErrorOf(error)};
        return false;
    }
    root.shown = path;
    return true;
}

bool TargetFolder::enter(const std::string& name, TargetFolder& child, Failure& failure) const {
    const fs::path path = shown / fs::u8path(name);
    std::error_code error;
    // The switch settles each case before child is touched, so a refused name leaves child as it
    // was.
    switch (kindOf(name)) {
    case Kind::Link:
        failure = Failure{"refusing to follow the symbolic link " + path.u8string()};
        return false;
    case Kind::Missing:
        // create_directory also answers false, without an error, when the folder already exists,
        // for instance because another thread just made it. Only false together with an error is a
        // failure.
        if (!fs::create_directory(path, error) && error) {
            failure =
                Failure{"cannot create " + path.u8string() + ": " + error.message(), Failure::systemErrorOf(error)};
            return false;
        }
        break;
    case Kind::Folder:
        break;
    default:
        failure = Failure{"a file stands where the folder " + path.u8string() + " belongs"};
        return false;
    }
    child.shown = path;
    return true;
}

// Works on the path text alone and opens nothing, so it cannot fail and leaves failure unused.
bool TargetFolder::openParent(TargetFolder& parent, Failure&) const {
    parent.shown = shown.parent_path();
    return true;
}

TargetFolder::Kind TargetFolder::kindOf(const std::string& name) const {
    std::error_code error;
    // symlink_status describes a link itself and not what it leads to, so enter can refuse the
    // link.
    const auto status = fs::symlink_status(shown / fs::u8path(name), error);
    if (fs::is_symlink(status)) {
        return Kind::Link;
    }
    if (!fs::exists(status)) {
        return Kind::Missing;
    }
    if (fs::is_directory(status)) {
        return Kind::Folder;
    }
    return fs::is_regular_file(status) ? Kind::File : Kind::Other;
}

std::time_t TargetFolder::modifiedOf(const std::string& name) const {
    struct _stat64 info;
    return _wstat64((shown / fs::u8path(name)).c_str(), &info) == 0 ? static_cast<std::time_t>(info.st_mtime) : 0;
}

bool TargetFolder::readLink(const std::string& name, std::string& target, Failure& failure) const {
    std::error_code error;
    const fs::path leadsTo = fs::read_symlink(shown / fs::u8path(name), error);
    if (error) {
        failure = Failure{"cannot read the symbolic link " + pathOf(name) + ": " + error.message(),
                          Failure::systemErrorOf(error)};
        return false;
    }
    target = leadsTo.u8string();
    return true;
}

bool TargetFolder::create(NewFile& file, Failure& failure) const {
    for (int attempt = 0; attempt < 100; ++attempt) {
        const std::string name = temporaryName();
        // _O_EXCL makes the call fail with EEXIST if the name is in use, and only that is retried.
        // _O_BINARY keeps the C runtime from turning each "\n" of an entry's data into "\r\n".
        const int fd = _wopen((shown / fs::u8path(name)).c_str(), _O_WRONLY | _O_CREAT | _O_EXCL | _O_BINARY,
                              _S_IREAD | _S_IWRITE);
        if (fd >= 0) {
            file.file = _fdopen(fd, "wb");
            file.folder = this;
            file.temporaryName = name;
            return file.file != nullptr;
        }
        if (errno != EEXIST) {
            break;
        }
    }
    failure = Failure{"cannot create a file in " + shown.u8string() + ": " + std::strerror(errno), errno};
    return false;
}

// The permissions are not used at this point; publish applies the one bit that matters here.
TargetFolder::Start TargetFolder::createNamed(NewFile& file, const std::string& name, std::uint32_t,
                                              Failure& failure) const {
    // As every file here: the name checked, the file made under a temporary
    // name and renamed to it when complete.
    if (kindOf(name) != Kind::Missing) {
        return Start::Standing;
    }
    return create(file, failure) ? Start::Started : Start::Failed;
}

bool TargetFolder::publish(NewFile& file, const std::string& name, bool replace, std::time_t modified,
                           std::uint32_t permissions, Failure& failure) const {
    // The stream is closed before anything else: this writes out the buffered bytes, whose failure
    // must be seen, and a file the C runtime holds open cannot be renamed.
    const bool closed = std::fclose(file.file) == 0;
    file.file = nullptr;
    const fs::path temporary = shown / fs::u8path(file.temporaryName);
    const fs::path target = shown / fs::u8path(name);
    std::error_code error;
    if (!closed) {
        failure = Failure{"cannot write " + target.u8string() + ": " + std::strerror(errno), errno};
    } else {
        fs::last_write_time(temporary, fileTime(modified), error);
        // Windows keeps one bit of them: whether the owner may write.
        if ((permissions & 0200) == 0) {
            // For 0444, 0444 & 0200 is 0 and the file becomes read-only; for 0644 the result is
            // 0200 and it stays writable.
            _wchmod(temporary.c_str(), _S_IREAD);
        }
        // _wrename never replaces; std::filesystem::rename does.
        if (replace) {
            fs::rename(temporary, target, error);
        } else if (_wrename(temporary.c_str(), target.c_str()) != 0) {
            // The generic category lets systemErrorOf recover the errno value, so that
            // endsExtraction can recognise a full disk here as well.
            error = std::error_code(errno, std::generic_category());
        }
        if (error) {
            failure =
                Failure{"cannot create " + target.u8string() + ": " + error.message(), Failure::systemErrorOf(error)};
        }
    }
    if (!closed || error) {
        // error is reused for the removal, which is harmless as failure was filled in above. With
        // file already null the destructor would not remove the temporary file.
        fs::remove(temporary, error);
        file.temporaryName.clear();
        return false;
    }
    file.temporaryName.clear();
    return true;
}

// The failure carries no system error, so endsExtraction answers false and a link in an archive
// does not count as a failing file system.
bool TargetFolder::makeLink(const std::string& name, const std::string&, bool, std::time_t, Failure& failure) const {
    failure = Failure{"not extracted: symbolic links are not made on Windows (" + pathOf(name) + ")"};
    return false;
}

bool TargetFolder::finish(std::uint32_t, std::time_t modified, Failure& failure) const {
    // A folder's time needs a handle opened with backup semantics, which the
    // C runtime's utime does not ask for.
    HANDLE folder = CreateFileW(shown.c_str(), FILE_WRITE_ATTRIBUTES,
                                FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                                FILE_FLAG_BACKUP_SEMANTICS, nullptr);
    bool set = folder != INVALID_HANDLE_VALUE;
    // Read at once, before another Windows call can replace the thread's last error; the same
    // holds for the read before CloseHandle below.
    DWORD cause = set ? 0 : GetLastError();
    if (set) {
        // FILETIME counts 100 ns steps from 1601.
        ULARGE_INTEGER steps;
        // 11644473600 is the number of seconds from 1601 to 1970. A modified of 0 gives
        // 116444736000000000 steps. A time before 1970 also works: -1 wraps in the unsigned cast
        // and the addition wraps back, leaving 11644473599 seconds.
        steps.QuadPart = (static_cast<ULONGLONG>(modified) + 11644473600ULL) * 10000000ULL;
        FILETIME time;
        time.dwLowDateTime = steps.LowPart;
        time.dwHighDateTime = steps.HighPart;
        // The two null pointers leave the folder's creation and access times unchanged.
        set = SetFileTime(folder, nullptr, nullptr, &time) != 0;
        cause = set ? 0 : GetLastError();
        CloseHandle(folder);
    }
    if (!set) {
        // The Windows error goes only into the text. systemError stays 0, because endsExtraction
        // compares it with errno values, which are numbered differently.
        failure = Failure{"cannot set the time of " + shown.u8string() + ": Windows error " + std::to_string(cause)};
        return false;
    }
    return true;
}

void TargetFolder::discard(NewFile& file) const {
    if (file.file != nullptr) {
        // Closed before the removal, as Windows does not delete a file the C runtime still holds
        // open.
        std::fclose(file.file);
        file.file = nullptr;
    }
    if (!file.temporaryName.empty()) {
        // This overload reports a failed removal through the error code instead of throwing, which
        // matters because the NewFile destructor calls here.
        std::error_code ignored;
        fs::remove(shown / fs::u8path(file.temporaryName), ignored);
        file.temporaryName.clear();
    }
}

std::string TargetFolder::pathOf(const std::string& name) const {
    return (shown / fs::u8path(name)).u8string();
}

} // namespace zipkit
