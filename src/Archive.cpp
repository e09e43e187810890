#include "zip/Archive.h"

#include <map>

#include <zip.h>

#include "EntryReader.h"
#include "FileSource.h"
#include "Libzip.h"
#include "LibzipQuirks.h"

namespace Zip {

using detail::checkLiveEntry;
using detail::entryIndex;
using detail::isLiveEntry;
using detail::lastError;

namespace {

// What an entry's new content is made of: the caller's buffer, kept alive
// while libzip may still read it, and the libzip source made from it (owned by
// libzip; kept here so the entry can be rebuilt around it).
struct PendingContent {
    Buffer buffer;
    zip_source_t* source = nullptr;
};

// A stored comment is at most 65535 bytes; entry comments carry a zero byte
// after the text.
constexpr std::size_t maxCommentLength = 65535;

// Whether a path ends in a separator of the platform's own path syntax.
bool endsInSeparator(const std::string& path) {
    const char last = path.back();
#if defined(_WIN32)
    return last == '/' || last == '\\';
#else
    return last == '/';
#endif
}

int liveEntryCount(zip_t* za) {
    const auto entries = static_cast<int>(zip_get_num_entries(za, 0));
    int live = 0;
    for (int index = 0; index < entries; ++index) {
        live += isLiveEntry(za, index) ? 1 : 0;
    }
    return live;
}

// The comment bytes as stored, or null when there is none.
const char* rawComment(zip_t* za, int index, zip_uint32_t& length) {
    length = 0;
    const char* bytes = zip_file_get_comment(za, entryIndex(index), &length, ZIP_FL_ENC_RAW);
    return length > 0 ? bytes : nullptr;
}

std::string textUpToZero(const char* bytes, std::size_t length) {
    if (bytes == nullptr) {
        return std::string();
    }
    std::size_t end = 0;
    while (end < length && bytes[end] != '\0') {
        ++end;
    }
    return std::string(bytes, end);
}

// Hands each piece to the caller's sink, which may stop the read.
class ChunkForwarder final : public detail::EntrySink {
public:
    explicit ChunkForwarder(const Archive::ChunkSink& sink) : sink(sink) {}

    ErrorCode begin(const zip_stat_t&) override { return ErrorCode::NoError; }

    ErrorCode take(const char* bytes, std::size_t size) override {
        return sink(bytes, size) ? ErrorCode::NoError : ErrorCode::WriteError;
    }

private:
    const Archive::ChunkSink& sink;
};

} // namespace

// The record's counts and flags change only through its members, each named
// for the event that changes them.
struct ArchiveData {
    std::string filePath;
    zip_t* zipArchive = nullptr;
    int refCount = 0;
    // The live entries (entries of every kind, whatever the name says):
    // changed only by opened, discarded, added and removed.
    int fileCount = 0;
    std::map<int, PendingContent> sourceBuffers;
    int openFlags = 0;
    // The number of entries the file had when it was opened.
    int openedEntryCount = 0;
    // Whether the archive comment was removed since the archive was written
    // (libzip 1.7.3 keeps answering it).
    bool archiveCommentRemoved = false;

    void opened(zip_t* za, const std::string& path, int flags) {
        zipArchive = za;
        filePath = path;
        openFlags = flags;
        openedEntryCount = static_cast<int>(zip_get_num_entries(za, 0));
        fileCount = openedEntryCount;
        archiveCommentRemoved = false;
    }

    // Every pending change is gone: written by a close, or discarded.
    void changesGone() {
        sourceBuffers.clear();
        archiveCommentRemoved = false;
    }

    void discarded(bool succeeded) {
        // The sources that pointed at the kept buffers are gone only on
        // success.
        if (succeeded) {
            changesGone();
        }
        fileCount = liveEntryCount(zipArchive);
    }

    void added(int index, const Buffer& buffer, zip_source_t* source) {
        sourceBuffers[index] = PendingContent{buffer, source};
        ++fileCount;
    }

    void removed(int index) {
        // zip_delete dropped the entry's source, so its bytes are no longer
        // read.
        sourceBuffers.erase(index);
        --fileCount;
    }

    // Writes an entry's comment around its pending content; if that content
    // was lost, its buffer is no longer read.
    ErrorCode writeComment(int index, const char* bytes, zip_uint16_t length) {
        const auto kept = sourceBuffers.find(index);
        zip_source_t* none = nullptr;
        zip_source_t*& source = kept != sourceBuffers.end() ? kept->second.source : none;
        const ErrorCode result = detail::setEntryComment(zipArchive, index, bytes, length, source);
        if (kept != sourceBuffers.end() && kept->second.source == nullptr) {
            sourceBuffers.erase(kept);
        }
        return result;
    }
};

Archive::Archive() : d(new ArchiveData) {
    incr();
}

Archive::Archive(const Archive& other) : d(other.d) {
    incr();
}

Archive::~Archive() {
    decr();
}

Archive& Archive::operator=(const Archive& other) {
    if (d != other.d) {
        decr();
        d = other.d;
        incr();
    }
    return *this;
}

bool Archive::operator==(const Archive& other) const {
    return d == other.d;
}

bool Archive::operator!=(const Archive& other) const {
    return d != other.d;
}

ErrorCode Archive::open(const std::string& path, bool create) {
    if (d->zipArchive != nullptr) {
        return ErrorCode::ArchiveAlreadyOpened;
    }
    // Neither names a file: libzip would create an archive there that no
    // close can ever write.
    if (path.empty() || endsInSeparator(path)) {
        return ErrorCode::InvalidArgument;
    }
    const int flags = create ? ZIP_CREATE : 0;
    int error = 0;
    zip_t* za = zip_open(path.c_str(), flags, &error);
    if (za == nullptr) {
        return detail::failure(error);
    }
    d->opened(za, path, flags);
    return ErrorCode::NoError;
}

ErrorCode Archive::close() {
    if (d->zipArchive != nullptr) {
        if (zip_close(d->zipArchive) != 0) {
            return lastError(d->zipArchive);
        }
        d->zipArchive = nullptr;
    }
    // Only now: libzip read the kept buffers while it wrote the archive.
    d->changesGone();
    return ErrorCode::NoError;
}

ErrorCode Archive::unchangeAll() {
    if (d->zipArchive == nullptr) {
        return ErrorCode::ArchiveClosed;
    }
    const ErrorCode result = detail::discardChanges(d->zipArchive, d->filePath, d->openFlags, d->openedEntryCount);
    d->discarded(result == ErrorCode::NoError);
    return result;
}

bool Archive::isOpened() const {
    return d->zipArchive != nullptr;
}

bool Archive::isClosed() const {
    return d->zipArchive == nullptr;
}

unsigned int Archive::size() const {
    return isOpened() ? static_cast<unsigned int>(d->fileCount) : 0;
}

std::string Archive::getArchiveFilePath() const {
    return d->filePath;
}

bool Archive::exists(const std::string& name) const {
    return isOpened() && zip_name_locate(d->zipArchive, name.c_str(), 0) != -1;
}

bool Archive::exists(ArchiveIterator it) const {
    return isLiveIndex(it.index);
}

bool Archive::isLiveIndex(int index) const {
    return isOpened() && isLiveEntry(d->zipArchive, index);
}

std::string Archive::getName(ArchiveIterator it) {
    if (isClosed() || it.index < 0) {
        return std::string();
    }
    const char* name = zip_get_name(d->zipArchive, entryIndex(it.index), 0);
    return name != nullptr ? std::string(name) : std::string();
}

ErrorCode Archive::rename(ArchiveIterator it, const std::string& newName) {
    zip_t* za = d->zipArchive;
    const ErrorCode checked = checkLiveEntry(za, it.index);
    if (checked != ErrorCode::NoError) {
        return checked;
    }
    return detail::renameEntry(za, it.index, newName);
}

ErrorCode Archive::setComment(ArchiveIterator it, const std::string& text) {
    const ErrorCode checked = checkLiveEntry(d->zipArchive, it.index);
    if (checked != ErrorCode::NoError) {
        return checked;
    }
    // The stored form is the text and one zero byte, within 16 bits.
    if (text.size() >= maxCommentLength) {
        return ErrorCode::InvalidArgument;
    }
    return d->writeComment(it.index, text.c_str(), static_cast<zip_uint16_t>(text.size() + 1));
}

std::string Archive::getComment(ArchiveIterator it) const {
    if (isClosed() || it.index < 0) {
        return std::string();
    }
    zip_uint32_t length = 0;
    const char* bytes = rawComment(d->zipArchive, it.index, length);
    return textUpToZero(bytes, length);
}

ErrorCode Archive::removeComment(ArchiveIterator it) {
    zip_t* za = d->zipArchive;
    const ErrorCode checked = checkLiveEntry(za, it.index);
    if (checked != ErrorCode::NoError) {
        return checked;
    }
    return d->writeComment(it.index, nullptr, 0);
}

ErrorCode Archive::setArchiveComment(const std::string& text) {
    zip_t* za = d->zipArchive;
    if (za == nullptr) {
        return ErrorCode::ArchiveClosed;
    }
    if (text.size() >= maxCommentLength) {
        return ErrorCode::InvalidArgument;
    }
    const ErrorCode result = detail::setArchiveComment(za, text);
    if (result == ErrorCode::NoError) {
        d->archiveCommentRemoved = text.empty();
    }
    return result;
}

std::string Archive::getArchiveComment() const {
    if (isClosed()) {
        return std::string();
    }
    int length = 0;
    const char* bytes = detail::archiveComment(d->zipArchive, d->archiveCommentRemoved, length);
    return length > 0 ? textUpToZero(bytes, static_cast<std::size_t>(length)) : std::string();
}

ErrorCode Archive::removeArchiveComment() {
    zip_t* za = d->zipArchive;
    if (za == nullptr) {
        return ErrorCode::ArchiveClosed;
    }
    const ErrorCode result = detail::setArchiveComment(za, std::string());
    if (result == ErrorCode::NoError) {
        d->archiveCommentRemoved = true;
    }
    return result;
}

ErrorCode Archive::add(const std::string& name, const Buffer& buffer) {
    zip_t* za = d->zipArchive;
    if (za == nullptr) {
        return ErrorCode::ArchiveClosed;
    }
    // The slot exists before libzip holds the bytes, so keeping the buffer
    // cannot fail afterwards.
    const int index = sizeIncludingRemovedFiles();
    const auto [slot, inserted] = d->sourceBuffers.try_emplace(index);
    zip_source_t* source = getZipBuffer(buffer);
    if (zip_file_add(za, name.c_str(), source, 0) < 0) {
        const ErrorCode failed = lastError(za);
        zip_source_free(source);
        if (inserted) {
            d->sourceBuffers.erase(slot);
        }
        return failed;
    }
    d->added(index, buffer, source);
    return ErrorCode::NoError;
}

ErrorCode Archive::replace(ArchiveIterator it, const Buffer& buffer) {
    zip_t* za = d->zipArchive;
    const int index = it.index;
    const ErrorCode checked = checkLiveEntry(za, index);
    if (checked != ErrorCode::NoError) {
        return checked;
    }
    // As in add: the slot exists before libzip holds the new bytes.
    const auto [slot, inserted] = d->sourceBuffers.try_emplace(index);
    zip_source_t* source = getZipBuffer(buffer);
    if (source == nullptr) {
        if (inserted) {
            d->sourceBuffers.erase(slot);
        }
        return ErrorCode::InvalidArgument;
    }
    const ErrorCode result = detail::replaceContent(za, index, source, slot->second.source);
    if (result != ErrorCode::NoError) {
        zip_source_free(source);
        // A slot whose earlier content was lost on the way keeps nothing.
        if (inserted || slot->second.source == nullptr) {
            d->sourceBuffers.erase(slot);
        }
        return result;
    }
    slot->second = PendingContent{buffer, source};
    return ErrorCode::NoError;
}

ErrorCode Archive::remove(ArchiveIterator it) {
    zip_t* za = d->zipArchive;
    const ErrorCode checked = checkLiveEntry(za, it.index);
    if (checked != ErrorCode::NoError) {
        return checked;
    }
    const ErrorCode result = convertToErrorCode(zip_delete(za, entryIndex(it.index)));
    if (result != ErrorCode::NoError) {
        return result;
    }
    d->removed(it.index);
    return ErrorCode::NoError;
}

ErrorCode Archive::read(ArchiveIterator it, Buffer& buffer) const {
    ErrorCode result;
    buffer = Buffer::createFromLibZipFile(*this, it, result);
    return result;
}

ErrorCode Archive::readChunks(ArchiveIterator it, const ChunkSink& sink) const {
    if (d->zipArchive == nullptr) {
        return ErrorCode::ArchiveClosed;
    }
    ChunkForwarder forwarder(sink);
    return detail::readEntry(d->zipArchive, it.index, forwarder);
}

ErrorCode Archive::stat(ArchiveIterator it, EntryInfo& info) const {
    zip_t* za = d->zipArchive;
    if (za == nullptr) {
        return ErrorCode::ArchiveClosed;
    }
    zip_stat_t stat;
    zip_stat_init(&stat);
    if (zip_stat_index(za, entryIndex(it.index), 0, &stat) != 0) {
        return lastError(za);
    }
    EntryInfo result;
    if ((stat.valid & ZIP_STAT_NAME) != 0 && stat.name != nullptr) {
        result.name = stat.name;
    }
    if ((stat.valid & ZIP_STAT_SIZE) != 0) {
        result.size = stat.size;
    }
    if ((stat.valid & ZIP_STAT_COMP_SIZE) != 0) {
        result.compressedSize = stat.comp_size;
    }
    if ((stat.valid & ZIP_STAT_CRC) != 0) {
        result.crc = stat.crc;
    }
    if ((stat.valid & ZIP_STAT_MTIME) != 0) {
        result.modified = stat.mtime;
    }
    if ((stat.valid & ZIP_STAT_COMP_METHOD) != 0) {
        result.compressionMethod = static_cast<std::uint16_t>(stat.comp_method);
    }
    if ((stat.valid & ZIP_STAT_ENCRYPTION_METHOD) != 0) {
        result.encrypted = stat.encryption_method != ZIP_EM_NONE;
    }
    info = result;
    return ErrorCode::NoError;
}

ArchiveIterator Archive::find(const std::string& name) const {
    // libzip finds only live entries, so the result needs no settling.
    const int index = isOpened() ? static_cast<int>(zip_name_locate(d->zipArchive, name.c_str(), 0)) : -1;
    return ArchiveIterator(index, *this, false, ArchiveIterator::Settled{});
}

ArchiveIterator Archive::begin() const {
    return ArchiveIterator(0, *this, false);
}

ArchiveIterator Archive::end() const {
    return ArchiveIterator(sizeIncludingRemovedFiles(), *this, false, ArchiveIterator::Settled{});
}

ArchiveIterator Archive::rbegin() const {
    return ArchiveIterator(sizeIncludingRemovedFiles() - 1, *this, true);
}

ArchiveIterator Archive::rend() const {
    return ArchiveIterator(-1, *this, true, ArchiveIterator::Settled{});
}

void Archive::incr() {
    ++d->refCount;
}

void Archive::decr() {
    if (--d->refCount > 0) {
        return;
    }
    // The last holder: write what is pending. Nobody hears the outcome; a
    // handle that could not be written is discarded, so nothing leaks.
    if (d->zipArchive != nullptr && zip_close(d->zipArchive) != 0) {
        zip_discard(d->zipArchive);
    }
    delete d;
}

int Archive::sizeIncludingRemovedFiles() const {
    return isOpened() ? static_cast<int>(zip_get_num_entries(d->zipArchive, 0)) : 0;
}

zip* Archive::getZipArchive() {
    return d->zipArchive;
}

ErrorCode Archive::convertToErrorCode(int result) {
    if (result == -1) {
        return lastError(d->zipArchive);
    }
    return ErrorCode::NoError;
}

zip_source* Archive::getZipBuffer(const Buffer& buffer) {
    if (buffer.isFileBuffer()) {
        return detail::createFileSource(d->zipArchive, buffer.filename());
    }
    return zip_source_buffer(d->zipArchive, buffer.data(), static_cast<zip_uint64_t>(buffer.size()), 0);
}

} // namespace Zip
