/*
 * Opens archives from a file, standard input or recovered bytes, finds entries by name or pattern,
 * and writes changed archives back. Opening runs in layers: the bytes and the password, then the
 * failure report, then the rule for a prefix, which reading notes and changing refuses. A change
 * to a file takes its lock before the open. The character set and the record of names that did not
 * convert are shared by the whole program, so the set has to be chosen before names are looked up.
 */
#include "Entries.h"

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <iterator>
#include <set>
#include <utility>
#include <vector>

#include "zip/EntryStream.h"

#include "Interrupt.h"
#include "Password.h"
#include "Pattern.h"
#include "Recover.h"
#include "Report.h"

namespace zipkit {

using Zip::Archive;
using Zip::ArchiveIterator;
using Zip::ErrorCode;

// The static is filled on the first call and kept for the program's life, since standard input can
// be consumed only once; later calls get a reference to the same bytes.
const std::string& standardInputBytes() {
    static const std::string bytes = [] {
        useBinaryStandardInput();
        return std::string(std::istreambuf_iterator<char>(std::cin), std::istreambuf_iterator<char>());
    }();
    return bytes;
}

namespace {

// Whether the archive at path starts with a local header: recovery may read
// it.
bool mayBeRecovered(const std::string& path) {
    // The four zero bytes stay where a file is missing or shorter, so a two-byte file holding PK
    // compares as PK and two zeros and is not taken for a local header.
    std::string start = path == "-" ? standardInputBytes().substr(0, 4) : std::string(4, '\0');
    if (path != "-") {
        std::ifstream file(std::filesystem::u8path(path), std::ios::binary);
        file.read(&start[0], 4);
    }
    return start == std::string("PK\3\4", 4);
}

bool holdsEncryptedEntries(const Archive& archive) {
    for (ArchiveIterator it = archive.begin(); it != archive.end(); ++it) {
        Zip::EntryInfo info;
        if (archive.stat(it, info) == ErrorCode::NoError && info.encrypted) {
            return true;
        }
    }
    return false;
}

// Whether password opens the first encrypted entry this build reads, as far
// as libzip's check at the open tells (a byte of the header for traditional
// encryption, two for AES); true when no entry tells.
bool passwordOpens(const Archive& archive, const std::string& password) {
    for (ArchiveIterator it = archive.begin(); it != archive.end(); ++it) {
        Zip::EntryInfo info;
        if (archive.stat(it, info) != ErrorCode::NoError || !info.encrypted) {
            continue;
        }
        Zip::EntryStream entry;
        const ErrorCode opened = entry.open(archive, it, password);
        // Only these two outcomes say something about the password. An entry that fails to open
        // for another reason is passed over and the next encrypted one is tried.
        if (opened == ErrorCode::NoError || isWrongPassword(opened, archive)) {
            return opened == ErrorCode::NoError;
        }
    }
    return true;
}

// Recovered bytes take precedence over standard input, and that over the file; create matters only
// for the file. The password is sought after a successful open, and only when an encrypted entry
// is found, so passwordFor is not called for a plain archive.
ErrorCode openWithPassword(Archive& archive, const std::string& path, bool create) {
    const std::string* held = recoveredArchive(path);
    if (held == nullptr && path == "-") {
        held = &standardInputBytes();
    }
    const ErrorCode error = held != nullptr ? archive.openFromMemory(*held) : archive.open(path, create);
    if (error == ErrorCode::NoError && holdsEncryptedEntries(archive)) {
        const auto opens = [&archive](const std::string& typed) { return passwordOpens(archive, typed); };
        if (const std::string* password = passwordFor(false, opens)) {
            archive.setDefaultPassword(*password);
        }
    }
    return error;
}

} // namespace

ErrorCode openAgain(Archive& archive, const std::string& path) {
    return openWithPassword(archive, path, false);
}

namespace {

// Opens the archive as openArchive does, without the note on a prefix.
bool openReporting(Archive& archive, const std::string& path, bool create, const std::string& advice) {
    const ErrorCode error = openWithPassword(archive, path, create);
    if (error != ErrorCode::NoError) {
        const bool recoverable =
            (error == ErrorCode::NotZipArchive || error == ErrorCode::Inconsistent) && mayBeRecovered(path);
        // A journal that may hold the archive is the answer rather than recovery.
        const std::string& journal = archive.openNote();
        const std::string tail = !journal.empty() ? "; " + journal : recoverable ? "; " + advice : std::string();
        // Given an error_code, is_directory answers false instead of throwing when the path cannot
        // be examined, and the archive's own reason is reported.
        std::error_code unknown;
        if (path != "-" && std::filesystem::is_directory(std::filesystem::u8path(path), unknown)) {
            // libzip's own words would be "Operation not supported".
            report(path, "is a folder, not a zip archive");
        } else {
            report(path, describe(error, archive.getErrorReason()) + tail);
        }
        return false;
    }
    // A journal beside the file: what the reader is shown, and why.
    if (!archive.openNote().empty()) {
        report(path, archive.openNote());
    }
    return true;
}

} // namespace

bool openArchive(Archive& archive, const std::string& path, bool create) {
    return openArchive(archive, path, create, "'zipkit repair' rebuilds it");
}

bool openArchive(Archive& archive, const std::string& path, bool create, const std::string& advice,
                 Verbosity verbosity) {
    if (!openReporting(archive, path, create, advice)) {
        return false;
    }
    if (const std::uint64_t prefix = archive.unadjustedPrefixSize(); prefix != 0) {
        note(verbosity, path, std::to_string(prefix) + " bytes before the archive; read with offsets shifted");
    }
    return true;
}

bool refuseTerminalOutput() {
    if (standardOutputIsTerminal()) {
        report("standard output", "refusing to write an archive to a terminal");
        return true;
    }
    return false;
}

namespace {

// Opens the archive for a change, which one read past an unadjusted prefix
// refuses (the library opens it read-only).
bool openToChange(Archive& archive, const std::string& path, bool create) {
    if (!openReporting(archive, path, create, "'zipkit repair' rebuilds it")) {
        return false;
    }
    if (const std::uint64_t prefix = archive.unadjustedPrefixSize(); prefix != 0) {
        report(path, std::to_string(prefix) +
                         " bytes before the archive that its offsets do not count; zipkit reads such an archive "
                         "but does not change it (zip -A adjusts the offsets)");
        return false;
    }
    return true;
}

} // namespace

bool openArchiveToChange(ArchiveLock& lock, Archive& archive, const std::string& path, bool create,
                         Verbosity verbosity) {
    if (path == "-") {
        // A filter: nothing on disk to lock.
        return !refuseTerminalOutput() && openToChange(archive, path, create);
    }
    std::string reason;
    const auto waiting = [&] {
        note(verbosity, path, "waiting for another zipkit writing it");
        std::fflush(stderr);
    };
    // Locking comes before opening, so that after a wait the archive read is the one the previous
    // holder left; opened earlier, it could show the state from before that write.
    if (!lock.acquire(path, reason, waiting)) {
        report(path, reason);
        return false;
    }
    return openToChange(archive, path, create);
}

int closeArchive(Archive& archive, const std::string& path, ArchiveLock& lock, Verbosity verbosity) {
    if (path == "-") {
        return closeToStandardOutput(archive);
    }
    lock.beforeWrite();
    const int status = closeArchive(archive, path);
    if (status == exitSuccess && verbosity == Verbosity::Verbose && !archive.lastWriteDescription().empty()) {
        report(path, archive.lastWriteDescription());
    }
    return status;
}

int closeArchive(Archive& archive, const std::string& path) {
    // What the command said on standard output counts before the archive is
    // replaced: an output that failed leaves it as it was.
    if (standardOutputFailed()) {
        archive.unchangeAll();
        return exitFailure;
    }
    WriteInterruption interruption(archive);
    const ErrorCode error = archive.close();
    // A signal counts as a cancellation only when the close failed as well. One that arrives while
    // the close still succeeds leaves this false and gets the message about the written archive.
    const bool cancelled = error != ErrorCode::NoError && WriteInterruption::signalled();
    if (error != ErrorCode::NoError) {
        if (!cancelled) {
            report(path, archive, error);
        }
        // Otherwise the archive's last holder would try the write again on
        // its way out, after the failure was reported.
        archive.unchangeAll();
    }
    // Comes after the changes are dropped, because this call ends the tool when a signal arrived
    // and the code below would not run.
    interruption.endIfInterrupted(path, cancelled                     ? "interrupted; the archive is left as it was"
                                        : error == ErrorCode::NoError ? "interrupted after the archive was written"
                                                                      : "interrupted");
    return error == ErrorCode::NoError ? exitSuccess : exitFailure;
}

// Closing an archive opened from memory leaves its new bytes there. They are sent only after that
// close succeeded, so a failed one puts no archive bytes on standard output.
int closeToStandardOutput(Archive& archive) {
    if (closeArchive(archive, "standard output") != exitSuccess) {
        return exitFailure;
    }
    useBinaryStandardOutput();
    const auto toStandardOutput = [](const char* bytes, std::size_t size) {
        return std::fwrite(bytes, 1, size, stdout) == size;
    };
    ErrorCode error = archive.writeArchiveBytes(toStandardOutput);
    if (error == ErrorCode::NoError && archive.getArchiveBytes().empty()) {
        // Every entry was removed; an archive of none is its end record alone.
        static const char emptyArchive[22] = {'P', 'K', 5, 6};
        // The size is 22: the four signature bytes given and 18 more that the language sets to
        // zero, so the record's counts, sizes, offset and comment length all read as zero.
        error = toStandardOutput(emptyArchive, sizeof emptyArchive) ? ErrorCode::NoError : ErrorCode::WriteError;
    }
    // A failed write to standard output is reported once it is flushed.
    return error == ErrorCode::NoError || error == ErrorCode::WriteError ? exitSuccess : exitFailure;
}

std::vector<ArchiveIterator> liveEntries(const Archive& archive) {
    std::vector<ArchiveIterator> entries;
    for (ArchiveIterator it = archive.begin(); it.isValid(); ++it) {
        entries.push_back(it);
    }
    return entries;
}

namespace {

std::string namesCharset;
// Indices of the entries whose names failed to convert. Entries are only added, so one failure
// keeps namesFailed true; nothing guards the set, which is why names are read on the main thread.
std::set<int> namesReported;

} // namespace

void readNamesFrom(const std::string& charset) {
    namesCharset = charset;
}

std::string entryName(const Archive& archive, const std::string& path, const ArchiveIterator& it) {
    if (namesCharset.empty()) {
        return Archive(archive).getName(it);
    }
    std::string name;
    const ErrorCode error = archive.getNameFrom(it, namesCharset, name);
    // The second member of insert's result is true only for an index not yet held, so asking for
    // the same name again returns it without another report.
    if (error != ErrorCode::NoError && namesReported.insert(static_cast<int>(ArchiveIterator(it))).second) {
        report(path + ": " + name, archive.getErrorReason() + "; kept as stored");
    }
    return name;
}

bool namesFailed() {
    return !namesReported.empty();
}

// With a character set, names are compared after conversion, in index order. Of duplicates the
// first wins, and names before it that fail to convert are reported on the way.
ArchiveIterator findEntry(const Archive& archive, const std::string& path, const std::string& name) {
    if (namesCharset.empty()) {
        return archive.find(name);
    }
    for (const ArchiveIterator& it : liveEntries(archive)) {
        if (entryName(archive, path, it) == name) {
            return it;
        }
    }
    return archive.end();
}

// Without patterns selected is replaced; otherwise matches are appended to what it holds, so
// callers pass an empty vector. Looping over entries outside and patterns inside keeps index order
// and selects an entry once, however many patterns match it.
bool selectEntries(const Archive& archive, const std::string& path, const std::vector<std::string>& patterns,
                   std::vector<ArchiveIterator>& selected) {
    std::vector<ArchiveIterator> entries = liveEntries(archive);
    if (patterns.empty()) {
        selected = std::move(entries);
        return true;
    }
    std::vector<bool> used(patterns.size(), false);
    for (const ArchiveIterator& it : entries) {
        const std::string name = entryName(archive, path, it);
        bool chosen = false;
        for (std::size_t i = 0; i < patterns.size(); ++i) {
            // There is no early exit after a match: with the patterns *.txt and a.txt, the entry
            // a.txt must mark both as used, or the second would be reported as selecting nothing.
            if (selects(patterns[i], name)) {
                used[i] = true;
                chosen = true;
            }
        }
        if (chosen) {
            selected.push_back(it);
        }
    }
    bool found = true;
    for (std::size_t i = 0; i < patterns.size(); ++i) {
        if (!used[i]) {
            report(path + ": " + patterns[i], ErrorCode(ErrorCode::NoSuchFile));
            found = false;
        }
    }
    return found;
}

} // namespace zipkit
