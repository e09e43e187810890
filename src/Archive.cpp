#include "zip/Archive.h"

#include <map>

#include <zip.h>

#include "EntryReader.h"
#include "FileSource.h"
#include "Libzip.h"

namespace Zip {

using detail::entryIndex;
using detail::lastError;

namespace {

// What an entry's new content is made of: the caller's buffer, kept alive
// while libzip may still read it, and the libzip source made from it (owned by
// libzip; kept here so the entry can be rebuilt around it).
struct PendingContent {
    Buffer buffer;
    zip_source_t* source = nullptr;
};

constexpr std::size_t maxCommentLength = 65535;

bool isSeparator(char c) {
#if defined(_WIN32)
    return c == '/' || c == '\\';
#else
    return c == '/';
#endif
}

bool isLive(zip_t* za, int index) {
    return index >= 0 && zip_get_name(za, entryIndex(index), 0) != nullptr;
}

int liveEntryCount(zip_t* za) {
    const auto entries = static_cast<int>(zip_get_num_entries(za, 0));
    int live = 0;
    for (int index = 0; index < entries; ++index) {
        live += isLive(za, index) ? 1 : 0;
    }
    return live;
}

// Changes go only to live entries of an open archive: libzip 1.7.3 accepts a
// rename of a removed entry and brings it back half-alive.
ErrorCode checkLiveEntry(zip_t* za, int index) {
    if (za == nullptr) {
        return ErrorCode::ArchiveClosed;
    }
    if (index < 0 || index >= zip_get_num_entries(za, 0)) {
        return ErrorCode::InvalidArgument;
    }
    return isLive(za, index) ? ErrorCode::NoError : ErrorCode::EntryDeleted;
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

} // namespace

struct ArchiveData {
    std::string filePath;
    zip_t* zipArchive = nullptr;
    int refCount = 0;
    int fileCount = 0;
    std::map<int, PendingContent> sourceBuffers;
    int openFlags = 0;
    // The number of entries the file had when it was opened.
    int openedEntryCount = 0;
    // libzip 1.7.3 keeps answering the old archive comment after its removal
    // until the archive is written.
    bool archiveCommentRemoved = false;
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
    if (path.empty() || isSeparator(path.back())) {
        return ErrorCode::InvalidArgument;
    }
    const int flags = create ? ZIP_CREATE : 0;
    int error = 0;
    zip_t* za = zip_open(path.c_str(), flags, &error);
    if (za == nullptr) {
        return detail::failure(error);
    }
    d->zipArchive = za;
    d->filePath = path;
    d->openFlags = flags;
    d->openedEntryCount = static_cast<int>(zip_get_num_entries(za, 0));
    d->fileCount = d->openedEntryCount;
    d->archiveCommentRemoved = false;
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
    d->sourceBuffers.clear();
    d->archiveCommentRemoved = false;
    return ErrorCode::NoError;
}

ErrorCode Archive::unchangeAll() {
    zip_t* za = d->zipArchive;
    if (za == nullptr) {
        return ErrorCode::ArchiveClosed;
    }
    ErrorCode result;
    // libzip 1.7.3 keeps the slots of entries added since opening after
    // zip_unchange_all, and every later close of such an archive fails. Start
    // again from the file instead, when it can be opened.
    int error = 0;
    zip_t* reopened = zip_get_num_entries(za, 0) > d->openedEntryCount
                          ? zip_open(d->filePath.c_str(), d->openFlags, &error)
                          : nullptr;
    if (reopened != nullptr) {
        zip_discard(za);
        d->zipArchive = za = reopened;
        d->openedEntryCount = static_cast<int>(zip_get_num_entries(za, 0));
    } else if (zip_unchange_all(za) != 0) {
        result = lastError(za);
    }
    // The sources that pointed at the kept buffers are gone only on success.
    if (result == ErrorCode::NoError) {
        d->sourceBuffers.clear();
        d->archiveCommentRemoved = false;
    }
    d->fileCount = liveEntryCount(za);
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
    return isOpened() && isLive(d->zipArchive, index);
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
    // libzip 1.7.3 reads the byte before an empty old or new name.
    const char* oldName = zip_get_name(za, entryIndex(it.index), 0);
    if (newName.empty() || oldName == nullptr || *oldName == '\0') {
        return ErrorCode::InvalidArgument;
    }
    return convertToErrorCode(zip_file_rename(za, entryIndex(it.index), newName.c_str(), 0));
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
    return writeComment(it.index, text.c_str(), static_cast<unsigned>(text.size() + 1));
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
    return writeComment(it.index, nullptr, 0);
}

ErrorCode Archive::setArchiveComment(const std::string& text) {
    zip_t* za = d->zipArchive;
    if (za == nullptr) {
        return ErrorCode::ArchiveClosed;
    }
    if (text.size() >= maxCommentLength) {
        return ErrorCode::InvalidArgument;
    }
    // libzip 1.7.3 refuses an archive comment holding a zero byte, so the
    // archive comment goes in without one.
    const char* bytes = text.empty() ? nullptr : text.data();
    const ErrorCode result =
        convertToErrorCode(zip_set_archive_comment(za, bytes, static_cast<zip_uint16_t>(text.size())));
    if (result == ErrorCode::NoError) {
        d->archiveCommentRemoved = text.empty();
    }
    return result;
}

std::string Archive::getArchiveComment() const {
    if (isClosed() || d->archiveCommentRemoved) {
        return std::string();
    }
    int length = 0;
    const char* bytes = zip_get_archive_comment(d->zipArchive, &length, ZIP_FL_ENC_RAW);
    return length > 0 ? textUpToZero(bytes, static_cast<std::size_t>(length)) : std::string();
}

ErrorCode Archive::removeArchiveComment() {
    zip_t* za = d->zipArchive;
    if (za == nullptr) {
        return ErrorCode::ArchiveClosed;
    }
    const ErrorCode result = convertToErrorCode(zip_set_archive_comment(za, nullptr, 0));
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
    slot->second = PendingContent{buffer, source};
    ++d->fileCount;
    return ErrorCode::NoError;
}

ErrorCode Archive::replace(ArchiveIterator it, const Buffer& buffer) {
    zip_t* za = d->zipArchive;
    const int index = it.index;
    // libzip 1.7.3 would give a removed entry new content and make it live.
    const ErrorCode checked = checkLiveEntry(za, index);
    if (checked != ErrorCode::NoError) {
        return checked;
    }
    const auto [slot, inserted] = d->sourceBuffers.try_emplace(index);
    zip_source_t* source = getZipBuffer(buffer);
    if (source == nullptr) {
        if (inserted) {
            d->sourceBuffers.erase(slot);
        }
        return ErrorCode::InvalidArgument;
    }
    zip_uint32_t oldLength = 0;
    const char* oldBytes = rawComment(za, index, oldLength);
    const std::string oldComment = oldBytes != nullptr ? std::string(oldBytes, oldLength) : std::string();
    // The comment goes first: changing it after new content reaches libzip
    // 1.7.3's free of the comment shared with the entry's original record.
    writeComment(index, nullptr, 0);
    if (zip_file_replace(za, entryIndex(index), source, 0) != 0) {
        const ErrorCode failed = lastError(za);
        zip_source_free(source);
        if (!oldComment.empty()) {
            writeComment(index, oldComment.data(), static_cast<unsigned>(oldComment.size()));
        }
        if (inserted) {
            d->sourceBuffers.erase(slot);
        }
        return failed;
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
    // zip_delete dropped the entry's source, so its bytes are no longer read.
    d->sourceBuffers.erase(it.index);
    --d->fileCount;
    return ErrorCode::NoError;
}

ErrorCode Archive::read(ArchiveIterator it, Buffer& buffer) const {
    ErrorCode result;
    buffer = Buffer::createFromLibZipFile(*this, it, result);
    return result;
}

namespace {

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

// libzip 1.7.3 mishandles a comment change on an entry read from the file once
// anything else made it copy the entry's directory record (a rename, new
// content, or even a failed close): it frees the comment it shares with the
// original record, and a comment set back to the original is dropped. So the
// entry is first reverted to its original record, the comment is set there,
// and the name and content are put back on top.
ErrorCode Archive::writeComment(int index, const char* bytes, unsigned length) {
    zip_t* za = d->zipArchive;
    const zip_uint64_t entry = entryIndex(index);
    const auto commentLength = static_cast<zip_uint16_t>(length);
    const char* unchangedName = zip_get_name(za, entry, ZIP_FL_UNCHANGED | ZIP_FL_ENC_RAW);
    if (unchangedName == nullptr) {
        // Added since opening: nothing is shared with a record from the file.
        return convertToErrorCode(zip_file_set_comment(za, entry, bytes, commentLength, 0));
    }
    const std::string originalName = unchangedName;
    const std::string currentName = zip_get_name(za, entry, ZIP_FL_ENC_RAW);
    zip_uint32_t previousLength = 0;
    const char* previousBytes = rawComment(za, index, previousLength);
    const std::string previousComment =
        previousBytes != nullptr ? std::string(previousBytes, previousLength) : std::string();
    const auto content = d->sourceBuffers.find(index);
    zip_source_t* source = content != d->sourceBuffers.end() ? content->second.source : nullptr;

    // Reverting restores the original name; another entry holding it now is
    // moved aside meanwhile.
    const bool renamed = currentName != originalName;
    const zip_int64_t occupant = renamed ? zip_name_locate(za, originalName.c_str(), 0) : -1;
    if (occupant >= 0) {
        std::string parked = originalName;
        do {
            parked.insert(0, "\x01zipkit-parked:");
        } while (zip_name_locate(za, parked.c_str(), 0) >= 0);
        if (zip_file_rename(za, static_cast<zip_uint64_t>(occupant), parked.c_str(), 0) != 0) {
            return lastError(za);
        }
    }
    if (source != nullptr) {
        zip_source_keep(source);
    }
    ErrorCode result;
    if (zip_unchange(za, entry) != 0) {
        result = lastError(za);
        zip_source_free(source);
    } else {
        if (zip_file_set_comment(za, entry, bytes, commentLength, 0) != 0) {
            result = lastError(za);
            zip_file_set_comment(za, entry, previousComment.empty() ? nullptr : previousComment.data(),
                                 static_cast<zip_uint16_t>(previousComment.size()), 0);
        }
        if (renamed) {
            zip_file_rename(za, entry, currentName.c_str(), 0);
        }
        if (source != nullptr && zip_file_replace(za, entry, source, 0) != 0) {
            zip_source_free(source);
            content->second.source = nullptr;
        }
    }
    if (occupant >= 0) {
        zip_file_rename(za, static_cast<zip_uint64_t>(occupant), originalName.c_str(), 0);
    }
    return result;
}

} // namespace Zip
