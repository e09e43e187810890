#include <cstdio>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include <CLI/CLI.hpp>

#include "zip/Archive.h"

#include "Commands.h"
#include "Entries.h"
#include "Extractor.h"
#include "Names.h"
#include "Progress.h"
#include "Report.h"

namespace zipkit {

namespace {

using Zip::Archive;
using Zip::ArchiveIterator;
using Zip::ErrorCode;

struct ExtractOptions {
    std::string archive;
    std::vector<std::string> entries;
    std::string folder = ".";
    bool overwrite = false;
    bool keep = false;
    Verbosity verbosity = Verbosity::Normal;
};

using Outcome = Extractor::Outcome;

// Writes one entry below the extractor's folder; a failure is reported.
Outcome extractEntry(Archive& archive, const ArchiveIterator& it, const std::string& name, const std::string& what,
                     const Extractor& extractor) {
    std::vector<std::string> parts;
    std::string reason;
    if (!safeNameParts(name, parts, reason)) {
        report(what, "not extracted: " + reason);
        return Outcome::Failed;
    }
    if (isFolderName(name)) {
        if (!extractor.makeFolder(parts, reason)) {
            report(what, reason);
            return Outcome::Failed;
        }
        return Outcome::Written;
    }
    Zip::EntryInfo info;
    const ErrorCode error = archive.stat(it, info);
    if (error != ErrorCode::NoError) {
        report(what, error);
        return Outcome::Failed;
    }
    // Streamed, so an entry of any size needs no more memory than a piece.
    const auto fill = [&](std::FILE* out, std::string& failure) {
        ErrorCode read = archive.readChunks(
            it, [out](const char* bytes, std::size_t size) { return std::fwrite(bytes, 1, size, out) == size; });
        if (read != ErrorCode::NoError) {
            failure = read.toString();
        }
        return read == ErrorCode::NoError;
    };
    const Outcome outcome = extractor.writeFile(parts, info.modified, fill, reason);
    if (outcome == Outcome::Failed) {
        report(what, reason);
    }
    return outcome;
}

Extractor::Existing existingRule(const ExtractOptions& options) {
    if (options.overwrite) {
        return Extractor::Existing::Replace;
    }
    return options.keep ? Extractor::Existing::Keep : Extractor::Existing::Refuse;
}

int runExtract(const ExtractOptions& options) {
    Archive archive;
    if (!openArchive(archive, options.archive, false)) {
        return exitFailure;
    }
    std::vector<ArchiveIterator> selected;
    int status = selectEntries(archive, options.archive, options.entries, selected) ? exitSuccess : exitFailure;
    const Extractor extractor(std::filesystem::u8path(options.folder), existingRule(options));
    std::size_t kept = 0;
    Progress progress("extracting", selected.size(), options.verbosity);
    for (const ArchiveIterator& it : selected) {
        const std::string name = archive.getName(it);
        progress.step(name);
        const Outcome outcome = extractEntry(archive, it, name, options.archive + ": " + name, extractor);
        if (outcome == Outcome::Failed) {
            status = exitFailure;
        } else if (outcome == Outcome::Kept) {
            ++kept;
        }
        if (options.verbosity == Verbosity::Verbose && outcome != Outcome::Failed) {
            std::printf("%s: %s\n", outcome == Outcome::Kept ? "kept" : "extracted", name.c_str());
        }
    }
    if (kept != 0 && options.verbosity != Verbosity::Quiet) {
        std::printf("%s: %zu existing %s kept\n", options.archive.c_str(), kept, kept == 1 ? "file" : "files");
    }
    return status;
}

} // namespace

Subcommand registerExtract(CLI::App& app) {
    auto options = std::make_shared<ExtractOptions>();
    CLI::App* parser = app.add_subcommand("extract", "Write entries below a folder, never outside it");
    parser->add_option("archive", options->archive, "The zip archive")->required();
    parser->add_option("entries", options->entries, "Entry names or patterns (default: all)");
    parser->add_option("-d,--dir", options->folder, "Target folder (default: the current folder)");
    CLI::Option* overwrite = parser->add_flag("--overwrite", options->overwrite, "Replace files that already exist");
    CLI::Option* keep = parser->add_flag("--keep", options->keep, "Leave files that already exist as they are");
    overwrite->excludes(keep);
    addVerbosity(*parser, options->verbosity);
    return {parser, [options] { return runExtract(*options); }};
}

} // namespace zipkit
