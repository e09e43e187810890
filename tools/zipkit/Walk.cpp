#include "Walk.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <utility>

#include <sys/stat.h>
#include <sys/types.h>

#include "zip/ErrorCode.h"

#include "Names.h"

namespace zipkit {

namespace fs = std::filesystem;

namespace {

// What stands at a path: its type, permission bits and modification time,
// and on POSIX systems which file it is.
struct Facts {
    fs::file_type type = fs::file_type::none;
    std::uint32_t mode = 0;
    std::time_t modified = 0;
#if !defined(_WIN32)
    dev_t device = 0;
    ino_t inode = 0;
#endif
};

#if !defined(_WIN32)
fs::file_type typeOf(mode_t mode) {
    switch (mode & S_IFMT) {
    case S_IFREG:
        return fs::file_type::regular;
    case S_IFDIR:
        return fs::file_type::directory;
    case S_IFLNK:
        return fs::file_type::symlink;
    case S_IFIFO:
        return fs::file_type::fifo;
    case S_IFSOCK:
        return fs::file_type::socket;
    case S_IFCHR:
        return fs::file_type::character;
    case S_IFBLK:
        return fs::file_type::block;
    default:
        return fs::file_type::unknown;
    }
}
#endif

// The facts of path itself, or with follow of what a link there points to.
// False with errno's reason when there is nothing to look at.
bool lookAt(const fs::path& path, bool follow, Facts& facts, std::string& reason) {
#if defined(_WIN32)
    std::error_code error;
    const fs::file_status status = follow ? fs::status(path, error) : fs::symlink_status(path, error);
    if (error) {
        reason = error.message();
        return false;
    }
    facts.type = status.type();
    struct _stat64 info;
    if (_wstat64(path.c_str(), &info) != 0) {
        reason = std::strerror(errno);
        return false;
    }
    // Windows grants everyone write access in these bits; keep them to the
    // owner, as the files' own entries get them.
    facts.mode = static_cast<std::uint32_t>(info.st_mode) & 0755;
#else
    // One look per path: a tree of thousands of files is walked before
    // anything is added.
    struct stat info;
    if ((follow ? ::stat(path.c_str(), &info) : ::lstat(path.c_str(), &info)) != 0) {
        reason = std::strerror(errno);
        return false;
    }
    facts.type = typeOf(info.st_mode);
    facts.mode = static_cast<std::uint32_t>(info.st_mode) & 07777;
    facts.device = info.st_dev;
    facts.inode = info.st_ino;
#endif
    facts.modified = info.st_mtime;
    return true;
}

// Tells the archive being written from the files that are walked.
class ArchiveCheck {
public:
    explicit ArchiveCheck(fs::path archive) : archive(std::move(archive)) {
#if !defined(_WIN32)
        struct stat info;
        exists = !this->archive.empty() && ::stat(this->archive.c_str(), &info) == 0;
        if (exists) {
            device = info.st_dev;
            inode = info.st_ino;
        }
#endif
    }

    // Whether the file at path, whose facts are given, is the archive (or,
    // through a link, its file).
    bool is(const fs::path& path, const Facts& facts) const {
#if defined(_WIN32)
        std::error_code ignored;
        (void)facts;
        return fs::equivalent(path, archive, ignored);
#else
        (void)path;
        return exists && facts.device == device && facts.inode == inode;
#endif
    }

private:
    fs::path archive;
#if !defined(_WIN32)
    bool exists = false;
    dev_t device = 0;
    ino_t inode = 0;
#endif
};

// Why a path of this type cannot be added; "" for those that can.
std::string refusal(fs::file_type type) {
    switch (type) {
    case fs::file_type::regular:
    case fs::file_type::directory:
    case fs::file_type::symlink:
        return "";
    case fs::file_type::fifo:
        return "is a FIFO; only files, folders and symbolic links are added";
    case fs::file_type::socket:
        return "is a socket; only files, folders and symbolic links are added";
    case fs::file_type::character:
        return "is a character device; only files, folders and symbolic links are added";
    case fs::file_type::block:
        return "is a block device; only files, folders and symbolic links are added";
    default:
        return "is neither a file, a folder nor a symbolic link";
    }
}

// Whether entry is a link back to a folder the walk is inside (chain holds
// them, outermost first), which would loop if followed. Identity, not path,
// tells: links reach one folder under ever longer names.
bool leadsBack(const fs::directory_entry& entry, const std::vector<fs::path>& chain) {
    std::error_code ignored;
    if (!entry.is_symlink(ignored)) {
        return false;
    }
    return std::any_of(chain.begin(), chain.end(),
                       [&](const fs::path& folder) { return fs::equivalent(entry.path(), folder, ignored); });
}

void take(const Addition& addition, const AdditionRules& rules, std::vector<Addition>& additions) {
    if (rules.filter.admits(addition.name)) {
        additions.push_back(addition);
    }
}

// The addition for what stands at path, under name, and its facts; false
// when it was reported.
bool describe(const fs::path& path, const std::string& name, bool follow, Addition& addition, Facts& facts) {
    std::string reason;
    if (!lookAt(path, follow, facts, reason)) {
        report(path.u8string(), reason);
        return false;
    }
    reason = refusal(facts.type);
    if (!reason.empty()) {
        report(path.u8string(), reason);
        return false;
    }
    addition = Addition{name, path, Addition::Kind::File, facts.mode, facts.modified, ""};
    if (facts.type == fs::file_type::directory) {
        addition.kind = Addition::Kind::Folder;
        addition.name += '/';
    } else if (facts.type == fs::file_type::symlink) {
        std::error_code error;
        addition.kind = Addition::Kind::Link;
        addition.target = fs::read_symlink(path, error).generic_u8string();
        if (error) {
            report(path.u8string(), error.message());
            return false;
        }
    }
    return true;
}

// Everything below folder, named below name, sorted by name. With follow,
// links are followed, as Info-ZIP zip does, except those that lead back into
// the walk.
bool walkFolder(const fs::path& folder, const std::string& name, const AdditionRules& rules,
                const ArchiveCheck& archive, std::vector<Addition>& additions) {
    std::vector<Addition> inside;
    bool ok = true;
    std::error_code error;
    std::error_code ignored;
    // The folders the walk is in, the given one first.
    std::vector<fs::path> chain{folder};
    const auto options =
        rules.follow ? fs::directory_options::follow_directory_symlink : fs::directory_options::none;
    for (auto it = fs::recursive_directory_iterator(folder, options, error);
         !error && it != fs::recursive_directory_iterator(); it.increment(error)) {
        chain.resize(static_cast<std::size_t>(it.depth()) + 1);
        const std::string entry = name + "/" + it->path().lexically_relative(folder).generic_u8string();
        const bool isFolder = it->is_directory(ignored) && (rules.follow || !it->is_symlink(ignored));
        if (isFolder && rules.filter.excludes(entry + "/")) {
            it.disable_recursion_pending();
            continue;
        }
        if (isFolder && leadsBack(*it, chain)) {
            note(rules.verbosity, it->path().u8string(), "link back to a folder being added, not followed");
            it.disable_recursion_pending();
            continue;
        }
        Addition addition;
        Facts facts;
        if (!describe(it->path(), entry, rules.follow, addition, facts)) {
            ok = false;
            continue;
        }
        if (addition.kind == Addition::Kind::Folder) {
            chain.push_back(it->path());
        }
        if (addition.kind != Addition::Kind::File || !archive.is(it->path(), facts)) {
            take(addition, rules, inside);
        }
    }
    std::sort(inside.begin(), inside.end(), [](const Addition& a, const Addition& b) { return a.name < b.name; });
    additions.insert(additions.end(), inside.begin(), inside.end());
    if (error) {
        report(folder.u8string(), error.message());
        return false;
    }
    return ok;
}

// The additions for one path given on the command line.
bool collectPath(const std::string& given, const AdditionRules& rules, const ArchiveCheck& archive,
                 std::vector<Addition>& additions) {
    const fs::path path = fs::u8path(given);
    std::string name = rules.entryName;
    if (name.empty() && !entryNameForPath(path, name)) {
        const bool climbs = std::any_of(path.begin(), path.end(), [](const fs::path& part) { return part == ".."; });
        report(given, climbs ? "cannot name an entry after a path that climbs with .."
                             : "cannot name an entry after a path without a file or folder name (a root or .)");
        return false;
    }
    std::error_code error;
    if (!fs::exists(fs::symlink_status(path, error))) {
        report(given, Zip::ErrorCode(Zip::ErrorCode::NoSuchFile).toString());
        return false;
    }
    Addition addition;
    Facts facts;
    if (!describe(path, name, rules.follow, addition, facts)) {
        return false;
    }
    if (addition.kind != Addition::Kind::Folder) {
        if (addition.kind == Addition::Kind::File && archive.is(path, facts)) {
            report(given, "is the archive itself, not added");
            return false;
        }
        take(addition, rules, additions);
        return true;
    }
    if (!rules.entryName.empty()) {
        report(given, "--as names the entry of a single file, not a folder");
        return false;
    }
    if (rules.filter.excludes(addition.name)) {
        return true;
    }
    take(addition, rules, additions);
    return walkFolder(path, name, rules, archive, additions);
}

} // namespace

bool collectAdditions(const std::vector<std::string>& paths, const AdditionRules& rules,
                      std::vector<Addition>& additions) {
    bool ok = true;
    const ArchiveCheck archive(rules.archive);
    for (const std::string& given : paths) {
        ok = collectPath(given, rules, archive, additions) && ok;
    }
    return ok;
}

} // namespace zipkit
