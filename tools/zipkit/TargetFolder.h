#pragma once

#include <cstdint>
#include <cstdio>
#include <ctime>
#include <filesystem>
#include <string>

namespace zipkit {

// A folder of the extraction target, held open so that every name is looked
// up in it and never through a path again: a folder swapped for a link
// between a check and its use cannot send a file elsewhere. On POSIX systems
// it holds a descriptor (openat with O_NOFOLLOW, mkdirat, renameat, linkat);
// on Windows it holds the folder's path and checks each name just before it
// is used, a weaker rule that a folder swapped for a junction in that moment
// can defeat.
class TargetFolder {
public:
    enum class Kind { Missing, File, Folder, Link, Other };

    // A new file being filled in a folder before it takes its name, so that a
    // failed entry leaves nothing behind.
    class NewFile {
    public:
        NewFile() = default;
        NewFile(const NewFile&) = delete;
        NewFile& operator=(const NewFile&) = delete;
        // Removes the file if it never took its name.
        ~NewFile();

        std::FILE* stream() const { return file; }

    private:
        friend class TargetFolder;
        std::FILE* file = nullptr;
        const TargetFolder* folder = nullptr;
        // The temporary name, or empty for a file that has none yet.
        std::string temporaryName;
    };

    TargetFolder() = default;
    TargetFolder(const TargetFolder&) = delete;
    TargetFolder& operator=(const TargetFolder&) = delete;
    TargetFolder(TargetFolder&& other) noexcept;
    TargetFolder& operator=(TargetFolder&& other) noexcept;
    ~TargetFolder();

    // Opens the target folder itself, made with its parents when missing;
    // links in this path are the user's and are followed.
    static bool openRoot(const std::filesystem::path& path, TargetFolder& root, std::string& reason);

    // Opens the folder name in this one, made when missing. A link, or
    // anything but a folder, standing there is refused with the reason.
    bool enter(const std::string& name, TargetFolder& child, std::string& reason) const;

    // What stands at name in this folder, links not followed.
    Kind kindOf(const std::string& name) const;

    // Starts a new file in this folder.
    bool create(NewFile& file, std::string& reason) const;

    // Gives a filled file its permission bits, its time and the name name:
    // with replace over what stands there (a regular file, as the caller
    // checked; a link put there since is replaced, not followed), else only
    // where nothing stands.
    bool publish(NewFile& file, const std::string& name, bool replace, std::time_t modified,
                 std::uint32_t permissions, std::string& reason) const;

    // Makes the symbolic link name, pointing to target, with the time
    // modified: with replace over a file or link standing there (never
    // followed), else only where nothing stands. Made under a temporary name
    // and renamed into place. Windows: refused with the reason.
    bool makeLink(const std::string& name, const std::string& target, bool replace, std::time_t modified,
                  std::string& reason) const;

    // Gives this folder itself its permission bits and time.
    bool finish(std::uint32_t permissions, std::time_t modified, std::string& reason) const;

    // The path of name in this folder, for messages.
    std::string pathOf(const std::string& name) const;

private:
    void discard(NewFile& file) const;

    std::filesystem::path shown;
#if !defined(_WIN32)
    int descriptor = -1;
#endif
};

} // namespace zipkit
