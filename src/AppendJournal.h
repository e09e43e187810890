#pragma once

// An archive's file changed where it stands, for an append: the new entries'
// local records and a new central directory go where the old central
// directory was, so the entries already there are neither read nor copied.
// The bytes from that offset to the end are saved first in a journal beside
// the archive (TARGET-journal), whole and synced before the archive is
// touched, and the journal is held locked while the write goes on. A crash at
// any moment leaves either no journal (the old or the new archive, whole) or
// a journal from which restoreInterruptedAppend, run by the next open, puts
// the old archive back byte for byte. POSIX only (AppendJournal_posix.cpp):
// on Windows begin() declines, and the archive is rewritten.

#include <cstdint>
#include <ctime>
#include <string>

#include "DurableFile.h"

namespace Zip::detail {

// What a journal holds: the bytes saved, where they go, and which file
// (device and file number) they belong to, so that they never go into
// another file put in the archive's place since.
struct JournalRecord {
    std::uint64_t offset = 0;
    std::uint64_t device = 0;
    std::uint64_t file = 0;
    std::string saved;
};

// The journal's bytes: a signature, the record's numbers, the count of saved
// bytes, the bytes, and a CRC-32 of everything before it.
std::string encodeJournal(const JournalRecord& record);
// False for anything but a whole journal encodeJournal made.
bool decodeJournal(const std::string& journal, JournalRecord& record);

// Whether tail, the bytes of an archive from offset to its end, is exactly its
// central directory and end records, with the directory starting at offset
// (zip64 ones included): what an append may overwrite.
bool isCentralDirectoryAt(const std::string& tail, std::uint64_t offset);

class InPlaceFile final : public OutputFile {
public:
    InPlaceFile() = default;
    // Puts the old bytes back if the write was begun and not committed.
    ~InPlaceFile() override;
    InPlaceFile(const InPlaceFile&) = delete;
    InPlaceFile& operator=(const InPlaceFile&) = delete;

    // Whether this system makes appends in place at all.
    static const bool available;

    // Reads target's bytes from offset to its end. False, with errno set,
    // when they cannot be read.
    static bool readTail(const std::string& target, std::uint64_t offset, std::string& tail);
    // Saves tail (target's bytes from offset on) in the journal, with sync
    // brought to the disk, and opens target for writing at offset. False,
    // with nothing changed, when it cannot, or on a platform without it.
    bool begin(const std::string& target, std::uint64_t offset, const std::string& tail, bool sync);
    bool write(const char* bytes, std::size_t size) override;
    bool seek(std::int64_t offset, int whence, std::int64_t& position) override;
    // Cuts the file at end, brings it to the disk and removes the journal.
    // applied tells whether the file holds the new archive, which is so even
    // when only the removal of the journal failed (that journal would undo
    // the append at the next open); otherwise the old one is put back.
    bool commit(std::int64_t end, bool sync, bool& applied);
    // Puts the old bytes back and removes the journal.
    void rollback(bool sync);

private:
    void letGo();

    std::string target;
    std::string journal;
    std::uint64_t offset = 0;
    std::string saved;
    // The file's access and modification times before the write.
    struct timespec times[2] = {};
    int archive = -1;
    int lock = -1;
};

// Puts back the archive at target if an append to it was interrupted: a
// journal that no writer holds is restored and removed. An append under way
// elsewhere is left alone.
void restoreInterruptedAppend(const std::string& target);

} // namespace Zip::detail
