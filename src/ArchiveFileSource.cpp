#include "ArchiveFileSource.h"

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <new>
#include <vector>

#include "AppendJournal.h"
#include "AppendedDirectory.h"
#include "DurableFile.h"
#include "FileAccess.h"
#include "SourceCallbacks.h"

namespace Zip::detail {

namespace {

// libzip writes an entry's header fields in pieces of a few bytes; they are
// gathered into writes of this size.
constexpr std::size_t writeBufferSize = 256 * 1024;

// A file written through a buffer: the temporary file, or the archive's
// own for an append in place. libzip writes each entry's
// local header, then its data, then seeks back to write the header again
// with the sizes and forth to the end: seeks that stay within the buffered
// bytes move in the buffer alone, so a small entry costs no call at all.
class BufferedOutput {
public:
    // Reserved whole, so that no write allocates (nor throws through
    // libzip). False for want of memory.
    bool reserve() {
        try {
            buffered.reserve(writeBufferSize);
        } catch (const std::bad_alloc&) {
            return false;
        }
        return true;
    }

    // Writes go to to, whose position is at.
    void start(OutputFile& to, std::int64_t at) {
        file = &to;
        buffered.clear();
        base = at;
        furthest = at;
        cursor = 0;
    }

    bool write(const char* bytes, std::size_t length) {
        while (length > 0) {
            if (cursor == writeBufferSize && !flush()) {
                return false;
            }
            const std::size_t piece = std::min(length, writeBufferSize - cursor);
            if (cursor + piece > buffered.size()) {
                buffered.resize(cursor + piece);
            }
            std::memcpy(buffered.data() + cursor, bytes, piece);
            cursor += piece;
            bytes += piece;
            length -= piece;
        }
        return true;
    }

    bool seek(std::int64_t offset, int whence) {
        const std::int64_t target = whence == SEEK_SET ? offset : whence == SEEK_CUR ? tell() + offset : -1;
        if (target >= base && target <= base + static_cast<std::int64_t>(buffered.size())) {
            cursor = static_cast<std::size_t>(target - base);
            return true;
        }
        if (!flush()) {
            return false;
        }
        return whence == SEEK_END ? file->seek(offset, SEEK_END, base) : file->seek(target, SEEK_SET, base);
    }

    std::int64_t tell() const { return base + static_cast<std::int64_t>(cursor); }

    // Where the bytes written end: the file's new end.
    std::int64_t end() const { return std::max(furthest, base + static_cast<std::int64_t>(buffered.size())); }

    // Hands the buffered bytes to the file, which is then at tell().
    bool flush() {
        if (buffered.empty()) {
            return true;
        }
        if (!file->write(buffered.data(), buffered.size())) {
            return false;
        }
        std::int64_t at = base + static_cast<std::int64_t>(buffered.size());
        furthest = std::max(furthest, at);
        if (cursor != buffered.size() && !file->seek(tell(), SEEK_SET, at)) {
            return false;
        }
        base = at;
        buffered.clear();
        cursor = 0;
        return true;
    }

    void drop() { buffered.clear(); }

private:
    OutputFile* file = nullptr;
    // The bytes from the file offset base on, not yet written; the next
    // write goes to cursor within them.
    std::vector<char> buffered;
    std::int64_t base = 0;
    std::size_t cursor = 0;
    std::int64_t furthest = 0;
};

// The state of the archive's source, in the library's shape of sources
// (SourceCallbacks.h) with libzip's write commands besides, which is why it
// answers every command itself.
class ArchiveFile : public SourceState {
public:
    ArchiveFile(zip_source_t* reading, std::string path, FileWrites* writes)
        : reading(reading), path(std::move(path)), writes(writes) {}
    ~ArchiveFile() { zip_source_free(reading); }

    static zip_int64_t call(void* state, void* data, zip_uint64_t length, zip_source_cmd_t command) {
        auto* file = static_cast<ArchiveFile*>(state);
        if (command == ZIP_SOURCE_FREE) {
            delete file;
            return 0;
        }
        // No exception crosses libzip's C code; each step that allocates
        // answers for itself, this is the last guard.
        try {
            return file->isWriteCommand(command) ? file->writeCommand(data, length, command)
                                                 : file->readCommand(data, length, command);
        } catch (const std::bad_alloc&) {
            return file->failWith(ZIP_ER_MEMORY);
        }
    }

    void madeInto(zip_source_t* source) { self = source; }

private:
    static bool isWriteCommand(zip_source_cmd_t command) {
        switch (command) {
        case ZIP_SOURCE_BEGIN_WRITE:
        case ZIP_SOURCE_BEGIN_WRITE_CLONING:
        case ZIP_SOURCE_WRITE:
        case ZIP_SOURCE_SEEK_WRITE:
        case ZIP_SOURCE_TELL_WRITE:
        case ZIP_SOURCE_COMMIT_WRITE:
        case ZIP_SOURCE_ROLLBACK_WRITE:
        case ZIP_SOURCE_REMOVE:
            return true;
        default:
            return false;
        }
    }

    // Reads go to libzip's own source of the file.
    zip_int64_t readCommand(void* data, zip_uint64_t length, zip_source_cmd_t command) {
        switch (command) {
        case ZIP_SOURCE_OPEN:
            return fromReading(zip_source_open(reading));
        case ZIP_SOURCE_READ:
            return fromReading(zip_source_read(reading, data, length));
        case ZIP_SOURCE_CLOSE:
            closedForCommit = writing;
            return fromReading(zip_source_close(reading));
        case ZIP_SOURCE_STAT:
            if (length < sizeof(zip_stat_t)) {
                return failWith(ZIP_ER_INVAL);
            }
            return fromReading(zip_source_stat(reading, static_cast<zip_stat_t*>(data)) < 0
                                   ? -1
                                   : static_cast<zip_int64_t>(sizeof(zip_stat_t)));
        case ZIP_SOURCE_SEEK: {
            const auto* args = ZIP_SOURCE_GET_ARGS(zip_source_args_seek_t, data, length, &error);
            return args == nullptr ? -1 : fromReading(zip_source_seek(reading, args->offset, args->whence));
        }
        case ZIP_SOURCE_TELL:
            return fromReading(zip_source_tell(reading));
        case ZIP_SOURCE_ERROR:
            return zip_error_to_data(&error, data, length);
        case ZIP_SOURCE_SUPPORTS:
            return supported();
        // An archive without entries is removed, as by libzip's file source.
        case ZIP_SOURCE_ACCEPT_EMPTY:
            return 0;
        default:
            return failWith(ZIP_ER_OPNOTSUPP);
        }
    }

    zip_int64_t writeCommand(void* data, zip_uint64_t length, zip_source_cmd_t command) {
        switch (command) {
        case ZIP_SOURCE_BEGIN_WRITE:
            return beginWrite();
        case ZIP_SOURCE_BEGIN_WRITE_CLONING:
            return beginAppend(length);
        case ZIP_SOURCE_WRITE:
            directory.wrote(static_cast<const char*>(data), static_cast<std::size_t>(length));
            return write(static_cast<const char*>(data), length);
        case ZIP_SOURCE_SEEK_WRITE: {
            const auto* args = ZIP_SOURCE_GET_ARGS(zip_source_args_seek_t, data, length, &error);
            if (args == nullptr) {
                return -1;
            }
            directory.sought();
            return output.seek(args->offset, args->whence) ? 0 : failWith(ZIP_ER_SEEK, errno);
        }
        case ZIP_SOURCE_TELL_WRITE:
            directory.toldPosition(output.tell());
            return output.tell();
        case ZIP_SOURCE_COMMIT_WRITE: {
            zip_int64_t committed = -1;
            try {
                committed = commit();
            } catch (const std::bad_alloc&) {
                committed = failWith(ZIP_ER_MEMORY);
            }
            writing = false;
            // libzip stopped reading the archive for the commit; after one
            // that failed and left the old file, a later close copies
            // entries from it again. (A new file in its place is another's.)
            if (committed < 0 && closedForCommit && !replaced) {
                zip_source_open(self);
            }
            closedForCommit = false;
            return committed;
        }
        case ZIP_SOURCE_ROLLBACK_WRITE:
            writing = false;
            output.drop();
            if (appending) {
                inPlace.rollback(writes->durable);
            } else {
                temporary.discard();
            }
            return 0;
        case ZIP_SOURCE_REMOVE:
            if (!mayChangeFile()) {
                return failWith(ZIP_ER_OPEN, errno);
            }
            if (!removeFile(path, writes->durable)) {
                return failWith(ZIP_ER_REMOVE, errno);
            }
            writes->path = WritePath::Removed;
            return 0;
        default:
            return failWith(ZIP_ER_OPNOTSUPP);
        }
    }

    static zip_int64_t supported() {
        return zip_source_make_command_bitmap(
            ZIP_SOURCE_OPEN, ZIP_SOURCE_READ, ZIP_SOURCE_CLOSE, ZIP_SOURCE_STAT, ZIP_SOURCE_ERROR, ZIP_SOURCE_FREE,
            ZIP_SOURCE_SEEK, ZIP_SOURCE_TELL, ZIP_SOURCE_SUPPORTS, ZIP_SOURCE_BEGIN_WRITE, ZIP_SOURCE_WRITE,
            ZIP_SOURCE_SEEK_WRITE, ZIP_SOURCE_TELL_WRITE, ZIP_SOURCE_COMMIT_WRITE, ZIP_SOURCE_ROLLBACK_WRITE,
            ZIP_SOURCE_REMOVE, ZIP_SOURCE_ACCEPT_EMPTY, ZIP_SOURCE_BEGIN_WRITE_CLONING, -1);
    }

    // A file its owner made read-only is neither replaced nor changed, as
    // other zip tools refuse it, whatever its folder allows; one not there
    // yet is made.
    bool mayChangeFile() const { return mayWriteFile(path) || errno == ENOENT; }

    zip_int64_t beginWrite() {
        if (writes->anotherWriter) {
            return failWith(ZIP_ER_INUSE);
        }
        if (!mayChangeFile()) {
            return failWith(ZIP_ER_OPEN, errno);
        }
        if (!output.reserve()) {
            return failWith(ZIP_ER_MEMORY);
        }
        if (!temporary.create(path)) {
            return errno == ENOMEM ? failWith(ZIP_ER_MEMORY) : failWith(ZIP_ER_TMPOPEN, errno);
        }
        output.start(temporary, 0);
        appending = false;
        writing = true;
        return 0;
    }

    // libzip asks to keep the file's first offset bytes and write the rest
    // (zip_close, alike in 1.7 and 1.11, which never asks it for a
    // torrentzip archive): offset is where the first entry it changes or
    // removes begins, or, when it changes none, where the entry furthest in
    // the file ends, its data descriptor included. Only the latter, with the
    // central directory right there, is an append: the bytes from offset on
    // are then the directory alone, which libzip writes anew from memory and
    // never reads. Declining any other (or where no journal can be written)
    // makes libzip rewrite the archive whole.
    zip_int64_t beginAppend(zip_uint64_t offset) {
        if (!mayChangeFile()) {
            // libzip's rewrite, asked next, answers the same.
            return failWith(ZIP_ER_OPEN, errno);
        }
        std::string declined;
        try {
            declined = startAppend(offset);
        } catch (const std::bad_alloc&) {
            declined = std::strerror(ENOMEM);
        }
        if (!declined.empty()) {
            writes->declined = std::move(declined);
            return failWith(ZIP_ER_OPNOTSUPP);
        }
        output.start(inPlace, static_cast<std::int64_t>(offset));
        directory = DirectoryCapture();
        appending = true;
        writing = true;
        return 0;
    }

    // Empty once the append is begun, else why it is not.
    std::string startAppend(zip_uint64_t offset) {
        if (!writes->inPlace) {
            return "appends in place are turned off";
        }
        if (!InPlaceFile::available) {
            return "appends in place are not made on this system";
        }
        std::string tail;
        if (!output.reserve() || !InPlaceFile::readTail(path, offset, tail)) {
            return std::string("its end could not be read (") + std::strerror(errno) + ")";
        }
        // libzip offers to keep what comes before the first entry it writes
        // again.
        if (tail.compare(0, 4, "PK\x03\x04") == 0) {
            return "entries already in it changed";
        }
        if (!isCentralDirectoryAt(tail, offset)) {
            return "its last entry is not followed by its central directory alone";
        }
        bool heldByAnother = false;
        if (!inPlace.begin(path, offset, tail, writes->durable, heldByAnother)) {
            writes->anotherWriter = heldByAnother;
            return std::string("no journal could be written beside it (") + std::strerror(errno) + ")";
        }
        oldTail = std::move(tail);
        return {};
    }

    zip_int64_t write(const char* bytes, zip_uint64_t length) {
        if (!output.write(bytes, static_cast<std::size_t>(length))) {
            return failWith(ZIP_ER_WRITE, errno);
        }
        return static_cast<zip_int64_t>(length);
    }

    // The new archive reaches the disk before it takes the old one's place;
    // an append cuts the file where its writes end, and on failure puts the
    // old bytes back.
    // The old entries' central records go back as they were, in the place of
    // those libzip wrote anew (AppendedDirectory.h), and end says where the
    // file now ends; where the directory cannot be matched, libzip's stay.
    bool putBackOldRecords(std::int64_t& end) {
        std::int64_t start = 0;
        std::string written;
        end = output.end();
        if (!directory.take(start, written) || start + static_cast<std::int64_t>(written.size()) != end ||
            !keepOldRecords(oldTail, written)) {
            return true;
        }
        end = start + static_cast<std::int64_t>(written.size());
        return output.seek(start, SEEK_SET) && output.write(written.data(), written.size());
    }

    zip_int64_t commit() {
        replaced = false;
        std::int64_t end = 0;
        if ((appending && !putBackOldRecords(end)) || !output.flush()) {
            const int reason = errno;
            output.drop();
            if (appending) {
                inPlace.rollback(writes->durable);
            } else {
                temporary.discard();
            }
            return failWith(ZIP_ER_WRITE, reason);
        }
        if (appending) {
            if (!inPlace.commit(end, writes->durable, replaced)) {
                return failWith(ZIP_ER_WRITE, errno);
            }
            writes->path = WritePath::Appended;
            return 0;
        }
        if (!temporary.close(writes->durable)) {
            return failWith(ZIP_ER_WRITE, errno);
        }
        if (!temporary.replace(path, writes->durable, replaced)) {
            return failWith(replaced ? ZIP_ER_WRITE : ZIP_ER_RENAME, errno);
        }
        writes->path = WritePath::Rewritten;
        return 0;
    }

    // The result of a call to the reading source, whose error becomes this
    // source's on failure.
    zip_int64_t fromReading(zip_int64_t result) { return result < 0 ? failedWith(reading) : result; }

    zip_source_t* reading;
    std::string path;
    FileWrites* writes;
    // The source libzip made of this, and what its commit did to the reads.
    zip_source_t* self = nullptr;
    bool writing = false;
    bool closedForCommit = false;
    bool replaced = false;
    TemporaryFile temporary;
    InPlaceFile inPlace;
    bool appending = false;
    BufferedOutput output;
    // What an append overwrites, and libzip's directory that replaces it.
    std::string oldTail;
    DirectoryCapture directory;
};

} // namespace

zip_source_t* createArchiveFileSource(const std::string& path, FileWrites* writes, zip_error_t* error,
                                      const std::shared_ptr<const JournalView>& view) {
    zip_source_t* reading =
        view != nullptr ? journalViewSource(view, error) : zip_source_file_create(path.c_str(), 0, -1, error);
    if (reading == nullptr) {
        return nullptr;
    }
    FileStatus status;
    if (!regularFileStatus(path, status) && errno != ENOENT) {
        return reading;
    }
    ArchiveFile* file = nullptr;
    try {
        file = new ArchiveFile(reading, path, writes);
    } catch (const std::bad_alloc&) {
        zip_source_free(reading);
        zip_error_set(error, ZIP_ER_MEMORY, 0);
        return nullptr;
    }
    zip_source_t* source = zip_source_function_create(ArchiveFile::call, file, error);
    if (source == nullptr) {
        delete file;
        return nullptr;
    }
    file->madeInto(source);
    return source;
}

} // namespace Zip::detail
