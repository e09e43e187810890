/*
 * Keeps the state that belongs to one open libzip archive and moves it from event to event. An
 * open resets the record through opened, after which foundJournal or openedInMemory may add what
 * that open turned up. Later events mark changes as pending, gone or discarded. The fields they
 * leave behind decide what fileUnchanged compares, which source origin makes and which comment
 * archiveComment answers.
 */
#include "ArchiveData.h"

#include <new>

#include "ArchiveFileSource.h"
#include "Libzip.h"

namespace Zip {

namespace {

// Overwrites a password's bytes before its memory is given back.
void wipe(std::string& secret) {
    // Writing through volatile keeps the compiler from dropping stores to memory that is not read
    // again.
    volatile char* bytes = &secret[0];
    for (std::size_t i = 0; i < secret.size(); ++i) {
        bytes[i] = '\0';
    }
    secret.clear();
}

// libzip leaves a deleted entry its index until the archive is closed, so the table size is too
// high: with 5 entries of which 2 are deleted, the loop still visits 5 and counts 3.
int liveEntryCount(zip_t* za) {
    const auto entries = static_cast<int>(zip_get_num_entries(za, 0));
    int live = 0;
    for (int index = 0; index < entries; ++index) {
        live += detail::isLiveEntry(za, index) ? 1 : 0;
    }
    return live;
}

} // namespace

ArchiveData::~ArchiveData() {
    releaseMemory();
    wipe(defaultPassword);
}

void ArchiveData::releaseMemory() {
    if (memory != nullptr) {
        zip_source_free(memory);
        memory = nullptr;
    }
}

void ArchiveData::opened(zip_t* za, const std::string& path, const std::string& written, int flags,
                         const detail::FileIdentity& file) {
    releaseMemory();
    zipArchive = za;
    filePath = path;
    writtenPath = written;
    openFlags = flags;
    openedEntryCount = static_cast<int>(zip_get_num_entries(za, 0));
    fileCount = openedEntryCount;
    archiveCommentRemoved = false;
    names.reset();
    openedFile = file;
    journalView = nullptr;
    openNote.clear();
    readThroughJournal = false;
    changesPending = false;
}

void ArchiveData::foundJournal(const detail::JournalFinding& journal) {
    journalView = journal.view;
    readThroughJournal = journal.view != nullptr;
    // The note is only words for a reader, so running out of memory for it leaves the view set
    // above in force.
    try {
        describeJournal(journal);
    } catch (const std::bad_alloc&) {
        openNote.clear();
    }
}

void ArchiveData::describeJournal(const detail::JournalFinding& journal) {
    switch (journal.state) {
    case detail::JournalState::Live:
        openNote =
            "another writer is appending to it (" + journal.journal + "); it is read as it was before that append";
        break;
    case detail::JournalState::Interrupted:
        openNote = "an interrupted append waits in " + journal.journal +
                   "; the archive is read as it was before it; the next change puts it back";
        break;
    case detail::JournalState::Foreign:
        openNote = journal.journal + " is left alone and the archive read as it is, as " + journal.why;
        break;
    case detail::JournalState::Unreadable:
        openNote = journal.journal + " may be the journal of an interrupted append, which this user may not read: "
                                     "the archive is read as it is, and its owner's next change puts it back";
        break;
    case detail::JournalState::None:
        break;
    }
}

void ArchiveData::restoredArchive() {
    journalView = nullptr;
    // Without a fresh identity, fileUnchanged would go on comparing with the file as it was before
    // the restore.
    openedFile = detail::identityOf(writtenPath);
    restoredFromJournal = true;
}

// The record takes over one reference to source, which releaseMemory frees. Call this after
// opened, which would drop it.
void ArchiveData::openedInMemory(zip_source_t* source) {
    memory = source;
}

void ArchiveData::changesGone() {
    changes.clear();
    archiveCommentRemoved = false;
    changesPending = false;
}

void ArchiveData::discarded(bool succeeded) {
    // The sources that pointed at the kept buffers are gone only on success.
    if (succeeded) {
        changesGone();
    }
    names.reset();
    fileCount = liveEntryCount(zipArchive);
}

bool ArchiveData::fileUnchanged() const {
    return memory != nullptr || detail::identityOf(writtenPath) == openedFile;
}

detail::ArchiveOrigin ArchiveData::origin() const {
    if (zip_source_t* kept = memory) {
        return [kept](zip_error_t*) {
            // Each source handed out carries its own reference, so freeing it leaves the record's
            // intact.
            zip_source_keep(kept);
            return kept;
        };
    }
    // The path is copied and the view shared, but writes points into this record, which must
    // outlive the sources made here.
    return [path = writtenPath, writes = &fileWrites, view = journalView](zip_error_t* error) {
        return detail::createArchiveFileSource(path, writes, error, view);
    };
}

void ArchiveData::passwordGiven(const std::string& password) {
    // Wiping comes first, as the assignment may free the old buffer with its bytes still in it.
    wipe(defaultPassword);
    defaultPassword = password;
}

void ArchiveData::archiveCommentChanged(bool removed) {
    archiveCommentRemoved = removed;
    changeMade();
}

const char* ArchiveData::archiveComment(int& length) const {
    return detail::archiveComment(zipArchive, archiveCommentRemoved, length);
}

} // namespace Zip
