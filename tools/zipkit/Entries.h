#pragma once

#include <string>
#include <vector>

#include "zip/Archive.h"
#include "zip/ArchiveIterator.h"

#include "ArchiveLock.h"
#include "Report.h"

namespace zipkit {

// Opens the archive at path, reporting a failure. "-" reads the archive from
// standard input. When the archive holds encrypted entries, it is given the
// password (see passwordFor) to read them with.
bool openArchive(Zip::Archive& archive, const std::string& path, bool create);

// As openArchive, the report of an archive that recovery may read ending in
// advice ("try --recover"); without it, that 'zipkit repair' rebuilds it.
// The note on data before the archive that its offsets do not count is
// silent when verbosity is Quiet.
bool openArchive(Zip::Archive& archive, const std::string& path, bool create, const std::string& advice,
                 Verbosity verbosity = Verbosity::Normal);

// The archive "-" names, read from standard input once for every handle.
const std::string& standardInputBytes();

// Opens another handle on the archive openArchive opened at path, for a
// thread of its own, with the same password.
Zip::ErrorCode openAgain(Zip::Archive& archive, const std::string& path);

// Whether standard output is a terminal, which no archive is written to;
// reported when it is.
bool refuseTerminalOutput();

// Locks the archive file at path, waiting for another zipkit that changes it,
// then opens it; a failure is reported. lock must outlive archive. "-" is a
// filter: the archive comes from standard input and, changed, goes to
// standard output (which must not be a terminal).
// While it waits, it says so, unless verbosity is Quiet.
bool openArchiveToChange(ArchiveLock& lock, Zip::Archive& archive, const std::string& path, bool create,
                         Verbosity verbosity = Verbosity::Normal);

// Writes the archive, unless standard output already failed. A failed write
// is reported, its changes are dropped so that nothing writes them later,
// and it is the command's failure. An interrupting signal (see
// WriteInterruption) cancels the write, which leaves the archive as it was,
// and ends the tool.
int closeArchive(Zip::Archive& archive, const std::string& path);

// The same for an archive opened by openArchiveToChange, under lock; for "-"
// as closeToStandardOutput. Verbose, it then says on standard error what
// the write did ("appended 1 entry in place").
int closeArchive(Zip::Archive& archive, const std::string& path, ArchiveLock& lock,
                 Verbosity verbosity = Verbosity::Normal);

// Writes an archive opened from memory there, then its bytes to standard
// output.
int closeToStandardOutput(Zip::Archive& archive);

// Every live entry, in index order.
std::vector<Zip::ArchiveIterator> liveEntries(const Zip::Archive& archive);

// Reads the names of entries not stored as UTF-8 in charset (-O), from now
// on; "" (the start) keeps their bytes.
void readNamesFrom(const std::string& charset);

// The entry's name as the tool shows, matches and extracts it: converted
// from the -O character set where Archive::getNameFrom converts, else the
// stored bytes. A name that does not convert is reported once, naming the
// archive at path and the stored name, and kept as stored; namesFailed()
// answers true from then on. On the main thread only.
std::string entryName(const Zip::Archive& archive, const std::string& path, const Zip::ArchiveIterator& it);
bool namesFailed();

// The entry whose name, as entryName shows it, is name exactly; invalid when
// there is none. Without -O, the stored name as Archive::find looks it up.
Zip::ArchiveIterator findEntry(const Zip::Archive& archive, const std::string& path, const std::string& name);

// The entries that the arguments select as shell patterns (see selects in
// Pattern.h), in index order, or every live entry when there are none. An
// argument that selects nothing is reported, naming it (path names the
// archive), and makes the answer false; the entries found are selected all the
// same.
bool selectEntries(const Zip::Archive& archive, const std::string& path, const std::vector<std::string>& patterns,
                   std::vector<Zip::ArchiveIterator>& selected);

} // namespace zipkit
