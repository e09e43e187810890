#pragma once

// The library's one way to look at and open a named file for reading, shared
// by Buffer and the archive's file source so that both agree with libzip about
// which file a path names. Paths are UTF-8; each platform's implementation
// (FileAccess_posix.cpp, FileAccess_win32.cpp, chosen by the build) hands
// them to its own API.

#include <cstdint>
#include <cstdio>
#include <ctime>
#include <filesystem>
#include <string>

namespace Zip::detail {

struct FileStatus {
    std::int64_t size = 0;
    std::time_t modified = 0;
    // The POSIX mode bits: file type and permissions.
    std::uint32_t mode = 0;
};

// What tells a file apart from another, and one state of it from the next:
// which file a path names (device and inode, or volume and file index), its
// size and its modification time. A path that names nothing is absent.
struct FileIdentity {
    bool present = false;
    std::uint64_t device = 0;
    std::uint64_t file = 0;
    std::int64_t size = 0;
    // In the platform's finest unit: nanoseconds, or 100 ns on Windows.
    std::int64_t modifiedTicks = 0;

    bool operator==(const FileIdentity& other) const {
        return present == other.present && device == other.device && file == other.file && size == other.size &&
               modifiedTicks == other.modifiedTicks;
    }
    bool operator!=(const FileIdentity& other) const { return !(*this == other); }
};

// The library's UTF-8 text for a std::filesystem path: on Windows its UTF-16
// name converted, elsewhere its bytes as they are. Never fails: a Windows
// name holding an unpaired surrogate, which UTF-8 cannot carry, keeps it in
// the three-byte form (WTF-8), which is no UTF-8 and so names no file here.
std::string textOfPath(const std::filesystem::path& path);

// The std::filesystem path of the library's UTF-8 text; false on Windows for
// bytes that are no UTF-8 (no UTF-16 name matches them).
bool pathOfText(const std::string& text, std::filesystem::path& path);

// Whether text ends in a separator of the platform's own path syntax ('/',
// and on Windows also '\'), so that it names a folder rather than a file.
bool endsInPathSeparator(const std::string& text);

#if defined(_WIN32)
// The UTF-16 name of a UTF-8 path, as libzip converts it; false, with errno
// EILSEQ, for bytes that are no UTF-8.
bool widePathOf(const std::string& path, std::wstring& wide);
#endif

// The identity of the file at path now, links followed.
FileIdentity identityOf(const std::string& path);

// The status of a regular file, without opening it. False, with errno set
// (ENOENT for an empty path, EINVAL for something that is not a regular file),
// when there is none.
bool regularFileStatus(const std::string& path, FileStatus& status);

// Whether path names a regular file this process may read, without opening
// it.
bool isReadableRegularFile(const std::string& path);

// Whether this process may write the file at path itself, as its own
// permissions say (not its folder's). False, with errno set (EACCES for a
// file its owner made read-only, ENOENT where there is none), when not.
bool mayWriteFile(const std::string& path);

// Opens a regular file for binary reading and reports its status. Anything
// else (a folder, a FIFO, a device) is refused without waiting for a writer,
// as opening a FIFO would. On failure returns null with errno set (ENOENT for
// an empty path, EINVAL for something that is not a regular file).
std::FILE* openRegularFile(const std::string& path, FileStatus& status);

// Moves a file opened by openRegularFile to offset from its start, which may
// lie beyond 2 GiB; false on failure.
bool seekFile(std::FILE* file, std::uint64_t offset);

} // namespace Zip::detail
