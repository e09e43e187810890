#include <memory>
#include <string>

#include <CLI/CLI.hpp>

#include "zip/Archive.h"

#include "Commands.h"
#include "Entries.h"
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

int runMove(const MoveOptions& options) {
    ArchiveLock lock;
    Archive archive;
    if (!openArchiveToChange(lock, archive, options.archive, false)) {
        return exitFailure;
    }
    const ArchiveIterator it = archive.find(options.oldName);
    const ErrorCode error = it.isValid() ? archive.rename(it, options.newName) : ErrorCode(ErrorCode::NoSuchFile);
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
