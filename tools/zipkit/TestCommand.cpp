#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include <CLI/CLI.hpp>

#include "zip/Archive.h"

#include "Commands.h"
#include "Entries.h"
#include "Escape.h"
#include "InOrder.h"
#include "Progress.h"
#include "Recover.h"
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
    unsigned threads = 0;
    std::string namesFrom;
    bool recover = false;
};

// Each reader opens the archive anew, and libzip converts every entry's time
// as it opens, under glibc's one time-zone lock; past about four readers the
// opening costs more than the reading saves.
constexpr unsigned readersByDefault = 4;

// One entry's verdict, and its report when it is bad.
struct Tested {
    bool bad = false;
    std::string reports;
};

// Whether every entry's local header and place in the file agree with the
// central directory; the central directory alone is what the entries are read
// by, so a disagreement shows nowhere else. Each fault is reported, and what
// is merely untidy is a note.
bool layoutSound(const std::string& path, Verbosity verbosity) {
    Archive checked;
    const ErrorCode error = checked.open(path, false, Archive::OpenCheck::LocalHeaders);
    for (const std::string& untidy : checked.getLayoutNotes()) {
        note(verbosity, path, "note: " + untidy);
    }
    const std::vector<std::string> faults = checked.getLayoutFaults();
    for (const std::string& fault : faults) {
        report(path, fault);
    }
    if (error != ErrorCode::NoError && faults.empty()) {
        report(path, checked, error);
    }
    return error == ErrorCode::NoError;
}

int runTest(const TestOptions& options) {
    readNamesFrom(options.namesFrom);
    Archive archive;
    int lostStatus = exitSuccess;
    if (!openToRead(archive, options.archive, options.recover, lostStatus, options.verbosity)) {
        return exitFailure;
    }
    // The local headers are checked by a second open of the file; an archive
    // from standard input, or rebuilt from its local headers, is read from
    // memory without that check.
    const bool consistent =
        options.archive == "-" || options.recover || layoutSound(options.archive, options.verbosity);
    std::vector<ArchiveIterator> entries;
    if (!selectEntries(archive, options.archive, options.entries, entries)) {
        return exitFailure;
    }
    // Indexes and names, so the worker threads never copy the main handle's
    // iterators.
    std::vector<int> indexes;
    std::vector<std::string> names;
    for (ArchiveIterator it : entries) {
        indexes.push_back(it);
        names.push_back(entryName(archive, options.archive, it));
    }
    std::vector<Tested> results(entries.size());
    std::size_t bad = 0;
    {
        Progress progress("testing", entries.size(), options.verbosity);
        // Each thread reads through an archive handle of its own.
        const auto makeWorker = [&]() -> ItemWork {
            auto own = std::make_shared<Archive>();
            const ErrorCode opened = openAgain(*own, options.archive);
            return [&, own, opened](std::size_t item) {
                const CapturedReports capture(results[item].reports);
                const std::string what = options.archive + ": " + names[item];
                if (opened != ErrorCode::NoError) {
                    report(what, *own, opened);
                    results[item].bad = true;
                    return;
                }
                const ErrorCode error = own->readChunks(ArchiveIterator(indexes[item], *own, false),
                                                        [](const char*, std::size_t) { return true; });
                if (error != ErrorCode::NoError) {
                    report(what, *own, error);
                    results[item].bad = true;
                }
            };
        };
        const auto finish = [&](std::size_t item) {
            progress.step(names[item]);
            std::fputs(results[item].reports.c_str(), stderr);
            if (results[item].bad) {
                ++bad;
            } else if (options.verbosity == Verbosity::Verbose) {
                std::printf("OK: %s\n", printable(names[item]).c_str());
            }
        };
        runInOrder(entries.size(), threadsFor(options.threads, readersByDefault), makeWorker, finish);
    }
    const std::string archiveShown = printable(options.archive);
    if (bad != 0) {
        std::printf("%s: %zu of %zu entries bad\n", archiveShown.c_str(), bad, entries.size());
        return exitFailure;
    }
    if (!consistent) {
        std::printf("%s: %zu %s read, but the archive is inconsistent\n", archiveShown.c_str(), entries.size(),
                    entries.size() == 1 ? "entry" : "entries");
        return exitFailure;
    }
    std::printf("%s: %zu %s, no errors\n", archiveShown.c_str(), entries.size(),
                entries.size() == 1 ? "entry" : "entries");
    return namesFailed() ? exitFailure : lostStatus;
}

} // namespace

Subcommand registerTest(CLI::App& app) {
    auto options = std::make_shared<TestOptions>();
    CLI::App* parser =
        app.add_subcommand("test", "Check entries' local headers and places against the central directory, read entries and check their CRCs");
    parser->add_option("archive", options->archive, "The zip archive")->required();
    parser->add_option("entries", options->entries, "Entry names or patterns (default: all)");
    addNamesFrom(*parser, options->namesFrom);
    addVerbosity(*parser, options->verbosity);
    addThreads(*parser, options->threads, "Threads that read (default: one per core, at most 4)");
    addRecover(*parser, options->recover);
    return {parser, [options] { return runTest(*options); }};
}

} // namespace zipkit
