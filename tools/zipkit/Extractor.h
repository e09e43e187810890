#pragma once

#include <cstdint>
#include <cstdio>
#include <ctime>
#include <filesystem>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "TargetFolder.h"

namespace zipkit {

// How extracted files and folders get their permission bits: the entry's
// Unix mode (or, for entries without one, read access for all, write access
// unless marked read-only, and search access for folders), without the
// set-user-ID, set-group-ID and sticky bits unless keepSpecialBits, and
// masked by the umask.
struct ModePolicy {
    std::uint32_t umask = 022;
    bool keepSpecialBits = false;

    // The umask of the process, read without changing it for long.
    static std::uint32_t processUmask();
    // The bits to give something whose entry records mode (0 for none).
    std::uint32_t permissions(std::uint32_t mode, bool folder, bool readOnly) const;
};

// Writes entries below one folder and nowhere else: a symbolic link already
// inside the folder is never followed (so nothing is written through a link
// an earlier entry made), a file is created only where nothing stands (or,
// with Replace or ReplaceOlder, where a regular file stands), and folders
// are made as needed. A link never replaces a folder, and a file never replaces a link.
// Each folder is walked by its handle (TargetFolder), so no name is looked up
// twice, and the folders opened last are kept for the entries that follow. A
// new file is made under its name where nothing stands and removed again if
// its entry fails; one that replaces a file is written without a name, or
// under a short temporary one, and takes the name only when complete, so an
// overwritten file stays as it was. Its members may be called from several
// threads at once.
class Extractor {
public:
    // What happens to a file that already stands where an entry goes:
    // refused, kept, replaced, or replaced only when it is older than the
    // entry (by two seconds, the step of zip times) and kept otherwise.
    enum class Existing { Refuse, Keep, Replace, ReplaceOlder };

    // Whether an entry whose name nothing stands at yet is written, or left
    // out, folders on its way and all (unzip -f).
    enum class Missing { Write, LeaveOut };

    // Existing: not written, as something stands there and Refuse is the
    // rule. LeftOut: not written, as nothing stood there to replace.
    enum class Outcome { Written, Kept, Existing, LeftOut, Failed };

    // Which symbolic links are made: those whose target stays inside the
    // root, or any (for a tree the user restores as it was, links to
    // /etc/alternatives and all; 7-Zip's -snld). Nothing is written through
    // a link either way.
    enum class Links { Inside, Anywhere };

    // umask: the process's, which new files get their bits through.
    Extractor(std::filesystem::path root, Existing existing, Missing missing, Links links, std::uint32_t umask);

    // Opens the root, made with its parents when missing, before any entry is
    // written there, so that a root that cannot be made fails once. False
    // with the reason.
    bool openRoot(Failure& failure) const;

    // Makes the folder named by parts: Written (also where it stands
    // already), LeftOut, or Failed with the reason when it cannot.
    Outcome makeFolder(const std::vector<std::string>& parts, Failure& failure) const;

    // Gives the folder named by parts its permission bits and time; called
    // after everything inside it was written, since writing there changes its
    // time and its bits may forbid writing. False with the reason.
    bool finishFolder(const std::vector<std::string>& parts, std::uint32_t permissions, std::time_t modified,
                      Failure& failure) const;

    // Fills the file named by parts through fill, and gives it its
    // permission bits and the time modified. Fill hands the content to put
    // piece by piece and returns false with the reason when it fails; put
    // returns false when a piece cannot be written, and the failure is then
    // the file system's (full, say). Kept, Existing or LeftOut as the rules
    // for what stands there say; Failed with the reason when it cannot.
    using PieceWriter = std::function<bool(const char* bytes, std::size_t size)>;
    using Filler = std::function<bool(const PieceWriter& put, std::string& reason)>;
    Outcome writeFile(const std::vector<std::string>& parts, std::uint32_t permissions, std::time_t modified,
                      const Filler& fill, Failure& failure) const;

    // Makes the symbolic link named by parts, pointing to target, with the
    // time modified; Kept and Replace as for files, but a folder is never
    // replaced. Failed with the reason for a target holding a NUL byte
    // (which the system would cut), for one that is absolute or climbs out
    // of the root, unless Links::Anywhere, and on Windows, where links are
    // not made. The target is walked through what stands on disk:
    // links on the way are followed as the system would follow them, and a
    // ".." that climbs out of something a later entry could change is
    // refused.
    Outcome makeLink(const std::vector<std::string>& parts, const std::string& target, std::time_t modified,
                     Failure& failure) const;

private:
    using Folder = std::shared_ptr<const TargetFolder>;
    // The folder named by the first count parts, made when missing, or null
    // with the reason. Given leftOut, a missing folder is not made: the
    // answer is null and *leftOut true.
    Folder folderOf(const std::vector<std::string>& parts, std::size_t count, Failure& failure,
                    bool* leftOut = nullptr) const;
    // Enters the folder name in folder, as TargetFolder::enter does; given
    // leftOut, one that is missing is not made (false, *leftOut true).
    static bool enter(const TargetFolder& folder, const std::string& name, TargetFolder& child, Failure& failure,
                      bool* leftOut);
    // The folder kept under key, or null.
    Folder kept(const std::string& key) const;
    // Keeps folder under key, unless another thread kept one there first,
    // and gives the one kept.
    Folder keep(const std::string& key, Folder folder) const;
    // What the rules make of something standing at name in folder, where an
    // entry modified then goes: nothing (go on and write), Kept, Existing,
    // LeftOut, or Failed with the reason, which is also what a kind the
    // caller cannot replace gives.
    std::optional<Outcome> settleExisting(const TargetFolder& folder, const std::string& name,
                                          TargetFolder::Kind standing, bool replaceable, std::time_t modified,
                                          Failure& failure) const;
    // Whether what stands is replaced (Replace, ReplaceOlder) or only a name
    // where nothing stands is taken.
    bool replaces() const { return existing == Existing::Replace || existing == Existing::ReplaceOlder; }

    std::filesystem::path root;
    Existing existing;
    Missing missing;
    Links links;
    std::uint32_t umask;

    // The root once opened, and the folders below it used last, by their
    // path from the root (each part followed by '/'), the most recent first.
    mutable std::mutex cacheLock;
    mutable Folder rootFolder;
    mutable std::list<std::pair<std::string, Folder>> recent;
    mutable std::unordered_map<std::string, std::list<std::pair<std::string, Folder>>::iterator> cached;
};

} // namespace zipkit
