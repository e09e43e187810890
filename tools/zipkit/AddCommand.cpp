#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include <CLI/CLI.hpp>

#include "zip/Archive.h"
#include "zip/Buffer.h"

#include "Commands.h"
#include "Entries.h"
#include "Progress.h"
#include "Report.h"
#include "Walk.h"

namespace zipkit {

namespace {

using Zip::Archive;
using Zip::ArchiveIterator;
using Zip::Buffer;
using Zip::ErrorCode;

struct AddOptions {
    std::string archive;
    std::vector<std::string> paths;
    std::string entryName;
    bool replace = false;
};

// Checks every name first, so a refused add writes nothing at all.
bool mayAdd(const Archive& archive, const AddOptions& options, const std::vector<Addition>& additions) {
    bool ok = true;
    for (const Addition& addition : additions) {
        if (archive.exists(addition.name) && !options.replace && !addition.folder) {
            report(options.archive + ": " + addition.name, ErrorCode(ErrorCode::FileExists));
            ok = false;
        }
    }
    return ok;
}

int runAdd(const AddOptions& options) {
    if (!options.entryName.empty() && options.paths.size() != 1) {
        report("add", "--as names the entry of a single file");
        return exitUsage;
    }
    std::vector<Addition> additions;
    if (!collectAdditions(options.paths, options.entryName, std::filesystem::u8path(options.archive), additions)) {
        return exitFailure;
    }
    Archive archive;
    if (!openArchive(archive, options.archive, true)) {
        return exitFailure;
    }
    if (!mayAdd(archive, options, additions)) {
        return exitFailure;
    }
    Progress progress("adding", additions.size());
    for (const Addition& addition : additions) {
        progress.step(addition.name);
        const ArchiveIterator existing = archive.find(addition.name);
        if (addition.folder && existing.isValid()) {
            continue;
        }
        const Buffer content = addition.folder ? Buffer() : Buffer::createFromFile(addition.source.u8string());
        const ErrorCode error =
            existing.isValid() ? archive.replace(existing, content) : archive.add(addition.name, content);
        if (error != ErrorCode::NoError) {
            report(options.archive + ": " + addition.name, error);
            archive.unchangeAll();
            return exitFailure;
        }
    }
    // The files are read and compressed now, while the archive is written.
    progress.note("writing " + options.archive);
    return closeArchive(archive, options.archive);
}

} // namespace

Subcommand registerAdd(CLI::App& app) {
    auto options = std::make_shared<AddOptions>();
    CLI::App* parser =
        app.add_subcommand("add", "Add files and folders (recursively), creating the archive if needed");
    parser->add_option("archive", options->archive, "The zip archive")->required();
    parser->add_option("paths", options->paths, "Files and folders")->required();
    parser->add_option("--as", options->entryName, "Entry name for a single file");
    parser->add_flag("--replace", options->replace, "Replace entries that already exist");
    return {parser, [options] { return runAdd(*options); }};
}

} // namespace zipkit
