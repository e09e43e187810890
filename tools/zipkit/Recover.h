#pragma once

#include <string>

#include "zip/Archive.h"
#include "zip/Recovery.h"

#include "Report.h"

namespace CLI {
class App;
}

namespace zipkit {

// Adds --recover to a subcommand that reads an archive.
void addRecover(CLI::App& parser, bool& recover);

// Opens the archive at path to read it: as openArchive does or, with
// recover, rebuilt in memory from its local headers (see Zip::recover), or
// read as a plain open reads it while the journal of an unfinished append
// waits beside it (noted, unless verbosity is Quiet). What
// recovery left out is reported, each entry and then a summary, and makes
// lostStatus exitFailure; a normal open that fails suggests --recover when
// the file may hold entries. Notes on how it was read are silent when
// verbosity is Quiet.
bool openToRead(Zip::Archive& archive, const std::string& path, bool recover, int& lostStatus, Verbosity verbosity);

// Whether a plain open reads the archive at path through the journal of an
// unfinished append: that archive is whole, and one rebuilt from its local
// headers would lose what its central directory holds. Otherwise reports
// what the open would tell of a journal left alone or unreadable.
bool readsThroughJournal(const std::string& path);

// The archive rebuilt for path by openToRead, or null; further handles
// (openAgain) open these bytes.
const std::string* recoveredArchive(const std::string& path);

// Why recovery wrote nothing: for NotZipArchive, that no entry was found.
std::string describeRecoveryFailure(Zip::ErrorCode error);

// Reports what report says was lost, path naming the archive: each entry
// left out, then the summary. Nothing when nothing was lost.
void reportLosses(const std::string& path, const Zip::RecoveryReport& report);

} // namespace zipkit
