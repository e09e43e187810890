#pragma once

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <string>
#include <system_error>

namespace zipkit {

// Why something was not done in the target: the text shown, and the
// system's error number where the system refused (0 where a rule of ours
// did), so that a file system failing as a whole can end the extraction.
struct Failure {
    std::string reason;
    int systemError = 0;

    // Whether no later entry could be written either: the file system is
    // full, over its quota, read-only or failing.
    bool endsExtraction() const {
        switch (systemError) {
        case ENOSPC:
        case EROFS:
        case EIO:
#if defined(EDQUOT)
        case EDQUOT:
#endif
            return true;
        default:
            return false;
        }
    }

    // "cannot WHAT PATH: " and the system's text for error.
    static Failure bySystem(const std::string& what, const std::string& path, int error) {
        return {"cannot " + what + " " + path + ": " + std::strerror(error), error};
    }

    // The error number of a std::filesystem failure, 0 where it has none.
    static int systemErrorOf(const std::error_code& error) {
        const std::error_condition condition = error.default_error_condition();
        return condition.category() == std::generic_category() ? condition.value() : 0;
    }
};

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

    // Whether a folder opened once may serve later entries: where it holds
    // the folder itself (a descriptor) it never follows a link put at its
    // name later; where it holds a path, each use must check that path again.
#if defined(_WIN32)
    static constexpr bool keepsItsFolder = false;
#else
    static constexpr bool keepsItsFolder = true;
#endif

    // The bytes of a link entry worth reading: the longest target a link may
    // have here, and one more tells that it is longer. POSIX: PATH_MAX less
    // its closing NUL; Windows: 32,767 UTF-16 units, which take at most three
    // bytes of UTF-8 each.
    static const std::size_t longestLinkTarget;
    // Whether target fits in a symbolic link here (on Windows counted in
    // UTF-16 units); false with the reason.
    static bool fitsInLink(const std::string& target, Failure& failure);

    // What became of starting a file under its own name.
    enum class Start { Started, Standing, Failed };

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
        // The temporary name it stands under until it is complete, removed
        // if it never becomes so; empty for a file that has no name yet.
        std::string temporaryName;
        // Made with the permission bits it is to have, so none are set later.
        bool permissionsGiven = false;
    };

    TargetFolder() = default;
    TargetFolder(const TargetFolder&) = delete;
    TargetFolder& operator=(const TargetFolder&) = delete;
    TargetFolder(TargetFolder&& other) noexcept;
    TargetFolder& operator=(TargetFolder&& other) noexcept;
    ~TargetFolder();

    // Opens the target folder itself, made with its parents when missing;
    // links in this path are the user's and are followed. creationMask is
    // the process's umask, which new files below it get their bits through.
    static bool openRoot(const std::filesystem::path& path, std::uint32_t creationMask, TargetFolder& root,
                         Failure& failure);

    // Opens the folder name in this one, made when missing. A link, or
    // anything but a folder, standing there is refused with the reason.
    bool enter(const std::string& name, TargetFolder& child, Failure& failure) const;

    // Opens the folder this one is in, for walking a link's target; never
    // called on the root. False with the reason.
    bool openParent(TargetFolder& parent, Failure& failure) const;

    // What stands at name in this folder, links not followed.
    Kind kindOf(const std::string& name) const;

    // When what stands at name in this folder (a link itself, not followed)
    // was last modified; 0 when that cannot be told.
    std::time_t modifiedOf(const std::string& name) const;

    // The target of the symbolic link name in this folder. False with the
    // reason.
    bool readLink(const std::string& name, std::string& target, Failure& failure) const;

    // Starts a new file in this folder.
    bool create(NewFile& file, Failure& failure) const;

    // Starts the new file name in this folder where nothing stands now
    // (Standing, with no reason, when something does), with the permission
    // bits it is to have where they need no change later. It takes the name
    // only when published, and then only where still nothing stands.
    Start createNamed(NewFile& file, const std::string& name, std::uint32_t permissions, Failure& failure) const;

    // Gives a filled file its permission bits, its time and the name name:
    // with replace over what stands there (a regular file, as the caller
    // checked; a link put there since is replaced, not followed), else only
    // where nothing stands. A file started by createNamed has its name.
    bool publish(NewFile& file, const std::string& name, bool replace, std::time_t modified, std::uint32_t permissions,
                 Failure& failure) const;

    // Makes the symbolic link name, pointing to target, with the time
    // modified: with replace over a file or link standing there (never
    // followed), else only where nothing stands. Made under a temporary name
    // and renamed into place. Windows: refused with the reason.
    bool makeLink(const std::string& name, const std::string& target, bool replace, std::time_t modified,
                  Failure& failure) const;

    // Gives this folder itself its permission bits and time.
    bool finish(std::uint32_t permissions, std::time_t modified, Failure& failure) const;

    // The path of name in this folder, for messages.
    std::string pathOf(const std::string& name) const;

private:
    void discard(NewFile& file) const;
#if !defined(_WIN32)
    bool startFile(NewFile& file, std::uint32_t mode, Failure& failure) const;
    // Gives a file without a name the name name, or with replace a temporary
    // one. False with the reason.
    bool linkNameless(NewFile& file, const std::string& name, bool replace, Failure& failure) const;
    // Renames temporary to name, with replace over what stands there, else
    // only where nothing does, and removes what is left under temporary;
    // answers 0 or the system's error number.
    int placeUnder(const std::string& temporary, const std::string& name, bool replace) const;
#endif

    std::filesystem::path shown;
#if !defined(_WIN32)
    int descriptor = -1;
    std::uint32_t creationMask = 022;
    // A default ACL here gives new files their bits instead of the umask.
    bool inheritsPermissions = false;
#endif
};

} // namespace zipkit
