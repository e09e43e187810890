#include <algorithm>
#include <atomic>
#include <cctype>
#include <cstdint>
#include <cstdio>
#include <ctime>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <CLI/CLI.hpp>

#include "zip/Archive.h"

#include "Commands.h"
#include "Entries.h"
#include "Escape.h"
#include "Extractor.h"
#include "InOrder.h"
#include "Names.h"
#include "Progress.h"
#include "Recover.h"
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
    bool keepSpecialBits = false;
    bool linksAnywhere = false;
    Verbosity verbosity = Verbosity::Normal;
    unsigned threads = 0;
    std::string namesFrom;
    bool recover = false;
};

using Outcome = Extractor::Outcome;

// A folder entry whose permission bits and time are set once everything
// inside it is written.
struct FolderToFinish {
    std::vector<std::string> parts;
    std::uint32_t permissions;
    std::time_t modified;
};

// Reads a link entry's target, no further than one byte past the longest a
// link may have: an entry may inflate to far more than it declares.
ErrorCode readLinkTarget(Archive& archive, const ArchiveIterator& it, std::string& target) {
    const std::size_t enough = TargetFolder::longestLinkTarget + 1;
    const ErrorCode read = archive.readChunks(it, [&](const char* bytes, std::size_t size) {
        target.append(bytes, std::min(size, enough - target.size()));
        return target.size() < enough;
    });
    // Stopped on purpose: the extractor refuses the target as too long.
    return target.size() == enough ? ErrorCode(ErrorCode::NoError) : read;
}

// Writes one entry, whose name is parts and whose details are info, below
// the extractor's folder. Failed with the failure.
Outcome writeEntry(Archive& archive, const ArchiveIterator& it, const std::vector<std::string>& parts,
                   const Zip::EntryInfo& info, const Extractor& extractor, const ModePolicy& modes,
                   std::vector<FolderToFinish>& folders, Failure& failure) {
    const bool readOnly = (info.attributes & 0x01) != 0;
    if (info.kind == Zip::EntryInfo::Kind::Folder) {
        if (!extractor.makeFolder(parts, failure)) {
            return Outcome::Failed;
        }
        folders.push_back({parts, modes.permissions(info.mode, true, readOnly), info.modified});
        return Outcome::Written;
    }
    if (info.kind == Zip::EntryInfo::Kind::SymbolicLink) {
        std::string target;
        const ErrorCode read = readLinkTarget(archive, it, target);
        if (read != ErrorCode::NoError) {
            failure = Failure{describe(read, archive)};
            return Outcome::Failed;
        }
        return extractor.makeLink(parts, target, info.modified, failure);
    }
    // Streamed, so an entry of any size needs no more memory than a piece.
    const auto fill = [&](const Extractor::PieceWriter& put, std::string& reason) {
        const ErrorCode read = archive.readChunks(it, put);
        if (read != ErrorCode::NoError) {
            reason = describe(read, archive);
        }
        return read == ErrorCode::NoError;
    };
    return extractor.writeFile(parts, modes.permissions(info.mode, false, readOnly), info.modified, fill, failure);
}

// What became of one entry: its outcome, its reports, the folder to finish
// when it is one, and whether it was skipped, or failed, because the target
// failed as a whole.
struct Extracted {
    Outcome outcome = Outcome::Failed;
    std::string reports;
    std::vector<FolderToFinish> folders;
    bool skipped = false;
    bool endsExtraction = false;
};

// Writes one entry below the extractor's folder; a failure is reported.
void extractEntry(Archive& archive, const ArchiveIterator& it, const std::string& name, const std::string& what,
                  const Extractor& extractor, const ModePolicy& modes, Extracted& result) {
    std::vector<std::string> parts;
    std::string reason;
    if (!safeNameParts(name, parts, reason)) {
        report(what, "not extracted: " + reason);
        return;
    }
    Zip::EntryInfo info;
    const ErrorCode error = archive.stat(it, info);
    if (error != ErrorCode::NoError) {
        report(what, archive, error);
        return;
    }
    Failure failure;
    result.outcome = writeEntry(archive, it, parts, info, extractor, modes, result.folders, failure);
    if (result.outcome == Outcome::Failed) {
        report(what, failure.reason);
        result.endsExtraction = failure.endsExtraction();
    }
}

Extractor::Existing existingRule(const ExtractOptions& options) {
    if (options.overwrite) {
        return Extractor::Existing::Replace;
    }
    return options.keep ? Extractor::Existing::Keep : Extractor::Existing::Refuse;
}

// Past about four writers the file system's own locks (one folder's, its
// journal's) take what more threads would gain.
constexpr unsigned writersByDefault = 4;

// The order the entries must keep for the outcome to be the one of archive
// order whatever the threads. All of them one after the other when one is a
// symbolic link (it may lead where another entry goes) or when a file entry's
// path is a folder of another entry's; else an entry only after the last
// earlier one with the same path, letter case and separators aside (on a file
// system that ignores case they are one file), given in after.
struct EntryOrder {
    bool oneAfterAnother = false;
    std::vector<std::size_t> after;
};

EntryOrder orderToKeep(const Archive& archive, const std::vector<ArchiveIterator>& entries,
                       const std::vector<std::string>& names) {
    EntryOrder order;
    std::map<std::string, std::size_t> lastWithPath;
    std::vector<std::string> files;
    order.after.assign(entries.size(), noItem);
    for (std::size_t i = 0; i < entries.size(); ++i) {
        std::string path = names[i];
        for (char& c : path) {
            c = c == '\\' ? '/' : static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        }
        while (!path.empty() && path.back() == '/') {
            path.pop_back();
        }
        Zip::EntryInfo info;
        if (archive.stat(entries[i], info) != ErrorCode::NoError ||
            info.kind == Zip::EntryInfo::Kind::SymbolicLink) {
            order.oneAfterAnother = true;
            return order;
        }
        const auto [last, first] = lastWithPath.emplace(path, i);
        if (!first) {
            order.after[i] = last->second;
            last->second = i;
        }
        if (info.kind != Zip::EntryInfo::Kind::Folder) {
            files.push_back(path + "/");
        }
    }
    for (const std::string& folder : files) {
        const auto inside = lastWithPath.lower_bound(folder);
        if (inside != lastWithPath.end() && inside->first.compare(0, folder.size(), folder) == 0) {
            order.oneAfterAnother = true;
            break;
        }
    }
    return order;
}

// Sets the folders' bits and times, the innermost first, so that no later
// step changes a time already set or meets a folder it may not enter; stops
// where the target fails as a whole.
bool finishFolders(std::vector<FolderToFinish>& folders, const Extractor& extractor, const std::string& archive) {
    std::stable_sort(folders.begin(), folders.end(), [](const FolderToFinish& a, const FolderToFinish& b) {
        return a.parts.size() > b.parts.size();
    });
    bool ok = true;
    for (const FolderToFinish& folder : folders) {
        Failure failure;
        if (!extractor.finishFolder(folder.parts, folder.permissions, folder.modified, failure)) {
            std::string name;
            for (const std::string& part : folder.parts) {
                name += part + "/";
            }
            report(archive + ": " + name, failure.reason);
            ok = false;
            if (failure.endsExtraction()) {
                break;
            }
        }
    }
    return ok;
}

// The entries chosen, by index and name, so that the worker threads never
// copy the main handle's iterators.
struct Chosen {
    std::vector<int> indexes;
    std::vector<std::string> names;
};

Chosen chosenEntries(const Archive& archive, const std::string& path, const std::vector<ArchiveIterator>& selected) {
    Chosen chosen;
    for (ArchiveIterator it : selected) {
        chosen.indexes.push_back(it);
        chosen.names.push_back(entryName(archive, path, it));
    }
    return chosen;
}

// What the entries came to, gathered in archive order. Once an entry failed
// because the target failed as a whole, the entries after it are skipped, and
// told of in one line.
struct Tally {
    int status = exitSuccess;
    std::size_t kept = 0;
    std::vector<FolderToFinish> folders;
    bool stopped = false;
    std::size_t notExtracted = 0;
};

// The work of one thread: it reads through an archive handle of its own, and
// what it reports is kept for printing in archive order. Once the target
// failed as a whole (stopping), no thread writes more.
ItemWork extractingWorker(const ExtractOptions& options, const Chosen& chosen, const Extractor& extractor,
                          const ModePolicy& modes, std::vector<Extracted>& results, std::atomic<bool>& stopping) {
    auto own = std::make_shared<Archive>();
    const ErrorCode opened = openAgain(*own, options.archive);
    return [&, own, opened](std::size_t item) {
        Extracted& result = results[item];
        if (stopping) {
            result.skipped = true;
            return;
        }
        const CapturedReports capture(result.reports);
        const std::string what = options.archive + ": " + chosen.names[item];
        if (opened != ErrorCode::NoError) {
            report(what, *own, opened);
            return;
        }
        extractEntry(*own, ArchiveIterator(chosen.indexes[item], *own, false), chosen.names[item], what, extractor,
                     modes, result);
        if (result.endsExtraction) {
            stopping = true;
        }
    };
}

// Prints what became of the entry name and counts it.
void finishEntry(const ExtractOptions& options, const std::string& name, const Extracted& result, Tally& tally) {
    if (result.skipped || (tally.stopped && result.endsExtraction)) {
        // The target's failure is told once, by the first entry to meet it.
        ++tally.notExtracted;
        tally.status = exitFailure;
        return;
    }
    tally.stopped = tally.stopped || result.endsExtraction;
    std::fputs(result.reports.c_str(), stderr);
    tally.folders.insert(tally.folders.end(), result.folders.begin(), result.folders.end());
    if (result.outcome == Outcome::Failed) {
        tally.status = exitFailure;
    } else if (result.outcome == Outcome::Kept) {
        ++tally.kept;
    }
    if (options.verbosity == Verbosity::Verbose && result.outcome != Outcome::Failed) {
        std::printf("%s: %s\n", result.outcome == Outcome::Kept ? "kept" : "extracted", printable(name).c_str());
    }
}

// Says what the extraction came to, besides each entry's own report.
void reportTally(const ExtractOptions& options, const Tally& tally) {
    if (tally.notExtracted != 0) {
        report(options.archive, "extraction stopped: " + std::to_string(tally.notExtracted) + " more " +
                                    (tally.notExtracted == 1 ? "entry" : "entries") + " not extracted");
    }
    if (tally.kept != 0 && options.verbosity != Verbosity::Quiet) {
        std::printf("%s: %zu existing %s kept\n", printable(options.archive).c_str(), tally.kept,
                    tally.kept == 1 ? "file" : "files");
    }
}

int runExtract(const ExtractOptions& options) {
    readNamesFrom(options.namesFrom);
    Archive archive;
    Tally tally;
    if (!openToRead(archive, options.archive, options.recover, tally.status)) {
        return exitFailure;
    }
    std::vector<ArchiveIterator> selected;
    if (!selectEntries(archive, options.archive, options.entries, selected)) {
        tally.status = exitFailure;
    }
    const ModePolicy modes{ModePolicy::processUmask(), options.keepSpecialBits};
    const Extractor extractor(std::filesystem::u8path(options.folder), existingRule(options),
                              options.linksAnywhere ? Extractor::Links::Anywhere : Extractor::Links::Inside,
                              modes.umask);
    // A target that cannot be made fails once, not once an entry.
    if (Failure failure; !selected.empty() && !extractor.openRoot(failure)) {
        report(options.archive, failure.reason);
        return exitFailure;
    }
    const Chosen chosen = chosenEntries(archive, options.archive, selected);
    std::vector<Extracted> results(selected.size());
    std::atomic<bool> stopping{false};
    Progress progress("extracting", selected.size(), options.verbosity);
    const EntryOrder order = orderToKeep(archive, selected, chosen.names);
    runInOrder(
        selected.size(), order.oneAfterAnother ? 1 : threadsFor(options.threads, writersByDefault),
        [&] { return extractingWorker(options, chosen, extractor, modes, results, stopping); },
        [&](std::size_t item) {
            progress.step(chosen.names[item]);
            finishEntry(options, chosen.names[item], results[item], tally);
        },
        order.after);
    // Stopped, the folders keep the bits and times they were made with.
    if (!tally.stopped && !finishFolders(tally.folders, extractor, options.archive)) {
        tally.status = exitFailure;
    }
    reportTally(options, tally);
    return namesFailed() ? exitFailure : tally.status;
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
    parser->add_flag("--keep-setuid", options->keepSpecialBits,
                     "Keep the set-user-ID, set-group-ID and sticky bits of entries");
    parser->add_flag("--links-anywhere", options->linksAnywhere,
                     "Restore symbolic links whatever they point to (nothing is written through them)");
    addNamesFrom(*parser, options->namesFrom);
    addVerbosity(*parser, options->verbosity);
    addThreads(*parser, options->threads, "Threads that extract (default: one per core, at most 4)");
    addRecover(*parser, options->recover);
    return {parser, [options] { return runExtract(*options); }};
}

} // namespace zipkit
