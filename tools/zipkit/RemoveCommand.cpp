/*
 * Removes the selected entries from an archive, all of them or none. registerRemove binds the
 * command line to a RemoveOptions and returns the callback that hands it to runRemove. That opens
 * the archive under a lock, settles the whole selection before it removes anything, and lets
 * closeArchive finish the change and give the exit status.
 */
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include <CLI/CLI.hpp>

#include "zip/Archive.h"

#include "Commands.h"
#include "Entries.h"
#include "Escape.h"
#include "Report.h"

namespace zipkit {

namespace {

using Zip::Archive;
using Zip::ArchiveIterator;
using Zip::ErrorCode;

struct RemoveOptions {
    std::string archive;
    std::vector<std::string> entries;
    Verbosity verbosity = Verbosity::Normal;
    std::string namesFrom;
};

int runRemove(const RemoveOptions& options) {
    readNamesFrom(options.namesFrom);
    // Declared before the archive and so destroyed after it: the lock outlives the archive handle
    // on every return.
    ArchiveLock lock;
    Archive archive;
    if (!openArchiveToChange(lock, archive, options.archive, false, options.verbosity)) {
        return exitFailure;
    }
    std::vector<ArchiveIterator> selected;
    // A name that does not convert fails the command, which then changes
    // nothing.
    if (!selectEntries(archive, options.archive, options.entries, selected) || namesFailed()) {
        return exitFailure;
    }
    for (const ArchiveIterator& it : selected) {
        const std::string name = entryName(archive, options.archive, it);
        if (options.verbosity == Verbosity::Verbose) {
            // The archive itself may be going to standard output.
            std::fprintf(options.archive == "-" ? stderr : stdout, "removing: %s\n", printable(name).c_str());
        }
        const ErrorCode error = archive.remove(it);
        if (error != ErrorCode::NoError) {
            report(options.archive + ": " + name, archive, error);
            // Takes back the removals this loop has already made: when the third entry fails, the
            // first two stay in the archive.
            archive.unchangeAll();
            return exitFailure;
        }
    }
    return closeArchive(archive, options.archive, lock);
}

} // namespace

Subcommand registerRemove(CLI::App& app) {
    // The parser keeps references to these fields and fills them after this function has returned;
    // the callback's copy of the pointer keeps them alive until the command runs.
    auto options = std::make_shared<RemoveOptions>();
    CLI::App* parser = app.add_subcommand("rm", "Remove entries");
    parser->add_option("archive", options->archive, "The zip archive")->required();
    parser->add_option("entries", options->entries, "Entry names or patterns")->required();
    addNamesFrom(*parser, options->namesFrom);
    addVerbosity(*parser, options->verbosity);
    return {parser, [options] { return runRemove(*options); }};
}

} // namespace zipkit
