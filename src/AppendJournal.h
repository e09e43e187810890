#pragma once

// An archive's file changed where it stands, for an append: the new entries'
// local records and a new central directory go where the old central
// directory was, so the entries already there are neither read nor copied.
// The bytes from that offset to the end are saved first in a journal beside
// the archive (TARGET-journal), whole and synced before the archive is
// touched, and the journal is held locked while the write goes on. A crash at
// any moment leaves either no journal (the old or the new archive, whole) or
// a journal that describes the old archive: its first offset bytes, which an
// append never touches, followed by the saved bytes. Readers read that view
// (findJournal, journalViewSource) without changing the file; only a writer,
// under the archive's lock, puts the old bytes back (restoreFromJournal).
// POSIX only (AppendJournal_posix.cpp): on Windows begin() declines, the
// archive is rewritten, and no journal is ever honoured.
//
// A journal is honoured only for its own file, in the state the interrupted
// append left it: it must be a regular file (opened without following links
// or blocking), owned by the archive's owner or the process's user, writable
// by nobody else, no larger than a central directory and its end records can
// be; and the archive must be the same file (device and inode), at least
// offset bytes long, hold the same last 64 KiB before offset (windowCrc), and
// have changed no later than the journal. The last check is what tells a file
// killed mid-append from one changed since: the writer touches its journal
// right after each write to the archive, so the archive's change time never
// passes the journal's while the append goes on or after it died, and every
// later change of the archive (a copy over it, a re-creation, a write, a
// rename or link through another name) moves the archive's change time past
// the journal's. The bytes after offset cannot bind it: a kill can leave them
// in any state between the old and the new archive, and checking the whole
// prefix would cost a read of the whole file.

#include <cstdint>
#include <ctime>
#include <memory>
#include <string>

#include <zip.h>

#include "DurableFile.h"
#include "FileAccess.h"

namespace Zip::detail {

// What a journal holds: the bytes saved, where they go, and the file they
// belong to as it was when the append began.
struct JournalRecord {
    std::uint64_t offset = 0;
    std::uint64_t device = 0;
    std::uint64_t file = 0;
    // The file's modification time before the append, put back with it.
    std::int64_t modifiedSeconds = 0;
    std::int64_t modifiedNanoseconds = 0;
    // A CRC-32 of the file's bytes from offset - min(offset, 64 KiB) to offset.
    std::uint32_t windowCrc = 0;
    std::string saved;
};

// The bytes before offset that windowCrc covers.
constexpr std::uint64_t journalWindow = 64 * 1024;

// The largest journal honoured: the saved bytes are a central directory and
// end records, which are never larger than the archive they end, and this cap
// (a directory of over a million entries).
constexpr std::uint64_t largestJournal = 256ull * 1024 * 1024;

// The journal's bytes: a signature, the record's numbers, the count of saved
// bytes, the bytes, and a CRC-32 of everything before it.
std::string encodeJournal(const JournalRecord& record);
// False for anything but a whole journal encodeJournal made.
bool decodeJournal(const std::string& journal, JournalRecord& record);
// Whether bytes start as a journal of this version does.
bool hasJournalSignature(const std::string& bytes);

// A CRC-32 of bytes.
std::uint32_t crcOf(const char* bytes, std::size_t size);

// Whether tail, the bytes of an archive from offset to its end, is exactly its
// central directory and end records, with the directory starting at offset
// (zip64 ones included): what an append may overwrite.
bool isCentralDirectoryAt(const std::string& tail, std::uint64_t offset);

// What is beside an archive's file under the journal's name.
enum class JournalState {
    // Nothing, or a file that is no journal of this version: not touched.
    None,
    // A journal that does not belong to the file as it is now (why says
    // why): never applied, never removed.
    Foreign,
    // A journal a writer holds: an append is under way.
    Live,
    // A journal of an append that was interrupted, which matches the file.
    Interrupted,
    // A regular file of the archive's owner that this process may not read:
    // perhaps the journal of an interrupted append, which the open then
    // cannot read the archive through.
    Unreadable,
};

// The archive as a journal describes it: the file's first offset bytes,
// read through archive, followed by saved.
struct JournalView {
    JournalView() = default;
    ~JournalView();
    JournalView(const JournalView&) = delete;
    JournalView& operator=(const JournalView&) = delete;

    std::uint64_t offset = 0;
    std::string saved;
    // The journal's own file, so that a close knows it is still the same.
    std::uint64_t journalDevice = 0;
    std::uint64_t journalFile = 0;
    // The archive, open for reading; -1 on a platform without journals.
    int archive = -1;
    std::int64_t modifiedSeconds = 0;
};

struct JournalFinding {
    JournalState state = JournalState::None;
    // The journal's path.
    std::string journal;
    // For Foreign: why it is left alone.
    std::string why;
    // For Live and Interrupted.
    std::shared_ptr<const JournalView> view;
};

// Looks beside target for its journal, changing nothing. Never throws; out
// of memory it answers None.
JournalFinding findJournal(const std::string& target);

// A libzip source reading the archive as view describes it. Null, with error
// set, when it cannot be made.
zip_source_t* journalViewSource(const std::shared_ptr<const JournalView>& view, zip_error_t* error);

// Whether a journal or its part beside target is held by a writer now.
bool anotherWriterHolds(const std::string& target);

// What restoreFromJournal did.
enum class Restore {
    // The old archive is back and the journal removed.
    Restored,
    // A writer holds the journal, or it is no longer the one the view was
    // read from: another writer is changing the archive.
    AnotherWriter,
    // The journal no longer matches the file, or the old bytes could not go
    // back (reason says why, "" when memory ran out); nothing was removed.
    Failed,
};

// Puts back the archive at target as view (read from its journal at open)
// describes it and removes the journal, with sync bringing both to the disk.
// The caller holds the archive's lock. Never throws.
Restore restoreFromJournal(const std::string& target, const JournalView& view, bool sync, std::string& reason);

class InPlaceFile final : public OutputFile {
public:
    InPlaceFile() = default;
    // Puts the old bytes back if the write was begun and not committed.
    ~InPlaceFile() override;
    InPlaceFile(const InPlaceFile&) = delete;
    InPlaceFile& operator=(const InPlaceFile&) = delete;

    // Whether this system makes appends in place at all.
    static const bool available;

    // Reads target's bytes from offset to its end, when they are at most
    // largestJournal. False, with errno set, when they cannot be read.
    static bool readTail(const std::string& target, std::uint64_t offset, std::string& tail);
    // Saves tail (target's bytes from offset on) in the journal, with sync
    // brought to the disk, and opens target for writing at offset. False,
    // with errno set and nothing changed, when it cannot, or on a platform
    // without it; heldByAnother then tells whether another writer holds the
    // journal or its part.
    bool begin(const std::string& target, std::uint64_t offset, const std::string& tail, bool sync,
               bool& heldByAnother);
    bool write(const char* bytes, std::size_t size) override;
    bool seek(std::int64_t offset, int whence, std::int64_t& position) override;
    // Cuts the file at end, brings it to the disk and removes the journal.
    // applied tells whether the file holds the new archive, which is so even
    // when only the removal of the journal failed (that journal then no
    // longer matches the file, which changed after it); otherwise the old one
    // is put back.
    bool commit(std::int64_t end, bool sync, bool& applied);
    // Puts the old bytes back and removes the journal.
    void rollback(bool sync);

private:
    void letGo();
    // Marks the journal as changed no earlier than the archive.
    void touchJournal();

    std::string target;
    std::string journal;
    // target's folder, synced after the journal comes and goes.
    std::string folder;
    std::uint64_t offset = 0;
    std::string saved;
    // The file's access and modification times before the write.
    struct timespec times[2] = {};
    int archive = -1;
    int lock = -1;
};

} // namespace Zip::detail
