#pragma once

#include <cstdint>
#include <ctime>
#include <filesystem>
#include <string>
#include <vector>

#include "Pattern.h"
#include "Report.h"

namespace zipkit {

// What an add puts into the archive: the entry name, the path it comes from,
// and what stands there. A file's mode and time are taken from the file when
// the archive is written; a folder's and a link's are taken here. Content
// from standard input ("-") has no path: it is read as the archive is
// written, and takes the time of the add.
struct Addition {
    enum class Kind { File, Folder, Link, StandardInput };
    std::string name;
    std::filesystem::path source;
    Kind kind = Kind::File;
    // The permission bits and modification time of a folder or link.
    std::uint32_t mode = 0;
    std::time_t modified = 0;
    // What a link points to, as the link holds it.
    std::string target;
};

// What decides the additions besides the paths.
struct AdditionRules {
    // When not empty, the entry name of the single file given.
    std::string entryName;
    // The archive being written, never added to itself.
    std::filesystem::path archive;
    // The -i and -x patterns; a folder left out is not walked.
    NameFilter filter{{}, {}};
    // Quiet leaves out the notes on what is skipped.
    Verbosity verbosity = Verbosity::Normal;
    // Whether symbolic links are followed (and links that lead back into the
    // walk skipped) instead of stored as links.
    bool follow = false;
};

// The additions for the paths given on the command line: a file as one
// entry, a folder as its own entry followed by everything below it, sorted by
// name, each only when the filter admits it ("." and its spellings add what
// the current folder holds, under their own names); a symbolic link as a
// link entry, or with follow as what it points to. What the filter leaves out
// is not looked at. A special file, or one that cannot be read or looked at
// (a folder that cannot be listed included), is reported with the reason,
// counted in skipped and left out. A path that cannot be added at all (one
// that names nothing, climbs with "..", or is the archive) is reported and
// makes the answer false.
bool collectAdditions(const std::vector<std::string>& paths, const AdditionRules& rules,
                      std::vector<Addition>& additions, std::size_t& skipped);

// Why the file at path cannot be read by this process (errno's words), or ""
// when it can, or when this system only finds out by opening it.
std::string whyUnreadable(const std::filesystem::path& path);

} // namespace zipkit
