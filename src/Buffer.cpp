#include "zip/Buffer.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstring>
#include <memory>
#include <new>
#include <vector>

#include <zip.h>

#include "zip/Archive.h"

#include "ArchiveData.h"
#include "EntryBytes.h"
#include "FileAccess.h"

namespace Zip {

// One reading of a file buffer's file: its bytes, then zeros up to the
// longest load before it, so a length taken before a reload that found the
// file shorter (std::string(b.data(), b.size()) may take size() first) never
// reads past them.
struct FileLoad {
    std::unique_ptr<char[]> bytes;
    std::size_t length = 0;
};

struct BufferData {
    // An in-memory buffer's bytes.
    std::string data;
    std::string filename;
    int refCount = 0;
    // errno's text for the last failure of data().
    std::string failureReason;
    // A file buffer's loads, the last one current; none until data() read
    // the file. Each stays while the record lives: any handle may still hold
    // the address data() gave.
    std::vector<FileLoad> loads;
    std::size_t longestLoad = 0;

    // The bytes in memory: a file buffer has none until it is loaded.
    std::size_t length() const {
        if (filename.empty()) {
            return data.size();
        }
        return loads.empty() ? 0 : loads.back().length;
    }

    // The file's bytes as read now, loaded unless they are the current load's.
    const char* loaded(const std::string& contents) {
        if (!loads.empty() && loads.back().length == contents.size() &&
            std::memcmp(loads.back().bytes.get(), contents.data(), contents.size()) == 0) {
            return loads.back().bytes.get();
        }
        longestLoad = std::max(longestLoad, contents.size());
        FileLoad load{std::make_unique<char[]>(longestLoad + 1), contents.size()};
        std::copy(contents.begin(), contents.end(), load.bytes.get());
        loads.push_back(std::move(load));
        return loads.back().bytes.get();
    }
};

Buffer::Buffer() : d(new BufferData) {
    incr();
}

Buffer::Buffer(const Buffer& other) : d(other.d) {
    incr();
}

Buffer::~Buffer() {
    decr();
}

Buffer& Buffer::operator=(const Buffer& other) {
    if (d != other.d) {
        decr();
        d = other.d;
        incr();
    }
    return *this;
}

const char* Buffer::data() const {
    ErrorCode ignored;
    return data(ignored);
}

const char* Buffer::data(ErrorCode& error) const {
    if (!isFileBuffer()) {
        return d->data.c_str();
    }
    // Binary mode: the bytes must be the ones an archive stores for the same
    // file, so no line-end conversion and no stop at 0x1A on Windows.
    detail::FileStatus status;
    std::FILE* file = detail::openRegularFile(d->filename, status);
    if (file == nullptr) {
        d->failureReason = std::strerror(errno);
        error = ErrorCode::NoSuchFile;
        return nullptr;
    }
    // Read to the end, not to the measured size: a file that shrank gives
    // what could be read, one that grew or reports no size (as /proc files
    // do) gives all it holds.
    std::string contents;
    bool tooLarge = status.size > INT_MAX;
    std::size_t delivered = 0;
    std::size_t wanted = static_cast<std::size_t>(std::max<std::int64_t>(status.size, 0)) + 1;
    while (!tooLarge) {
        contents.resize(delivered + wanted);
        const std::size_t n = std::fread(&contents[delivered], 1, wanted, file);
        delivered += n;
        if (n < wanted) {
            break;
        }
        tooLarge = delivered > INT_MAX;
        wanted = std::max<std::size_t>(delivered, 4096);
    }
    std::fclose(file);
    if (tooLarge) {
        d->failureReason.clear();
        error = ErrorCode::InvalidArgument;
        return nullptr;
    }
    contents.resize(delivered);
    return d->loaded(contents);
}

std::string_view Buffer::view() const {
    ErrorCode ignored;
    return view(ignored);
}

std::string_view Buffer::view(ErrorCode& error) const {
    const char* bytes = data(error);
    if (bytes == nullptr) {
        return std::string_view();
    }
    return std::string_view(bytes, d->length());
}

std::string Buffer::getErrorReason() const {
    return d->failureReason;
}

int Buffer::size() const {
    const std::size_t count = d->length();
    return count > INT_MAX ? -1 : static_cast<int>(count);
}

std::size_t Buffer::length() const {
    return d->length();
}

bool Buffer::isEmpty() const {
    return d->length() == 0;
}

std::string Buffer::filename() const {
    return d->filename;
}

Buffer Buffer::createFromString(const std::string& text) {
    Buffer buffer;
    buffer.d->data = text;
    return buffer;
}

Buffer Buffer::createFromString(const char* bytes, int length) {
    Buffer buffer;
    // Widened with its sign, so a negative length is refused by std::string.
    buffer.d->data.assign(bytes, static_cast<std::string::size_type>(static_cast<std::ptrdiff_t>(length)));
    return buffer;
}

Buffer Buffer::createFromFile(const std::string& path) {
    Buffer buffer;
    buffer.d->filename = path;
    return buffer;
}

Buffer Buffer::createFromBytes(std::string_view bytes) {
    Buffer buffer;
    buffer.d->data.assign(bytes.data(), bytes.size());
    return buffer;
}

Buffer Buffer::createFromFilesystemPath(const std::filesystem::path& path) {
    return createFromFile(detail::textOfPath(path));
}

Buffer Buffer::createFromLibZipFile(Archive archive, ArchiveIterator it, ErrorCode& error) {
    const detail::FailureRecord::Subject subject(archive.d->failures, archive.entryNamed(it));
    if (archive.isClosed()) {
        error = archive.noted(ErrorCode::ArchiveClosed);
        return Buffer();
    }
    const int index = static_cast<int>(it);
    if (const detail::Outcome checked = detail::checkEntryArgument(archive.getZipArchive(), index); checked.failed()) {
        error = archive.d->failures.record(checked, archive.getZipArchive());
        return Buffer();
    }
    Buffer buffer;
    const detail::Outcome result =
        detail::readEntryBytes(archive.getZipArchive(), index, archive.hasPendingContent(index),
                               archive.passwordForReads(), archive.getArchiveFilePath(), buffer.d->data);
    if (result.failed()) {
        error = archive.d->failures.record(result, archive.getZipArchive());
        return Buffer();
    }
    return buffer;
}

bool Buffer::isFileBuffer() const {
    return !d->filename.empty();
}

void Buffer::incr() {
    ++d->refCount;
}

void Buffer::decr() {
    if (--d->refCount == 0) {
        delete d;
    }
}

} // namespace Zip
