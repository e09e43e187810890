#include <algorithm>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include <CLI/CLI.hpp>

#include "zip/Archive.h"

#include "Commands.h"
#include "Entries.h"
#include "Escape.h"
#include "Names.h"
#include "Report.h"

namespace zipkit {

namespace {

using Zip::Archive;
using Zip::ArchiveIterator;
using Zip::ErrorCode;

struct MoveOptions {
    std::string archive;
    std::string oldName;
    std::string newName;
    std::string namesFrom;
};

bool endsInSlash(const std::string& name) {
    return !name.empty() && name.back() == '/';
}

// Why the new name cannot be given, in the words of the rules for names, or
// "" when it can.
std::string whyRefused(const MoveOptions& options) {
    // Tested first, since an empty name given to a folder entry would otherwise get the message
    // about the slash.
    if (options.newName.empty()) {
        return "the new name is empty";
    }
    if (endsInSlash(options.oldName) && !endsInSlash(options.newName)) {
        return "a folder entry's name ends in /, so must its new name (" + options.newName + "/)";
    }
    if (!endsInSlash(options.oldName) && endsInSlash(options.newName)) {
        return "the entry is a file, and only a folder's name ends in /";
    }
    return std::string();
}

// One entry to rename: its index, its name as shown, and the name it takes.
struct Rename {
    int index;
    std::string from;
    std::string to;
};

// The renames the move makes: the entry named old, or for a folder's name
// (ending in /) the folder entry, where there is one, and every entry under
// it, each keeping what follows old in its name (as 7-Zip's rn moves them).
// In an order where no entry takes a name before the entry holding it has
// left it: moving a folder into itself, the deepest first; out of itself,
// the shallowest first.
std::vector<Rename> renamesFor(const Archive& archive, const MoveOptions& options) {
    std::vector<Rename> renames;
    for (const ArchiveIterator& it : liveEntries(archive)) {
        const std::string name = entryName(archive, options.archive, it);
        const bool moved = endsInSlash(options.oldName) ? name.compare(0, options.oldName.size(), options.oldName) == 0
                                                        : name == options.oldName;
        if (moved) {
            renames.push_back(
                {static_cast<int>(ArchiveIterator(it)), name, options.newName + name.substr(options.oldName.size())});
        }
    }
    const bool intoItself = options.newName.compare(0, options.oldName.size(), options.oldName) == 0;
    std::stable_sort(renames.begin(), renames.end(), [intoItself](const Rename& a, const Rename& b) {
        return intoItself ? a.from.size() > b.from.size() : a.from.size() < b.from.size();
    });
    return renames;
}

// Whether every new name may be given: one extract would take, and not the
// name of an entry that stays. Each that may not is reported.
bool mayRename(const Archive& archive, const MoveOptions& options, const std::vector<Rename>& renames) {
    std::set<int> moved;
    for (const Rename& rename : renames) {
        moved.insert(rename.index);
    }
    bool fit = true;
    for (const Rename& rename : renames) {
        std::string unfit;
        if (!isExtractableName(rename.to, unfit)) {
            report(options.archive + ": " + rename.to, unfit);
            fit = false;
            continue;
        }
        const ArchiveIterator holder = findEntry(archive, options.archive, rename.to);
        if (holder.isValid() && moved.count(static_cast<int>(ArchiveIterator(holder))) == 0) {
            if (renames.size() == 1) {
                report(options.archive + ": " + rename.to,
                       describe(ErrorCode::FileExists, rename.from + " keeps its name"));
            } else {
                report(options.archive + ": " + rename.from,
                       "cannot take the name " + rename.to + ", which another entry has (nothing was moved)");
            }
            fit = false;
        }
    }
    return fit;
}

int runMove(const MoveOptions& options) {
    readNamesFrom(options.namesFrom);
    if (const std::string refused = whyRefused(options); !refused.empty()) {
        report(options.archive + ": " + options.oldName, refused);
        return exitFailure;
    }
    std::string unfit;
    if (!isExtractableName(options.newName, unfit)) {
        report(options.archive + ": " + printable(options.newName), unfit);
        return exitFailure;
    }
    ArchiveLock lock;
    Archive archive;
    if (!openArchiveToChange(lock, archive, options.archive, false)) {
        return exitFailure;
    }
    const std::vector<Rename> renames = renamesFor(archive, options);
    if (renames.empty()) {
        report(options.archive + ": " + options.oldName, ErrorCode(ErrorCode::NoSuchFile));
        return exitFailure;
    }
    if (!mayRename(archive, options, renames)) {
        return exitFailure;
    }
    for (const Rename& rename : renames) {
        const ErrorCode error = archive.rename(ArchiveIterator(rename.index, archive, false), rename.to);
        if (error != ErrorCode::NoError) {
            // The library's reason for a name taken names the entry renamed.
            report(options.archive + ": " + (error == ErrorCode::FileExists ? rename.to : rename.from), archive, error);
            archive.unchangeAll();
            return exitFailure;
        }
    }
    if (namesFailed()) {
        archive.unchangeAll();
        return exitFailure;
    }
    return closeArchive(archive, options.archive, lock);
}

} // namespace

Subcommand registerMove(CLI::App& app) {
    auto options = std::make_shared<MoveOptions>();
    CLI::App* parser = app.add_subcommand("mv", "Rename an entry, or move a folder with what it holds");
    parser->add_option("archive", options->archive, "The zip archive")->required();
    parser->add_option("old", options->oldName, "Current name (a folder's ends in /)")->required();
    parser->add_option("new", options->newName, "New name")->required();
    addNamesFrom(*parser, options->namesFrom);
    return {parser, [options] { return runMove(*options); }};
}

} // namespace zipkit
