/*
 * Opens an archive for a command that only reads it, either plainly or rebuilt in memory from its
 * local headers. openToRead makes the choice: without recover it is a plain open, and with it an
 * archive that readsThroughJournal accepts is still opened plainly. Otherwise the rebuilt bytes go
 * into a map held for the whole run, keyed by path, where recoveredArchive finds them for later
 * handles.
 */
#include "Recover.h"

#include <map>

#include <CLI/CLI.hpp>

#include "Entries.h"
#include "Report.h"

namespace zipkit {

namespace {

using Zip::ErrorCode;
using Zip::RecoveryReport;

// Rebuilt archives by the path they came from; a command reads one archive,
// but each of its threads opens it anew.
std::map<std::string, std::string>& rebuiltArchives() {
    static std::map<std::string, std::string> archives;
    return archives;
}

} // namespace

bool readsThroughJournal(const std::string& path) {
    if (path == "-") {
        return false;
    }
    Zip::Archive probe;
    if (probe.open(path, false) == ErrorCode::NoError && probe.readThroughJournal()) {
        return true;
    }
    // Reached when the probe failed to open as well as when it opened without a journal; the open
    // error itself is not reported here.
    if (!probe.openNote().empty()) {
        zipkit::report(path, probe.openNote());
    }
    return false;
}

void addRecover(CLI::App& parser, bool& recover) {
    parser.add_flag("--recover", recover,
                    "Read the entries the local headers hold when the central directory is missing or damaged");
}

// The pointer leads into the static map, so it stays valid while other paths are added; rebuilding
// the same path assigns over the string it points to.
const std::string* recoveredArchive(const std::string& path) {
    const auto found = rebuiltArchives().find(path);
    return found != rebuiltArchives().end() ? &found->second : nullptr;
}

std::string describeRecoveryFailure(ErrorCode error) {
    return describe(error, error == ErrorCode::NotZipArchive ? "no entry found to recover" : "");
}

void reportLosses(const std::string& path, const RecoveryReport& report) {
    if (!report.lostAnything()) {
        return;
    }
    for (const RecoveryReport::LostEntry& entry : report.lost) {
        // An entry without a name is told by its place: offset 1234 gives "entry at byte 1234".
        const std::string name = entry.name.empty() ? "entry at byte " + std::to_string(entry.offset) : entry.name;
        zipkit::report(path + ": " + name, "left out: " + entry.reason);
    }
    zipkit::report(path, report.summary());
}

bool openToRead(Zip::Archive& archive, const std::string& path, bool recover, int& lostStatus,
                Verbosity verbosity) {
    if (!recover) {
        return openArchive(archive, path, false, "try --recover", verbosity);
    }
    if (readsThroughJournal(path)) {
        if (!openArchive(archive, path, false, "'zipkit repair' rebuilds it", verbosity)) {
            return false;
        }
        note(verbosity, path, "read whole through its journal, not recovered from its local headers");
        return true;
    }
    std::string rebuilt;
    RecoveryReport report;
    const auto append = [&rebuilt](const char* bytes, std::size_t size) {
        rebuilt.append(bytes, size);
        return true;
    };
    const std::string* input = path == "-" ? &standardInputBytes() : nullptr;
    const ErrorCode error = input != nullptr ? Zip::recoverFromMemory(input->data(), input->size(), append, report)
                                             : Zip::recover(path, append, report);
    if (error != ErrorCode::NoError) {
        zipkit::report(path, describeRecoveryFailure(error));
        return false;
    }
    // Losses do not stop the open. lostStatus is written only when something was lost, so the
    // caller sets it beforehand and takes it into its exit status even when this returns true.
    reportLosses(path, report);
    if (report.lostAnything()) {
        lostStatus = exitFailure;
    }
    // Stored before the open, so recoveredArchive already answers for path when openArchive runs.
    rebuiltArchives()[path] = std::move(rebuilt);
    return openArchive(archive, path, false);
}

} // namespace zipkit
