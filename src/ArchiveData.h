#pragma once

// The shared record behind Archive handles. Its members are the events that
// change it; the steps that work on a whole archive live in their own files:
// opening (ArchiveOpen.h), writing and discarding (ArchiveWrite.h).
// docs/internals.md maps them.

#include <functional>
#include <memory>
#include <string>

#include <zip.h>

#include "zip/Archive.h"

#include "AppendJournal.h"
#include "ArchiveFileSource.h"
#include "CompressionChoice.h"
#include "EntryChanges.h"
#include "FailureRecord.h"
#include "FileAccess.h"
#include "LibzipQuirks.h"
#include "LocalHeaderCheck.h"
#include "StoredNames.h"

namespace Zip {

// The record's counts and flags change only through its members, each named
// for the event that changes them.
struct ArchiveData {
    std::string filePath;
    // The file written: filePath with symbolic links followed.
    std::string writtenPath;
    zip_t* zipArchive = nullptr;
    // For an archive opened from memory: the source holding its bytes, kept
    // beyond zip_close so the written archive can be read from it.
    zip_source_t* memory = nullptr;
    int refCount = 0;
    // The live entries, of every kind: changed only by opened, discarded,
    // entryAdded and removed.
    int fileCount = 0;
    int openFlags = 0;
    // The number of entries the file had when it was opened.
    int openedEntryCount = 0;
    // The file as it was when opened: a change is never written over a file
    // that another writer changed.
    detail::FileIdentity openedFile;
    // The journal of an append the file was read through, as it was when
    // opened; null when it was read as it is.
    std::shared_ptr<const detail::JournalView> journalView;
    // What the open found beside the file that a reader should be told.
    std::string openNote;
    // Whether the last open read the file through a journal's view.
    bool readThroughJournal = false;
    // Set by a close that put the old archive back from its journal.
    bool restoredFromJournal = false;

    // What is pending, entry by entry.
    detail::EntryChanges changes;
    detail::StoredNames names;

    detail::CompressionSettings compression;
    // Read and set by the file's source at each write. Mutable: the
    // origin of a const record makes sources that write.
    mutable detail::FileWrites fileWrites;
    // What the last close did, in words.
    std::string lastWrite;
    std::string defaultPassword;
    // The password of the read under way, when it came with the read.
    const std::string* readPassword = nullptr;
    Archive::ProgressCallback progressCallback;
    Archive::CancelCallback cancelCallback;
    // Why the caller's callbacks stopped the write under way: what one threw,
    // caught before it reached libzip; "" when none did.
    std::string callbackFailure;
    // The cancel question as streamed content asks it during a write.
    std::function<bool()> cancelDuringWrite;

    detail::FailureRecord failures;
    // What the last open's check of the local headers found.
    detail::LayoutFindings layout;
    // The bytes before the archive that the last open read past, its
    // offsets not counting them (PrefixedArchive.h); 0 for any other.
    std::uint64_t unadjustedPrefix = 0;

    ArchiveData() = default;
    ~ArchiveData();
    ArchiveData(const ArchiveData&) = delete;
    ArchiveData& operator=(const ArchiveData&) = delete;

    void opened(zip_t* za, const std::string& path, const std::string& written, int flags,
                const detail::FileIdentity& file);
    // The open found journal beside the file.
    void foundJournal(const detail::JournalFinding& journal);
    // A close put the old archive back from the journal it was read
    // through: the file as it is now is the one opened.
    void restoredArchive();
    // The archive's bytes now live in memory, in source.
    void openedInMemory(zip_source_t* source);
    // Every member that changes the archive says so.
    void changeMade() { changesPending = true; }
    bool hasChangesPending() const { return changesPending; }
    // Every pending change is gone: written by a close, or discarded.
    void changesGone();
    void discarded(bool succeeded);
    // Memory has no other writer.
    bool fileUnchanged() const;
    // A new source of the archive's own bytes, as writing and discarding
    // changes need it.
    detail::ArchiveOrigin origin() const;

    // Makes the source of an entry's new content; null when it cannot.
    using SourceMaker = std::function<zip_source_t*()>;
    // Adds an entry named name with the content of the source makeSource
    // gives (which libzip takes, null included), kept alive by content, and
    // records mode as its Unix mode (0: the source's own).
    ErrorCode addEntry(const std::string& name, const SourceMaker& makeSource, detail::EntryContent content,
                       std::uint32_t mode);
    // Gives the entry at index the content of the source makeSource gives
    // (null when it cannot be made), kept alive by content.
    ErrorCode replaceEntry(int index, const SourceMaker& makeSource, detail::EntryContent content);
    // libzip removed the entry at index, named name.
    void removed(int index, const std::string& name);
    // Writes an entry's comment around its pending content; if that content
    // was lost, its buffer is no longer read.
    ErrorCode writeComment(int index, const char* bytes, zip_uint16_t length);
    // The default password is now password; the old one's bytes are wiped.
    void passwordGiven(const std::string& password);
    // libzip took a new archive comment (removed: none).
    void archiveCommentChanged(bool removed);

    // The archive comment's stored bytes as they would be written, null for
    // none; libzip 1.7.3 keeps answering a removed one.
    const char* archiveComment(int& length) const;

private:
    void releaseMemory();
    void describeJournal(const detail::JournalFinding& journal);

    // Whether the archive comment was removed since the archive was written.
    bool archiveCommentRemoved = false;
    bool changesPending = false;
};

} // namespace Zip
