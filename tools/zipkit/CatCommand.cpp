/*
 * Writes the contents of selected entries to standard output, chunk by chunk as the archive reads
 * them. Registration hands the parser a shared options object, and the callback it returns passes
 * that object to the run. The run opens the archive for reading, takes the arguments in turn and
 * carries on past a failed entry, remembering the failure in the exit status.
 */
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include <CLI/CLI.hpp>

#include "zip/Archive.h"

#include "Commands.h"
#include "Entries.h"
#include "Recover.h"
#include "Report.h"

namespace zipkit {

namespace {

using Zip::Archive;
using Zip::ArchiveIterator;
using Zip::ErrorCode;

struct CatOptions {
    std::string archive;
    std::vector<std::string> entries;
    std::string namesFrom;
    Verbosity verbosity = Verbosity::Normal;
    bool recover = false;
};

int runCat(const CatOptions& options) {
    readNamesFrom(options.namesFrom);
    Archive archive;
    int status = exitSuccess;
    if (!openToRead(archive, options.archive, options.recover, status, options.verbosity)) {
        return exitFailure;
    }
    useBinaryStandardOutput();
    const auto toStandardOutput = [](const char* bytes, std::size_t size) {
        return std::fwrite(bytes, 1, size, stdout) == size;
    };
    // Each argument's entries in turn, so the output follows the command line.
    for (const std::string& pattern : options.entries) {
        std::vector<ArchiveIterator> selected;
        // selectEntries has already reported the pattern. With a single pattern per call, false
        // also means that selected is empty, so the loop below does nothing.
        if (!selectEntries(archive, options.archive, {pattern}, selected)) {
            status = exitFailure;
        }
        for (const ArchiveIterator& it : selected) {
            const ErrorCode error = archive.readChunks(it, toStandardOutput);
            if (error != ErrorCode::NoError) {
                report(options.archive + ": " + entryName(archive, options.archive, it), archive, error);
                status = exitFailure;
            }
        }
    }
    // A name that did not convert still has its contents written; its failure reaches the exit
    // status only here.
    return namesFailed() ? exitFailure : status;
}

} // namespace

Subcommand registerCat(CLI::App& app) {
    auto options = std::make_shared<CatOptions>();
    CLI::App* parser = app.add_subcommand("cat", "Write entries' contents to standard output");
    parser->add_option("archive", options->archive, "The zip archive")->required();
    parser->add_option("entries", options->entries, "Entry names or patterns")->required();
    addNamesFrom(*parser, options->namesFrom);
    addQuiet(*parser, options->verbosity, "No notes: only the contents and the failures (as unzip -p)");
    addRecover(*parser, options->recover);
    // The lambda shares ownership of options, which the parser fills through references after this
    // function has returned.
    return {parser, [options] { return runCat(*options); }};
}

} // namespace zipkit
