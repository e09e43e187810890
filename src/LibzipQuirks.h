#pragma once

// Workarounds for libzip behaviours that would lose or corrupt a change. Each
// one is needed with libzip 1.7.3 and harmless with later versions; each
// names the test that fails without it. The archive calls these instead of
// the plain libzip calls.

#include <ctime>
#include <functional>
#include <string>

#include <zip.h>

#include "zip/ErrorCode.h"

#include "ErrorReason.h"

namespace Zip::detail {

// Whether the entry at index may be changed. libzip 1.7.3 accepts a rename or
// new content for a removed entry and brings it back half-alive, so a removed
// entry answers EntryDeleted here (ArchiveCommentTest.IndicesThatAreNotLive).
ErrorCode checkLiveEntry(zip_t* za, int index);

// Renames a live entry. libzip 1.7.3 reads the byte before an empty old or
// new name, so those are refused with InvalidArgument
// (ArchiveCommentTest.RenameRules).
ErrorCode renameEntry(zip_t* za, int index, const std::string& newName);

// Sets the comment of a live entry; null bytes with length 0 remove it.
// libzip 1.7.3 frees the comment an entry read from the file shares with its
// original record once anything made it copy that record (a rename, new
// content, a failed close), and drops a comment set back to the original. So
// the entry is reverted to its original record, given the comment there, and
// its name and pending content (the source of its new content, or null) are
// put back on top. If they cannot be put back the change is lost, and the
// error says so; pendingContent is then null
// (ArchiveCommentTest.EveryOrderOfEditsOnACommentedEntry,
// CommentChangeAfterAFailedClose, CommentOfARenamedEntryWhoseOldNameIsTaken).
ErrorCode setEntryComment(zip_t* za, int index, const char* bytes, zip_uint16_t length,
                          zip_source_t*& pendingContent);

// Gives a live entry new content from source, which libzip owns on success;
// the entry's comment and extra fields are removed. The comment goes first:
// removing it after new content reached libzip 1.7.3 frees the comment shared
// with the entry's original record twice. The extra fields describe the old
// content, and 1.7.3 would keep them (1.11 drops them), so the old file's
// Unix time would come back with the new bytes. On failure the comment is put
// back (ArchiveCommentTest.EveryOrderOfEditsOnACommentedEntry,
// ArchiveContentTest.ReplaceKeepsNameAndIndexAndDropsTheComment,
// ForeignArchiveTest.ReplacedContentCarriesItsOwnTime).
ErrorCode replaceContent(zip_t* za, int index, zip_source_t* source, zip_source_t*& pendingContent);

// Sets the archive comment as the text's bytes alone: libzip 1.7.3 refuses a
// comment holding a zero byte, so this one carries none
// (ArchiveCommentTest.ArchiveCommentIsStoredAsItsBytes).
ErrorCode setArchiveComment(zip_t* za, const std::string& text);

// The archive comment's bytes and length, or null. libzip 1.7.3 keeps
// answering the comment read from the file after its removal until the
// archive is written, so the caller says whether it removed it since
// (ArchiveCommentTest.ArchiveCommentIsStoredAsItsBytes).
const char* archiveComment(zip_t* za, bool removedSinceWritten, int& length);

// Makes a new source of the archive's own bytes as they are now, its file or
// the memory it was opened from; null, with error set, when it cannot.
using ArchiveOrigin = std::function<zip_source_t*(zip_error_t* error)>;

// Discards every pending change. libzip 1.7.3 keeps the slots of entries added
// since opening after zip_unchange_all, and every later close of such an
// archive fails; so when entries were added, the archive starts again from its
// origin (opened with flags) if fileUnchanged says it is still the one opened:
// za becomes the new handle, openedEntryCount its entry count. Otherwise, the
// file changed or gone, the added entries are removed and each entry from the
// file is reverted on its own, which leaves the archive writable
// (ArchiveTest.UnchangeAllDiscardsEveryChange, UnchangeAllOfACreatedArchive,
// FaultTest.UnchangeAllAfterTheFileChangedOrVanished).
ErrorCode discardChanges(zip_t*& za, const ArchiveOrigin& origin, int flags, bool fileUnchanged,
                         int& openedEntryCount);

// Puts source in place of an entry's pending content, keeping the extra
// fields set on the entry since (the time setModified records there): libzip
// 1.11's zip_file_replace drops an entry's extra fields where 1.7.3 keeps
// them, so they are taken off first and set again after, on every version
// (ArchiveAttributeTest.SetModeAndTimeOfPendingEntries). swapped says whether
// source took the content's place, and libzip owns it: when not, nothing
// changed. A field that cannot be set again after the swap (only for want of
// memory) is lost, and the result says why.
ErrorCode swapPendingSource(zip_t* za, zip_uint64_t entry, zip_source_t* source, bool& swapped);

// Makes the stat of content compressed before libzip writes it (its method,
// sizes and CRC as written) what libzip is to see during the write, so that
// the bytes are written as they are, stored or deflated. libzip (1.7.3 and
// 1.11) decides from the first stat of an entry's source, before reading it,
// whether to compress what it reads: a source calling its bytes stored is
// deflated again, since the entry's method is deflate. The method it records
// comes from the stat after the read, as when its own compressing layer ends
// up storing. So until read, the bytes are called deflated; read says whether
// libzip has read them. (Switching the entry to store from within the write
// instead is unsafe: 1.7.3's zip_set_file_compression frees the record
// zip_close is writing when the entry was stored in the file before.)
// (Compression.SameArchiveWhateverTheThreadsAndStoredWhenNothingIsSaved,
// Compression.NewContentOfAStoredEntryIsStoredWhenNothingIsSaved)
void describeWrittenAsIs(zip_stat_t& stat, bool read);

// Makes the source of an entry with traditional encryption and a time of its
// own answer that time as its content's. libzip 1.7.3 makes the header's
// check byte (a data descriptor follows, so the high byte of the MS-DOS
// time) from the time of the source beneath its encryption, while the entry
// records its own time, so every reader refuses the right password; 1.11
// gives the encryption the entry's time itself. source is the entry's pending
// source; on success the new one took its place in the entry and in source,
// keeping a reference to the old one. On failure nothing changed
// (ArchiveEncryption.TraditionalWrittenHereIsReadEverywhere).
ErrorCode stampEntryTime(zip_t* za, zip_uint64_t entry, zip_source_t*& source, std::time_t time);

// Writes an archive that has no entries but a comment worth keeping. libzip
// (1.7.3, and later versions unless told otherwise) deletes the file of an
// archive without entries when it is closed, even when only its comment
// changed. So the archive is written here, as the end record alone with the
// comment, through libzip's own write of the origin (for a file, a temporary
// file renamed into place). za goes first, since Windows replaces no file that
// is still open; on failure the origin is opened again with flags and given the comment, so za
// stands as before (null only if that too fails), and reason says why
// (ArchiveEmptyTest.CommentOfAnArchiveWithoutEntriesIsWritten).
ErrorCode writeArchiveWithoutEntries(zip_t*& za, const ArchiveOrigin& origin, int flags, const std::string& comment,
                                     ErrorReason& reason);

} // namespace Zip::detail
