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
#include "Interrupt.h"
#include "Names.h"
#include "Pattern.h"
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
    std::vector<std::string> excluded;
    std::string folder = ".";
    bool junkPaths = false;
    bool overwrite = false;
    bool keep = false;
    bool update = false;
    bool freshen = false;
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
        const Outcome made = extractor.makeFolder(parts, failure);
        if (made == Outcome::Written) {
            folders.push_back({parts, modes.permissions(info.mode, true, readOnly), info.modified});
        }
        return made;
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
    // Streamed, so an entry of any size needs no more memory than a piece;
    // a signal stops it between pieces.
    const auto fill = [&](const Extractor::PieceWriter& put, std::string& reason) {
        const ErrorCode read = archive.readChunks(
            it, [&put](const char* bytes, std::size_t size) { return !Interruption::signalled() && put(bytes, size); });
        if (read != ErrorCode::NoError) {
            reason = describe(read, archive);
        }
        return read == ErrorCode::NoError;
    };
    return extractor.writeFile(parts, modes.permissions(info.mode, false, readOnly), info.modified, fill, failure);
}

// What became of one entry: its outcome, its reports, the folder to finish
// when it is one, and whether it was skipped, or failed, because the target
// failed as a whole, or was skipped or cut short by a signal.
struct Extracted {
    Outcome outcome = Outcome::Failed;
    std::string reports;
    std::vector<FolderToFinish> folders;
    bool skipped = false;
    bool endsExtraction = false;
    bool interrupted = false;
};

// The last part of an entry's name, where --junk-paths puts it.
std::string lastPart(const std::string& name) {
    std::string part = name;
    while (!part.empty() && (part.back() == '/' || part.back() == '\\')) {
        part.pop_back();
    }
    const std::size_t separator = part.find_last_of("/\\");
    return separator == std::string::npos ? part : part.substr(separator + 1);
}

// Writes one entry below the extractor's folder; a failure is reported, and
// a file that exists already only when verbose (the tally counts them).
void extractEntry(Archive& archive, const ArchiveIterator& it, const std::string& name, const std::string& what,
                  const ExtractOptions& options, const Extractor& extractor, const ModePolicy& modes,
                  Extracted& result) {
    std::vector<std::string> parts;
    std::string reason;
    // With --junk-paths the whole name is judged all the same: a name that
    // would be refused stays refused.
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
    if (options.junkPaths) {
        if (info.kind == Zip::EntryInfo::Kind::Folder) {
            result.outcome = Outcome::LeftOut;
            return;
        }
        parts = {parts.back()};
    }
    Failure failure;
    result.outcome = writeEntry(archive, it, parts, info, extractor, modes, result.folders, failure);
    if (result.outcome == Outcome::Failed && Interruption::signalled()) {
        result.interrupted = true;
    } else if (result.outcome == Outcome::Failed) {
        report(what, failure.reason);
        result.endsExtraction = failure.endsExtraction();
    } else if (result.outcome == Outcome::Existing && options.verbosity == Verbosity::Verbose) {
        report(what, failure.reason);
    }
}

Extractor::Existing existingRule(const ExtractOptions& options) {
    if (options.overwrite) {
        return Extractor::Existing::Replace;
    }
    if (options.update || options.freshen) {
        return Extractor::Existing::ReplaceOlder;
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
        if (archive.stat(entries[i], info) != ErrorCode::NoError || info.kind == Zip::EntryInfo::Kind::SymbolicLink) {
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
    std::stable_sort(folders.begin(), folders.end(),
                     [](const FolderToFinish& a, const FolderToFinish& b) { return a.parts.size() > b.parts.size(); });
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
// told of in one line; so are the files that exist already.
struct Tally {
    int status = exitSuccess;
    std::size_t written = 0;
    std::size_t kept = 0;
    std::size_t existing = 0;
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
        if (Interruption::signalled()) {
            result.interrupted = true;
            return;
        }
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
        extractEntry(*own, ArchiveIterator(chosen.indexes[item], *own, false), chosen.names[item], what, options,
                     extractor, modes, result);
        if (result.endsExtraction) {
            stopping = true;
        }
    };
}

// Prints what became of the entry name and counts it.
void finishEntry(const ExtractOptions& options, const std::string& name, const Extracted& result, Tally& tally) {
    if (result.interrupted) {
        // Told of once, when the extraction ends.
        return;
    }
    if (result.skipped || (tally.stopped && result.endsExtraction)) {
        // The target's failure is told once, by the first entry to meet it.
        ++tally.notExtracted;
        tally.status = exitFailure;
        return;
    }
    tally.stopped = tally.stopped || result.endsExtraction;
    std::fputs(result.reports.c_str(), stderr);
    tally.folders.insert(tally.folders.end(), result.folders.begin(), result.folders.end());
    switch (result.outcome) {
    case Outcome::Written:
        ++tally.written;
        break;
    case Outcome::Kept:
        ++tally.kept;
        break;
    case Outcome::Existing:
        ++tally.existing;
        tally.status = exitFailure;
        break;
    case Outcome::LeftOut:
        break;
    case Outcome::Failed:
        tally.status = exitFailure;
        return;
    }
    if (options.verbosity == Verbosity::Verbose && result.outcome != Outcome::Existing) {
        const char* said = result.outcome == Outcome::Kept      ? "kept"
                           : result.outcome == Outcome::LeftOut ? "left out"
                                                                : "extracted";
        std::printf("%s: %s\n", said, printable(name).c_str());
    }
}

// Says what the extraction came to, besides each entry's own report.
void reportTally(const ExtractOptions& options, const Tally& tally) {
    if (tally.notExtracted != 0) {
        report(options.archive, "extraction stopped: " + std::to_string(tally.notExtracted) + " more " +
                                    (tally.notExtracted == 1 ? "entry" : "entries") + " not extracted");
    }
    if (tally.existing != 0) {
        report(options.archive, tally.existing == 1
                                    ? "1 entry not extracted: its file exists already (--overwrite replaces it)"
                                    : std::to_string(tally.existing) +
                                          " entries not extracted: their files exist already (--overwrite replaces "
                                          "them)");
    }
    if (tally.kept != 0 && options.verbosity != Verbosity::Quiet) {
        std::printf("%s: %zu %s %s kept\n", printable(options.archive).c_str(), tally.kept,
                    options.keep ? "existing" : "up-to-date", tally.kept == 1 ? "file" : "files");
    }
}

// Leaves out of selected the entries that an --exclude pattern selects; a
// pattern that selects none is a note, as unzip -x cautions.
void leaveOutExcluded(const Archive& archive, const ExtractOptions& options, std::vector<ArchiveIterator>& selected) {
    if (options.excluded.empty()) {
        return;
    }
    std::vector<bool> used(options.excluded.size(), false);
    std::vector<ArchiveIterator> kept;
    for (const ArchiveIterator& it : selected) {
        const std::string name = entryName(archive, options.archive, it);
        bool excluded = false;
        for (std::size_t i = 0; i < options.excluded.size(); ++i) {
            if (selects(options.excluded[i], name)) {
                used[i] = true;
                excluded = true;
            }
        }
        if (!excluded) {
            kept.push_back(it);
        }
    }
    for (std::size_t i = 0; i < options.excluded.size(); ++i) {
        if (!used[i]) {
            note(options.verbosity, options.archive + ": " + options.excluded[i], "-x leaves out no entry");
        }
    }
    selected = std::move(kept);
}

// The names the entries are written under, for the order they must keep:
// with --junk-paths the last part of each.
std::vector<std::string> namesWritten(const ExtractOptions& options, const Chosen& chosen) {
    if (!options.junkPaths) {
        return chosen.names;
    }
    std::vector<std::string> names;
    for (const std::string& name : chosen.names) {
        names.push_back(lastPart(name));
    }
    return names;
}

// Extracts the chosen entries on threads, gathering what they came to in
// tally; stops early on a signal.
void extractAll(const Archive& archive, const ExtractOptions& options, const std::vector<ArchiveIterator>& selected,
                const Chosen& chosen, const Extractor& extractor, const ModePolicy& modes, Tally& tally) {
    std::vector<Extracted> results(selected.size());
    std::atomic<bool> stopping{false};
    Progress progress("extracting", selected.size(), options.verbosity);
    const EntryOrder order = orderToKeep(archive, selected, namesWritten(options, chosen));
    runInOrder(
        selected.size(), order.oneAfterAnother ? 1 : threadsFor(options.threads, writersByDefault),
        [&] { return extractingWorker(options, chosen, extractor, modes, results, stopping); },
        [&](std::size_t item) {
            progress.step(chosen.names[item]);
            finishEntry(options, chosen.names[item], results[item], tally);
        },
        order.after);
}

int runExtract(const ExtractOptions& options) {
    readNamesFrom(options.namesFrom);
    Archive archive;
    Tally tally;
    if (!openToRead(archive, options.archive, options.recover, tally.status, options.verbosity)) {
        return exitFailure;
    }
    std::vector<ArchiveIterator> selected;
    if (!selectEntries(archive, options.archive, options.entries, selected)) {
        tally.status = exitFailure;
    }
    leaveOutExcluded(archive, options, selected);
    const ModePolicy modes{ModePolicy::processUmask(), options.keepSpecialBits};
    const Extractor extractor(std::filesystem::u8path(options.folder), existingRule(options),
                              options.freshen ? Extractor::Missing::LeaveOut : Extractor::Missing::Write,
                              options.linksAnywhere ? Extractor::Links::Anywhere : Extractor::Links::Inside,
                              modes.umask);
    std::error_code unknown;
    if (options.freshen && !std::filesystem::exists(std::filesystem::u8path(options.folder), unknown)) {
        // Nothing stands there to replace, and unzip -f makes no target either.
        return namesFailed() ? exitFailure : tally.status;
    }
    // A target that cannot be made fails once, not once an entry.
    if (Failure failure; !selected.empty() && !extractor.openRoot(failure)) {
        report(options.archive, failure.reason);
        return exitFailure;
    }
    const Chosen chosen = chosenEntries(archive, options.archive, selected);
    Interruption interruption;
    const auto endIfInterrupted = [&] {
        interruption.endIfInterrupted(options.archive, "interrupted; " + std::to_string(tally.written) + " of " +
                                                           std::to_string(selected.size()) + " entries extracted");
    };
    extractAll(archive, options, selected, chosen, extractor, modes, tally);
    endIfInterrupted();
    // Stopped, the folders keep the bits and times they were made with.
    if (!tally.stopped && !finishFolders(tally.folders, extractor, options.archive)) {
        tally.status = exitFailure;
    }
    endIfInterrupted();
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
    parser->add_option("-x,--exclude", options->excluded, "Leave out entries matching PATTERN (repeatable)")
        ->type_name("PATTERN")
        ->allow_extra_args(false);
    parser->add_flag("-j,--junk-paths", options->junkPaths,
                     "Write every file into the target folder itself, under the last part of its name; no folders");
    CLI::Option* overwrite = parser->add_flag("--overwrite", options->overwrite, "Replace files that already exist");
    CLI::Option* keep = parser->add_flag("--keep", options->keep, "Leave files that already exist as they are");
    CLI::Option* update = parser->add_flag(
        "-u,--update", options->update, "Extract new files, and replace those older than their entries; keep the rest");
    CLI::Option* freshen = parser->add_flag("--freshen", options->freshen,
                                            "Replace only files that exist and are older than their entries");
    overwrite->excludes(keep)->excludes(update)->excludes(freshen);
    keep->excludes(update)->excludes(freshen);
    update->excludes(freshen);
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
