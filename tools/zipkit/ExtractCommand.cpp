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
};

// Writes one entry below the extractor's folder; false when it was reported.
bool extractEntry(Archive& archive, const ArchiveIterator& it, const std::string& name, const std::string& what,
                  const Extractor& extractor) {
    std::vector<std::string> parts;
    std::string reason;
    if (!safeNameParts(name, parts, reason)) {
        report(what, "not extracted: " + reason);
        return false;
    }
    if (isFolderName(name)) {
        if (!extractor.makeFolder(parts, reason)) {
            report(what, reason);
            return false;
        }
        return true;
    }
    Zip::EntryInfo info;
    const ErrorCode error = archive.stat(it, info);
    if (error != ErrorCode::NoError) {
        report(what, error);
        return false;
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
    if (!extractor.writeFile(parts, info.modified, fill, reason)) {
        report(what, reason);
        return false;
    }
    return true;
}

int runExtract(const ExtractOptions& options) {
    Archive archive;
    if (!openArchive(archive, options.archive, false)) {
        return exitFailure;
    }
    std::vector<ArchiveIterator> selected;
    int status = selectEntries(archive, options.archive, options.entries, selected) ? exitSuccess : exitFailure;
    const Extractor extractor(std::filesystem::u8path(options.folder), options.overwrite);
    Progress progress("extracting", selected.size());
    for (const ArchiveIterator& it : selected) {
        const std::string name = archive.getName(it);
        progress.step(name);
        if (!extractEntry(archive, it, name, options.archive + ": " + name, extractor)) {
            status = exitFailure;
        }
    }
    return status;
}

} // namespace

Subcommand registerExtract(CLI::App& app) {
    auto options = std::make_shared<ExtractOptions>();
    CLI::App* parser = app.add_subcommand("extract", "Write entries below a folder, never outside it");
    parser->add_option("archive", options->archive, "The zip archive")->required();
    parser->add_option("entries", options->entries, "Entry names (default: all)");
    parser->add_option("-d,--dir", options->folder, "Target folder (default: the current folder)");
    parser->add_flag("--overwrite", options->overwrite, "Replace files that already exist");
    return {parser, [options] { return runExtract(*options); }};
}

} // namespace zipkit
