#include "Walk.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <utility>

#include <sys/stat.h>
#include <sys/types.h>
#if !defined(_WIN32)
#include <unistd.h>
#endif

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

// Why a path of this type is not added; "" for those that are.
std::string refusal(fs::file_type type) {
    switch (type) {
    case fs::file_type::regular:
    case fs::file_type::directory:
    case fs::file_type::symlink:
        return "";
    case fs::file_type::fifo:
        return "is a FIFO";
    case fs::file_type::socket:
        return "is a socket";
    case fs::file_type::character:
        return "is a character device";
    case fs::file_type::block:
        return "is a block device";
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
// with the reason it is not added.
bool describe(const fs::path& path, const std::string& name, bool follow, Addition& addition, Facts& facts,
              std::string& reason) {
    if (!lookAt(path, follow, facts, reason)) {
        return false;
    }
    reason = refusal(facts.type);
    if (facts.type == fs::file_type::regular && reason.empty()) {
        reason = whyUnreadable(path);
    }
    if (!reason.empty()) {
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
            reason = error.message();
            return false;
        }
    }
    return true;
}

// A path that is not added, and why: the add goes on without it.
void skip(const fs::path& path, const std::string& reason, std::size_t& skipped) {
    report(path.u8string(), reason + "; not added");
    ++skipped;
}

// Walks the folders below one path given, collecting what they hold. With
// follow, links are followed, as Info-ZIP zip does, except those that lead
// back into the walk.
class FolderWalk {
public:
    FolderWalk(const AdditionRules& rules, const ArchiveCheck& archive, std::size_t& skipped)
        : rules(rules), archive(archive), skipped(skipped) {}

    // Everything below folder, named below prefix ("" or a folder's entry
    // name), sorted by name.
    std::vector<Addition> below(const fs::path& folder, const std::string& prefix) {
        chain.assign(1, folder);
        found.clear();
        walk(folder, prefix);
        std::sort(found.begin(), found.end(), [](const Addition& a, const Addition& b) { return a.name < b.name; });
        return std::move(found);
    }

private:
    void walk(const fs::path& folder, const std::string& prefix) {
        std::error_code error;
        for (auto it = fs::directory_iterator(folder, error); !error && it != fs::directory_iterator();
             it.increment(error)) {
            visit(*it, prefix + it->path().filename().u8string());
        }
        if (error) {
            skip(folder, error.message(), skipped);
        }
    }

    void visit(const fs::directory_entry& entry, const std::string& name) {
        std::error_code ignored;
        // The type readdir gave: what the patterns leave out is not looked at.
        const bool isFolder = entry.is_directory(ignored) && (rules.follow || !entry.is_symlink(ignored));
        if (isFolder ? rules.filter.excludes(name + "/") : !rules.filter.admits(name)) {
            return;
        }
        if (isFolder && leadsBack(entry, chain)) {
            note(rules.verbosity, entry.path().u8string(), "link back to a folder being added, not followed");
            return;
        }
        Addition addition;
        Facts facts;
        std::string reason;
        if (!describe(entry.path(), name, rules.follow, addition, facts, reason)) {
            skip(entry.path(), reason, skipped);
            return;
        }
        if (addition.kind == Addition::Kind::Folder) {
            take(addition, rules, found);
            chain.push_back(entry.path());
            walk(entry.path(), addition.name);
            chain.pop_back();
        } else if (addition.kind != Addition::Kind::File || !archive.is(entry.path(), facts)) {
            take(addition, rules, found);
        }
    }

    const AdditionRules& rules;
    const ArchiveCheck& archive;
    std::size_t& skipped;
    // The folders the walk is in, the given one first.
    std::vector<fs::path> chain;
    std::vector<Addition> found;
};

// Whether path is the current folder by another spelling (".", "./", "a/.."
// aside, which climbs): its contents are added under their own names.
bool isCurrentFolder(const fs::path& path) {
    return !path.empty() && std::all_of(path.begin(), path.end(), [](const fs::path& part) {
        return part == "." || part.empty();
    });
}

// The additions for one path given on the command line; false when it was
// reported as one that cannot be added at all.
bool collectPath(const std::string& given, const AdditionRules& rules, const ArchiveCheck& archive,
                 std::vector<Addition>& additions, std::size_t& skipped) {
    const fs::path path = fs::u8path(given);
    const bool current = isCurrentFolder(path) && rules.entryName.empty();
    std::string name = rules.entryName;
    if (!current && name.empty() && !entryNameForPath(path, name)) {
        const bool climbs = std::any_of(path.begin(), path.end(), [](const fs::path& part) { return part == ".."; });
        report(given, climbs ? "cannot name an entry after a path that climbs with .."
                             : "cannot name an entry after a path without a file or folder name (a root)");
        return false;
    }
    std::error_code error;
    const fs::file_status status = fs::symlink_status(path, error);
    if (!fs::exists(status)) {
        report(given, Zip::ErrorCode(Zip::ErrorCode::NoSuchFile).toString());
        return false;
    }
    const bool folder = fs::is_directory(status) || (rules.follow && fs::is_directory(path, error));
    if (!folder && !rules.filter.admits(name)) {
        return true;
    }
    Addition addition;
    Facts facts;
    std::string reason;
    if (!describe(path, name, rules.follow, addition, facts, reason)) {
        skip(path, reason, skipped);
        return true;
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
    if (current) {
        // The folder itself has no entry: its contents stand at the top.
        name.clear();
    } else if (rules.filter.excludes(addition.name)) {
        return true;
    } else {
        take(addition, rules, additions);
        name = addition.name;
    }
    std::vector<Addition> inside = FolderWalk(rules, archive, skipped).below(path, name);
    additions.insert(additions.end(), inside.begin(), inside.end());
    return true;
}

} // namespace

bool collectAdditions(const std::vector<std::string>& paths, const AdditionRules& rules,
                      std::vector<Addition>& additions, std::size_t& skipped) {
    bool ok = true;
    const ArchiveCheck archive(rules.archive);
    for (const std::string& given : paths) {
        ok = collectPath(given, rules, archive, additions, skipped) && ok;
    }
    return ok;
}

std::string whyUnreadable(const fs::path& path) {
#if defined(_WIN32)
    // Windows answers access() from the read-only attribute alone; a file
    // that may not be read is found when the archive opens it.
    (void)path;
    return std::string();
#else
    return ::access(path.c_str(), R_OK) == 0 ? std::string() : std::string(std::strerror(errno));
#endif
}

} // namespace zipkit
