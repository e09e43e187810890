#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include <CLI/CLI.hpp>

#include "zip/Archive.h"

#include "Commands.h"
#include "Entries.h"
#include "Progress.h"
#include "Report.h"

namespace zipkit {

namespace {

using Zip::Archive;
using Zip::ArchiveIterator;
using Zip::ErrorCode;

struct TestOptions {
    std::string archive;
    std::vector<std::string> entries;
    Verbosity verbosity = Verbosity::Normal;
};

int runTest(const TestOptions& options) {
    Archive archive;
    if (!openArchive(archive, options.archive, false)) {
        return exitFailure;
    }
    std::vector<ArchiveIterator> entries;
    if (!selectEntries(archive, options.archive, options.entries, entries)) {
        return exitFailure;
    }
    std::size_t bad = 0;
    {
        Progress progress("testing", entries.size(), options.verbosity);
        for (const ArchiveIterator& it : entries) {
            const std::string name = archive.getName(it);
            progress.step(name);
            const ErrorCode error = archive.readChunks(it, [](const char*, std::size_t) { return true; });
            if (error != ErrorCode::NoError) {
                report(options.archive + ": " + name, archive, error);
                ++bad;
            } else if (options.verbosity == Verbosity::Verbose) {
                std::printf("OK: %s\n", name.c_str());
            }
        }
    }
    if (bad != 0) {
        std::printf("%s: %zu of %zu entries bad\n", options.archive.c_str(), bad, entries.size());
        return exitFailure;
    }
    std::printf("%s: %zu %s, no errors\n", options.archive.c_str(), entries.size(),
                entries.size() == 1 ? "entry" : "entries");
    return exitSuccess;
}

} // namespace

Subcommand registerTest(CLI::App& app) {
    auto options = std::make_shared<TestOptions>();
    CLI::App* parser = app.add_subcommand("test", "Read entries and check their CRCs");
    parser->add_option("archive", options->archive, "The zip archive")->required();
    parser->add_option("entries", options->entries, "Entry names or patterns (default: all)");
    addVerbosity(*parser, options->verbosity);
    return {parser, [options] { return runTest(*options); }};
}

} // namespace zipkit
