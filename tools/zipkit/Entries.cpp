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

namespace {

std::uint64_t little(const unsigned char* bytes, int size) {
    std::uint64_t value = 0;
    for (int i = size - 1; i >= 0; --i) {
        value = (value << 8) | bytes[i];
    }
    return value;
}

// What libzip does not say when it finds no archive: how many bytes of other
// data come before one whose central directory lies where its end record
// says, only shifted (a self-extracting or prefixed archive). 0 when there
// is no such archive.
std::uint64_t bytesBeforeTheArchive(const std::string& path) {
    std::ifstream file(std::filesystem::u8path(path), std::ios::binary);
    // The end record (22 bytes) and a comment of up to 65535 bytes.
    const std::streamoff tail = 22 + 65535;
    file.seekg(0, std::ios::end);
    const std::streamoff size = file.tellg();
    if (!file || size < 22) {
        return 0;
    }
    const std::streamoff start = size > tail ? size - tail : 0;
    std::vector<unsigned char> bytes(static_cast<std::size_t>(size - start));
    file.seekg(start);
    file.read(reinterpret_cast<char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    if (!file) {
        return 0;
    }
    for (std::size_t at = bytes.size() - 22 + 1; at-- > 0;) {
        const unsigned char* end = &bytes[at];
        if (little(end, 4) != 0x06054b50) {
            continue;
        }
        const std::uint64_t directorySize = little(end + 12, 4);
        const std::uint64_t directoryOffset = little(end + 16, 4);
        const std::uint64_t endOffset = static_cast<std::uint64_t>(start) + at;
        if (directorySize > endOffset || endOffset - directorySize <= directoryOffset) {
            return 0;
        }
        const std::uint64_t found = endOffset - directorySize;
        unsigned char signature[4] = {};
        file.seekg(static_cast<std::streamoff>(found));
        file.read(reinterpret_cast<char*>(signature), 4);
        return file && little(signature, 4) == 0x02014b50 ? found - directoryOffset : 0;
    }
    return 0;
}

} // namespace

const std::string& standardInputBytes() {
    static const std::string bytes = [] {
        useBinaryStandardInput();
        return std::string(std::istreambuf_iterator<char>(std::cin), std::istreambuf_iterator<char>());
    }();
    return bytes;
}

namespace {

// Whether the archive at path starts with a local header, or other data
// precedes one whose central directory is only shifted: recovery may read it.
bool mayBeRecovered(const std::string& path, std::uint64_t prefix) {
    if (prefix != 0) {
        return true;
    }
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
        if (opened == ErrorCode::NoError || isWrongPassword(opened, archive)) {
            return opened == ErrorCode::NoError;
        }
    }
    return true;
}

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

bool openArchive(Archive& archive, const std::string& path, bool create) {
    return openArchive(archive, path, create, "'zipkit repair' rebuilds it");
}

bool openArchive(Archive& archive, const std::string& path, bool create, const std::string& advice) {
    const ErrorCode error = openWithPassword(archive, path, create);
    if (error != ErrorCode::NoError) {
        const std::uint64_t prefix = error == ErrorCode::NotZipArchive ? bytesBeforeTheArchive(path) : 0;
        const bool recoverable =
            (error == ErrorCode::NotZipArchive || error == ErrorCode::Inconsistent) && mayBeRecovered(path, prefix);
        const std::string tail = recoverable ? "; " + advice : std::string();
        std::error_code unknown;
        if (path != "-" && std::filesystem::is_directory(std::filesystem::u8path(path), unknown)) {
            // libzip's own words would be "Operation not supported".
            report(path, "is a folder, not a zip archive");
        } else if (prefix != 0) {
            report(path, "not a zip archive as it stands: " + std::to_string(prefix) +
                             " bytes of other data precede the archive (a self-extracting or prefixed archive)" + tail);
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

bool refuseTerminalOutput() {
    if (standardOutputIsTerminal()) {
        report("standard output", "refusing to write an archive to a terminal");
        return true;
    }
    return false;
}

bool openArchiveToChange(ArchiveLock& lock, Archive& archive, const std::string& path, bool create,
                         Verbosity verbosity) {
    if (path == "-") {
        // A filter: nothing on disk to lock.
        return !refuseTerminalOutput() && openArchive(archive, path, create);
    }
    std::string reason;
    const auto waiting = [&] {
        note(verbosity, path, "waiting for another zipkit writing it");
        std::fflush(stderr);
    };
    if (!lock.acquire(path, reason, waiting)) {
        report(path, reason);
        return false;
    }
    return openArchive(archive, path, create);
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
    const bool cancelled = error != ErrorCode::NoError && WriteInterruption::signalled();
    if (error != ErrorCode::NoError) {
        if (!cancelled) {
            report(path, archive, error);
        }
        // Otherwise the archive's last holder would try the write again on
        // its way out, after the failure was reported.
        archive.unchangeAll();
    }
    interruption.endIfInterrupted(path, cancelled                     ? "interrupted; the archive is left as it was"
                                        : error == ErrorCode::NoError ? "interrupted after the archive was written"
                                                                      : "interrupted");
    return error == ErrorCode::NoError ? exitSuccess : exitFailure;
}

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
    if (error != ErrorCode::NoError && namesReported.insert(static_cast<int>(ArchiveIterator(it))).second) {
        report(path + ": " + name, archive.getErrorReason() + "; kept as stored");
    }
    return name;
}

bool namesFailed() {
    return !namesReported.empty();
}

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
