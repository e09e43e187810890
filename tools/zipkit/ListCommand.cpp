/*
 * Prints the entries of one zip archive in one of five formats, from bare names to JSON, picked by
 * the command-line flags. registerList binds the flags to an options object, and the callback it
 * returns hands that object to runList. runList opens the archive, gathers the selected entries,
 * then drives one Listing through head, entry for each one that could be read, and foot. The sums
 * and the count sit in the Listing base and grow with each tally call, so they are complete only
 * when foot runs. An entry that cannot be read is reported and turns the exit status to failure,
 * but the listing goes on.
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
#include "Format.h"
#include "MethodNames.h"
#include "Names.h"
#include "Recover.h"
#include "Report.h"

namespace zipkit {

namespace {

using Zip::Archive;
using Zip::ArchiveIterator;
using Zip::EntryInfo;
using Zip::ErrorCode;

struct ListOptions {
    std::string archive;
    std::vector<std::string> entries;
    bool names = false;
    bool nulls = false;
    bool verbose = false;
    bool json = false;
    Verbosity verbosity = Verbosity::Normal;
    std::string namesFrom;
    bool recover = false;
};

const char* entryType(const EntryInfo& info) {
    switch (info.kind) {
    case EntryInfo::Kind::Folder:
        return "folder";
    case EntryInfo::Kind::SymbolicLink:
        return "link";
    // Whatever is neither a folder nor a link counts as a file, so the JSON "type" is one of just
    // three words.
    default:
        return "file";
    }
}

// One listing format: a line per entry between a head and a foot, which
// quiet leaves out where they are no part of the format's syntax.
class Listing {
public:
    virtual ~Listing() = default;
    // Empty by default, since bare names need no head; foot is pure, so each format has to decide
    // how it ends.
    virtual void head() {}
    virtual void entry(Archive& archive, const ArchiveIterator& it, const EntryInfo& info) = 0;
    virtual void foot(Archive& archive) = 0;
    // Set after construction and before head(), so a constructor cannot rely on it.
    bool quiet = false;

protected:
    unsigned long long size = 0;
    unsigned long long compressed = 0;
    unsigned count = 0;

    // Called by a format after it has printed its line. The two formats of bare names never call
    // it, so their count stays 0.
    void tally(const EntryInfo& info) {
        size += info.size;
        compressed += info.compressedSize;
        ++count;
    }
    const char* entriesWord() const { return count == 1 ? "entry" : "entries"; }
};

class NamesListing : public Listing {
    void entry(Archive&, const ArchiveIterator&, const EntryInfo& info) override {
        std::printf("%s\n", printable(info.name).c_str());
    }
    void foot(Archive&) override {}
};

// The names as they are stored, each ending in a NUL byte, for scripts
// (xargs -0); escaped all the same on a terminal, which is no script.
class NullEndedNamesListing : public Listing {
    // Windows would turn a newline in a name into two bytes.
    void head() override { useBinaryStandardOutput(); }
    void entry(Archive&, const ArchiveIterator&, const EntryInfo& info) override {
        const std::string name = terminal ? printable(info.name) : info.name;
        // The extra byte is the NUL that c_str() keeps behind the last character: "a.txt" is
        // written as 6 bytes. A length is passed because printf's %s would stop before that NUL.
        std::fwrite(name.c_str(), 1, name.size() + 1, stdout);
    }
    void foot(Archive&) override {}
    // Asked once, when the listing is made, so that all names of a run are written the same way.
    const bool terminal = standardOutputIsTerminal();
};

void printComment(Archive& archive) {
    const std::string comment = archive.getArchiveComment();
    if (!comment.empty()) {
        std::printf("Comment: %s\n", printableLines(comment).c_str());
    }
}

class ShortListing : public Listing {
    void head() override {
        if (!quiet) {
            // The widths here are repeated in entry() and foot(); changing one alone puts the
            // columns out of line.
            std::printf("%12s %12s  %-16s  %s\n", "Size", "Compressed", "Modified", "Name");
        }
    }
    void entry(Archive&, const ArchiveIterator&, const EntryInfo& info) override {
        std::printf("%12llu %12llu  %-16s  %s\n", static_cast<unsigned long long>(info.size),
                    static_cast<unsigned long long>(info.compressedSize), localTime(info.modified).c_str(),
                    printable(info.name).c_str());
        tally(info);
    }
    void foot(Archive& archive) override {
        if (!quiet) {
            // The empty string fills the 16 columns of Modified, so the count stands under Name.
            std::printf("%12llu %12llu  %-16s  %u %s\n", size, compressed, "", count, entriesWord());
            printComment(archive);
        }
    }
};

class LongListing : public Listing {
    void head() override {
        if (!quiet) {
            std::printf("%-9s %12s %12s %5s  %-8s  %-10s  %-16s  %s\n", "Method", "Size", "Compressed", "Ratio",
                        "CRC-32", "Mode", "Modified", "Name");
        }
    }
    void entry(Archive&, const ArchiveIterator&, const EntryInfo& info) override {
        // The number and its percent sign take 4 + 1 columns, the 5 that head() gives Ratio, and
        // the CRC is padded with zeros to the 8 of its column. The casts matter because printf
        // takes its arguments by the exact type the format names.
        std::printf("%-9s %12llu %12llu %4d%%  %08x  %-10s  %-16s  %s%s\n", methodName(info.compressionMethod).c_str(),
                    static_cast<unsigned long long>(info.size), static_cast<unsigned long long>(info.compressedSize),
                    savedPercent(info.size, info.compressedSize), static_cast<unsigned>(info.crc),
                    modeText(info.mode).c_str(),
                    localTime(info.modified).c_str(), printable(info.name).c_str(),
                    info.encrypted ? " (encrypted)" : "");
        tally(info);
    }
    void foot(Archive& archive) override {
        if (!quiet) {
            // The ratio comes from the two sums and is no average of the entries' ratios, so large
            // entries weigh more.
            std::printf("%-9s %12llu %12llu %4d%%  %-8s  %-10s  %-16s  %u %s\n", "", size, compressed,
                        savedPercent(size, compressed), "", "", "", count, entriesWord());
            printComment(archive);
        }
    }
};

// One JSON document: an array with an object per entry, one a line.
class JsonListing : public Listing {
    void head() override { std::printf("["); }
    void entry(Archive& archive, const ArchiveIterator& it, const EntryInfo& info) override {
        // A mode of 0 is written as null. Others are written in decimal, since JSON has no octal
        // numbers: 0644 becomes 420.
        const std::string mode = info.mode == 0 ? "null" : std::to_string(info.mode);
        // The comma is written before an entry, not after it, because only the next entry shows
        // that one is needed. count is still the number of entries already written, so tally has
        // to follow the printf. Two entries give "[", a line break, the first object, a comma, a
        // line break and the second object. An entry whose stat failed never gets here and leaves
        // no stray comma.
        std::printf("%s\n  {\"name\": %s, \"size\": %llu, \"compressed_size\": %llu, \"crc32\": %lu, "
                    "\"modified\": \"%s\", \"method\": %s, \"mode\": %s, \"type\": \"%s\", \"encrypted\": %s, "
                    "\"comment\": %s}",
                    count == 0 ? "" : ",", jsonString(info.name).c_str(), static_cast<unsigned long long>(info.size),
                    static_cast<unsigned long long>(info.compressedSize), static_cast<unsigned long>(info.crc),
                    isoTime(info.modified).c_str(), jsonString(methodName(info.compressionMethod)).c_str(),
                    mode.c_str(), entryType(info), info.encrypted ? "true" : "false",
                    jsonString(archive.getComment(it)).c_str());
        tally(info);
    }
    // With no entries the brackets close on one line, as "[]"; otherwise the closing one gets its
    // own line.
    void foot(Archive&) override { std::printf(count == 0 ? "]\n" : "\n]\n"); }
};

// The order counts only for --null with --names, which may be given together: --null wins. The
// parser refuses the other mixtures.
std::unique_ptr<Listing> listingFor(const ListOptions& options) {
    if (options.nulls) {
        return std::make_unique<NullEndedNamesListing>();
    }
    if (options.names) {
        return std::make_unique<NamesListing>();
    }
    if (options.json) {
        return std::make_unique<JsonListing>();
    }
    if (options.verbose) {
        return std::make_unique<LongListing>();
    }
    return std::make_unique<ShortListing>();
}

int runList(const ListOptions& options) {
    readNamesFrom(options.namesFrom);
    Archive archive;
    // Past the opening, status is only ever set to exitFailure, so entries that list well cannot
    // hide an earlier failure.
    int status = exitSuccess;
    if (!openToRead(archive, options.archive, options.recover, status, options.verbosity)) {
        return exitFailure;
    }
    std::vector<ArchiveIterator> selected;
    // A false result does not end the run: whatever was put into selected is still listed.
    if (!selectEntries(archive, options.archive, options.entries, selected)) {
        status = exitFailure;
    }
    const std::unique_ptr<Listing> listing = listingFor(options);
    listing->quiet = options.verbosity == Verbosity::Quiet;
    listing->head();
    for (const ArchiveIterator& it : selected) {
        // Made anew for each entry, so no field carries over from the one before.
        EntryInfo info;
        const ErrorCode error = archive.stat(it, info);
        if (error != ErrorCode::NoError) {
            report(options.archive + ": " + entryName(archive, options.archive, it), archive, error);
            status = exitFailure;
            continue;
        }
        // Replaces the name stat gave, so the listing shows an entry under the same name as the
        // error report above would.
        info.name = entryName(archive, options.archive, it);
        listing->entry(archive, it, info);
    }
    listing->foot(archive);
    // Checked after the foot is out, so a failure with names changes the exit status but cuts
    // nothing from the listing.
    return namesFailed() ? exitFailure : status;
}

} // namespace

Subcommand registerList(CLI::App& app) {
    // The parser keeps references to these fields, so they must outlive this function. The
    // callback's copy of the shared pointer sees to that.
    auto options = std::make_shared<ListOptions>();
    CLI::App* parser = app.add_subcommand("list", "List the entries with sizes and times, then the archive comment");
    parser->add_option("archive", options->archive, "The zip archive")->required();
    parser->add_option("entries", options->entries, "Entry names or patterns (default: all)");
    CLI::Option* names = parser->add_flag("--names", options->names, "Only the names, one per line");
    CLI::Option* nulls = parser->add_flag(
        "-0,--null", options->nulls, "Only the names as stored, each ending in a NUL byte, for xargs -0");
    CLI::Option* verbose = parser->add_flag(
        "-v,--verbose", options->verbose, "Also method, compression ratio, CRC-32 and mode, like unzip -v");
    CLI::Option* json = parser->add_flag("--json", options->json, "One JSON array with an object per entry");
    addQuiet(*parser, options->verbosity,
             "Only the entries' lines: no head, no totals and no comment, and no notes (as unzip -qql)");
    addNamesFrom(*parser, options->namesFrom);
    // CLI11 records an exclusion on both options, so naming each pair once is enough. --names and
    // --null are left free to appear together.
    names->excludes(verbose)->excludes(json);
    nulls->excludes(verbose)->excludes(json);
    verbose->excludes(json);
    addRecover(*parser, options->recover);
    return {parser, [options] { return runList(*options); }};
}

} // namespace zipkit
