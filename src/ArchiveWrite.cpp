#include "ArchiveWrite.h"

#include <cerrno>
#include <cstdint>
#include <memory>
#include <new>
#include <string>
#include <vector>

#include "AppendJournal.h"
#include "ArchiveFileLock.h"
#include "Encoders.h"
#include "Libzip.h"
#include "LibzipQuirks.h"
#include "ParallelCompression.h"
#include "ReaderSource.h"

namespace Zip::detail {

namespace {

// How content is to be compressed: whole when its size is known and at most
// largestCompressedWhole, else in chunks as it is read. False when it cannot
// be told now; libzip then reads it itself and says why it cannot.
bool compressionJob(zip_source_t* source, std::uint64_t& size, bool& inChunks) {
    zip_stat_t content;
    zip_stat_init(&content);
    if (zip_source_stat(source, &content) != 0) {
        return false;
    }
    const bool sized = (content.valid & ZIP_STAT_SIZE) != 0;
    size = sized ? content.size : 0;
    inChunks = !sized || content.size > largestCompressedWhole;
    return true;
}

// Whether a source's content is empty as it is now, as a folder's is. Such
// content is stored whatever the default: a bzip2 or xz stream of nothing is
// larger than nothing.
bool isEmptyContent(zip_source_t* source) {
    zip_stat_t stat;
    zip_stat_init(&stat);
    return zip_source_stat(source, &stat) == 0 && (stat.valid & ZIP_STAT_SIZE) != 0 && stat.size == 0;
}

// What an entry's new content is written with: its own choice, else stored
// when empty, else the archive's default.
CompressionChoice compressionOf(const EntryChange& change, const CompressionSettings& settings) {
    if (change.compression) {
        return *change.compression;
    }
    return isEmptyContent(change.content.source) ? CompressionChoice{CompressionMethod::Store, 0} : settings.byDefault;
}

// Puts a compressing source in the place of the entry's content, once: it
// reads as the content outside a write, so a later close attaches it again.
// False when that cannot be done; libzip then compresses the content itself.
bool wrapInCompressingSource(zip_t* za, int index, EntryContent& content) {
    if (content.compressing != nullptr) {
        return true;
    }
    CompressingEntry* entry = nullptr;
    zip_source_t* compressing = makeCompressingSource(za, content.source, entry);
    if (compressing == nullptr) {
        return false;
    }
    // The replaced source goes away with its content's last use. A time field
    // that could not be set again after the swap leaves the entry its MS-DOS
    // time; the content is written either way.
    bool swapped = false;
    swapPendingSource(za, entryIndex(index), compressing, swapped);
    if (!swapped) {
        zip_source_free(compressing);
        return false;
    }
    content.source = compressing;
    content.compressing = entry;
    return true;
}

// Puts a compressing source in the place of each pending entry's new content
// whose method has an encoder (Encoders.h), and attaches them to a window
// whose threads (as many as the caller allowed) compress them in entry order,
// the order zip_close writes them, while it writes; content larger than one
// chunk, or streamed, is compressed in chunks on as many threads as libzip
// reads it. The rest is left to libzip, as is content that cannot be read
// here (libzip reports why), and all of it when memory runs out for the
// window: a wrapped entry reads as its content outside a window.
std::unique_ptr<CompressionWindow> windowFor(ArchiveData& archive) {
    zip_t* za = archive.zipArchive;
    std::vector<CompressionWindow::Job> jobs;
    for (auto& [index, change] : archive.changes) {
        if (!change.hasContent()) {
            continue;
        }
        if (change.traditionallyEncrypted && change.modified) {
            // Unstamped, the entry is still written, with a check byte 1.7.3 gets wrong.
            stampEntryTime(za, entryIndex(index), change.content.source, *change.modified);
        }
        const CompressionChoice choice = compressionOf(change, archive.compression);
        // Also what libzip compresses with should the content be left to it;
        // the method was checked when it was chosen.
        setEntryCompression(za, index, choice);
        const MethodEncoder* encoder = encoderFor(static_cast<std::uint16_t>(choice.method));
        std::uint64_t size = 0;
        bool inChunks = false;
        if (encoder == nullptr || !compressionJob(change.content.source, size, inChunks) ||
            !wrapInCompressingSource(za, index, change.content)) {
            continue;
        }
        jobs.push_back(CompressionWindow::Job{change.content.compressing, encoder, encoderLevel(*encoder, choice.level),
                                              size, inChunks});
    }
    if (jobs.empty()) {
        return nullptr;
    }
    return std::make_unique<CompressionWindow>(jobs, threadsToUse(archive.compression));
}

std::unique_ptr<CompressionWindow> compressPendingContent(ArchiveData& archive) {
    try {
        return windowFor(archive);
    } catch (const std::bad_alloc&) {
        return nullptr;
    }
}

// Streamed content is read once per write: content that an earlier write
// read (whole or in part) is written again only when it could be rewound,
// never short.
bool streamedContentReady(ArchiveData& archive) {
    for (auto& entry : archive.changes) {
        const EntryContent& content = entry.second.content;
        if (content.streamed && content.source != nullptr && !content.streamed->readyForWrite()) {
            return false;
        }
    }
    return true;
}

std::string nameOf(zip_t* za, int index) {
    const char* name = zip_get_name(za, entryIndex(index), ZIP_FL_ENC_RAW);
    return name != nullptr ? name : "";
}

// After a failed write: a callback that threw or a reader that failed is
// the reason, not libzip's bare cancel or read error; a reader that failed,
// or a file buffer whose file cannot be read now, names its entry (and
// file).
Outcome failedWrite(ArchiveData& archive) {
    zip_t* za = archive.zipArchive;
    Outcome failed{lastError(za), std::nullopt};
    if (!archive.callbackFailure.empty()) {
        ErrorReason reason = reasonOf(zip_get_error(za));
        reason.ownText = archive.callbackFailure;
        return Outcome{failed.code, reason};
    }
    for (const auto& [index, change] : archive.changes) {
        const EntryContent& content = change.content;
        if (content.streamed && !content.streamed->failure().empty()) {
            ErrorReason reason = reasonOf(zip_get_error(za));
            reason.ownText = content.streamed->failure();
            return Outcome{failed.code, reason, nameOf(za, index)};
        }
        const std::string& file = content.buffer.filename();
        if (content.source != nullptr && !file.empty() && failed.file.empty() && !isReadableRegularFile(file)) {
            failed.entry = nameOf(za, index);
            failed.file = file;
        }
    }
    return failed;
}

// A caller's exception must not unwind through libzip's C frames: it is kept
// as the write's reason, and the write stops at libzip's next question
// whether to cancel. The callbacks are not called again in that write.
void reportProgress(zip_t*, double done, void* record) {
    auto& archive = *static_cast<ArchiveData*>(record);
    if (!archive.callbackFailure.empty()) {
        return;
    }
    try {
        archive.progressCallback(done);
    } catch (...) {
        archive.callbackFailure = whatWasThrown("the progress callback");
    }
}

bool cancelWanted(ArchiveData& archive) {
    if (!archive.callbackFailure.empty()) {
        return true;
    }
    if (!archive.cancelCallback) {
        return false;
    }
    try {
        return archive.cancelCallback();
    } catch (...) {
        archive.callbackFailure = whatWasThrown("the cancel callback");
        return true;
    }
}

int askCancel(zip_t*, void* record) {
    return cancelWanted(*static_cast<ArchiveData*>(record)) ? 1 : 0;
}

// libzip calls back into the record while zip_close writes; only a caller of
// close() hears progress or may cancel. A progress callback that throws
// cancels the write too, so the cancel question is asked whenever either is
// set.
void registerCallbacks(ArchiveData& archive, bool callerListens) {
    zip_t* za = archive.zipArchive;
    archive.callbackFailure.clear();
    const bool reports = callerListens && archive.progressCallback;
    zip_register_progress_callback_with_state(za, reports ? 0.001 : 0.0, reports ? reportProgress : nullptr, nullptr,
                                              &archive);
    const bool asks = callerListens && (archive.cancelCallback || reports);
    zip_register_cancel_callback_with_state(za, asks ? askCancel : nullptr, nullptr, &archive);
    archive.cancelDuringWrite = [&archive] { return cancelWanted(archive); };
    for (const auto& entry : archive.changes) {
        if (entry.second.content.streamed) {
            entry.second.content.streamed->askBeforeEachPiece(asks ? &archive.cancelDuringWrite : nullptr);
        }
    }
}

// The text of the archive comment the archive would be written with.
std::string pendingArchiveComment(const ArchiveData& archive) {
    int length = 0;
    const char* bytes = archive.archiveComment(length);
    return length > 0 ? std::string(bytes, static_cast<std::size_t>(length)) : std::string();
}

// Whether close would lose what the caller asked for: libzip deletes an
// archive without entries, but one that had none to begin with and whose
// comment changed is to be written with that comment.
bool keepsOnlyAComment(const ArchiveData& archive) {
    if (archive.fileCount != 0 || archive.openedEntryCount != 0) {
        return false;
    }
    int length = 0;
    const char* original = zip_get_archive_comment(archive.zipArchive, &length, ZIP_FL_UNCHANGED | ZIP_FL_ENC_RAW);
    const std::string unchanged = length > 0 ? std::string(original, static_cast<std::size_t>(length)) : "";
    return pendingArchiveComment(archive) != unchanged;
}

// Gives the handle back without writing.
void letGo(ArchiveData& archive) {
    zip_discard(archive.zipArchive);
    archive.zipArchive = nullptr;
}

Outcome anotherWriter(const ArchiveData& archive) {
    try {
        return Outcome::because(ErrorCode::Inconsistent, "another writer is changing " + archive.filePath);
    } catch (const std::bad_alloc&) {
        return Outcome{ErrorCode::OutOfMemory, std::nullopt};
    }
}

// Puts back the archive an interrupted append left, as the journal it was
// read through describes it, before anything is written over it.
Outcome putBackFromJournal(ArchiveData& archive) {
    std::string reason;
    switch (restoreFromJournal(archive.writtenPath, *archive.journalView, archive.fileWrites.durable, reason)) {
    case Restore::Restored:
        archive.restoredArchive();
        return Outcome{ErrorCode::NoError, std::nullopt};
    case Restore::AnotherWriter:
        return anotherWriter(archive);
    case Restore::Failed:
        break;
    }
    if (reason.empty()) {
        return Outcome{ErrorCode::OutOfMemory, std::nullopt};
    }
    try {
        return Outcome::because(ErrorCode::Inconsistent, reason);
    } catch (const std::bad_alloc&) {
        return Outcome{ErrorCode::OutOfMemory, std::nullopt};
    }
}

// Before changes are written over the file: the archive an interrupted
// append left is put back first, and a writer holding a journal is not
// written over.
Outcome readyToWrite(ArchiveData& archive) {
    if (archive.memory != nullptr || !archive.hasChangesPending()) {
        return Outcome{ErrorCode::NoError, std::nullopt};
    }
    if (archive.journalView != nullptr) {
        return putBackFromJournal(archive);
    }
    return anotherWriterHolds(archive.writtenPath) ? anotherWriter(archive) : Outcome{ErrorCode::NoError, std::nullopt};
}

Outcome writeUnderLock(ArchiveData& archive, bool callerListens);

} // namespace

Outcome writeArchive(ArchiveData& archive, bool callerListens) {
    // Changes are written under the archive's lock, which readers never take.
    ScopedFileLock lock;
    if (archive.memory == nullptr && archive.hasChangesPending() && !lock.take(archive.writtenPath)) {
        return Outcome{errno == ENOMEM ? ErrorCode::OutOfMemory : ErrorCode::OpenFailed, ErrorReason{}};
    }
    return writeUnderLock(archive, callerListens);
}

namespace {

Outcome writeUnderLock(ArchiveData& archive, bool callerListens) {
    const Outcome written{ErrorCode::NoError, std::nullopt};
    if (!archive.fileUnchanged()) {
        if (archive.hasChangesPending()) {
            return Outcome::because(ErrorCode::Inconsistent, "the file changed on disk since it was opened");
        }
        // Nothing of the caller's to write; libzip may still hold the removed
        // slots of a discard, which are not worth a write.
        letGo(archive);
        return written;
    }
    // No file was there and nothing asks for one. libzip would still remove
    // the file for the removed slots an undo leaves behind, which fails on
    // Windows once the file's folder is gone too.
    if (archive.memory == nullptr && !archive.openedFile.present && !archive.hasChangesPending()) {
        letGo(archive);
        return written;
    }
    if (!streamedContentReady(archive)) {
        return Outcome::because(ErrorCode::ReadError, contentReadBefore);
    }
    const Outcome ready = readyToWrite(archive);
    if (ready.failed()) {
        return ready;
    }
    if (keepsOnlyAComment(archive)) {
        ErrorReason reason;
        const ErrorCode commented = writeArchiveWithoutEntries(archive.zipArchive, archive.origin(), archive.openFlags,
                                                               pendingArchiveComment(archive), reason);
        if (commented != ErrorCode::NoError) {
            return Outcome{commented, reason};
        }
    }
    if (archive.zipArchive != nullptr) {
        // Compresses while libzip writes; after a failed write the entries read
        // as their content again.
        const std::unique_ptr<CompressionWindow> window = compressPendingContent(archive);
        registerCallbacks(archive, callerListens);
        if (zip_close(archive.zipArchive) != 0) {
            return archive.fileWrites.anotherWriter ? anotherWriter(archive) : failedWrite(archive);
        }
    }
    archive.zipArchive = nullptr;
    return written;
}

} // namespace

namespace {

// What the write of the file did.
std::string describeFileWrite(const ArchiveData& archive, int entries) {
    if (archive.memory != nullptr) {
        return "wrote the archive in memory";
    }
    switch (archive.fileWrites.path) {
    case WritePath::Appended: {
        const int added = entries - archive.openedEntryCount;
        if (added == 0) {
            return "changed the archive comment in place";
        }
        return "appended " + std::to_string(added) + (added == 1 ? " entry" : " entries") + " in place";
    }
    case WritePath::Rewritten:
        if (!archive.fileWrites.declined.empty()) {
            return "rewrote the whole archive, as " + archive.fileWrites.declined;
        }
        return archive.openedEntryCount == 0 ? "wrote the whole archive"
                                             : "rewrote the whole archive, as entries already in it changed";
    case WritePath::Removed:
        return "removed the archive's file, as no entry is left";
    case WritePath::None:
        break;
    }
    return {};
}

} // namespace

std::string describeWrite(const ArchiveData& archive, int entries) {
    const std::string done = describeFileWrite(archive, entries);
    return archive.restoredFromJournal ? "put back the archive an interrupted append had left; " + done : done;
}

ErrorCode discardPendingChanges(ArchiveData& archive) {
    const ErrorCode result = detail::discardChanges(archive.zipArchive, archive.origin(), archive.openFlags,
                                                    archive.fileUnchanged(), archive.openedEntryCount);
    archive.discarded(result == ErrorCode::NoError);
    return result;
}

} // namespace Zip::detail
