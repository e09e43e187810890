#pragma once

// Writing a file so that a crash or a power loss leaves either its old or its
// new content, never a mix, an empty file or a missing one: the new content
// goes to a temporary file beside it, which reaches the disk before it is
// renamed into place, and the rename reaches the disk before success is
// told. Each platform's implementation (DurableFile_posix.cpp,
// DurableFile_win32.cpp, chosen by the build) uses its own calls: fsync of
// the file and of its folder, or FlushFileBuffers and MoveFileExW with
// MOVEFILE_WRITE_THROUGH. Paths are UTF-8. Failures set errno.

#include <cstddef>
#include <cstdint>
#include <string>

namespace Zip::detail {

// A file written at a position that moves.
class OutputFile {
public:
    virtual ~OutputFile() = default;
    // Writes all size bytes at the current position.
    virtual bool write(const char* bytes, std::size_t size) = 0;
    // Moves the position as fseek's whence says and gives the new one.
    virtual bool seek(std::int64_t offset, int whence, std::int64_t& position) = 0;
};

// A new file beside a target, written and then put in the target's place.
class TemporaryFile final : public OutputFile {
public:
    TemporaryFile() = default;
    // Removes a file that was neither committed nor discarded.
    ~TemporaryFile() override { discard(); }
    TemporaryFile(const TemporaryFile&) = delete;
    TemporaryFile& operator=(const TemporaryFile&) = delete;

    // Makes a new file beside target ("TARGET.XXXXXX.part"), with target's
    // permissions when it exists, else those a new file gets.
    bool create(const std::string& target);
    bool write(const char* bytes, std::size_t size) override;
    bool seek(std::int64_t offset, int whence, std::int64_t& position) override;
    // Closes the file, with sync first bringing its content to the disk;
    // removed on failure.
    bool close(bool sync);
    // Renames the closed file over target, with sync then bringing the rename
    // to the disk. renamed tells whether target holds the new content, which
    // is so even when only the sync failed.
    bool replace(const std::string& target, bool sync, bool& renamed);
    // Closes the file if open and removes it; nothing when there is none.
    void discard();

private:
    // A file descriptor, or a Windows HANDLE.
    std::intptr_t handle = -1;
    bool open = false;
    std::string name;
    // The folder holding the target, synced after the rename.
    std::string folder;
};

// Removes the file at path, with sync then bringing the removal to the disk.
bool removeFile(const std::string& path, bool sync);

} // namespace Zip::detail
