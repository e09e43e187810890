/*
 * Registers the mv subcommand, which renames one entry. The new name is checked before the archive
 * is locked or opened, so an unfit one costs nothing. The entry is then looked up and renamed, and
 * closeArchive finishes the change and gives the exit status; the failure paths return before
 * reaching it.
 */
#include <memory>
#include <string>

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
};

bool endsInSlash(const std::string& name) {
    return !name.empty() && name.back() == '/';
}

// Why the library refused the new name, in the words of its rules, or "" for
// a reason they do not cover.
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

int runMove(const MoveOptions& options) {
    std::string unfit;
    // An empty name is let through here, so that it is refused later in the words of whyRefused.
    if (!options.newName.empty() && !isExtractableName(options.newName, unfit)) {
        report(options.archive + ": " + printable(options.newName), unfit);
        return exitFailure;
    }
    // Declared before archive and so destroyed after it, on whichever path the function returns.
    ArchiveLock lock;
    Archive archive;
    if (!openArchiveToChange(lock, archive, options.archive, false)) {
        return exitFailure;
    }
    const ArchiveIterator it = archive.find(options.oldName);
    // rename is called only for an entry that was found; otherwise the error is made here.
    const ErrorCode error = it.isValid() ? archive.rename(it, options.newName) : ErrorCode(ErrorCode::NoSuchFile);
    const std::string refused = error == ErrorCode::InvalidArgument ? whyRefused(options) : std::string();
    if (!refused.empty()) {
        report(options.archive + ": " + options.oldName, refused);
        return exitFailure;
    }
    if (error != ErrorCode::NoError) {
        report(options.archive + ": " + options.oldName, archive, error);
        return exitFailure;
    }
    return closeArchive(archive, options.archive, lock);
}

} // namespace

Subcommand registerMove(CLI::App& app) {
    auto options = std::make_shared<MoveOptions>();
    CLI::App* parser = app.add_subcommand("mv", "Rename an entry");
    parser->add_option("archive", options->archive, "The zip archive")->required();
    parser->add_option("old", options->oldName, "Current name")->required();
    parser->add_option("new", options->newName, "New name")->required();
    return {parser, [options] { return runMove(*options); }};
}

} // namespace zipkit
