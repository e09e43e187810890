#include "zip/Buffer.h"

#include <algorithm>
#include <climits>
#include <cstdint>

#include <zip.h>

#include "zip/Archive.h"
#include "FileAccess.h"
#include "LibzipError.h"

namespace Zip {

struct BufferData {
    std::string data;
    std::string filename;
    int refCount = 0;
};

namespace {

constexpr int chunkSize = 16384;

// Deflate expands at most about 1032 to 1.
constexpr zip_uint64_t deflateRatio = 1032;

// How much to reserve for an entry before reading it: its declared size, but
// never more than its compressed bytes can hold, and those never more than
// the archive file has. A lying header costs nothing up front; the read then
// grows or ends with the data as it really is.
std::size_t plausibleSize(const zip_stat_t& stat, zip_uint64_t archiveFileSize) {
    const zip_uint64_t needed = ZIP_STAT_SIZE | ZIP_STAT_COMP_SIZE | ZIP_STAT_COMP_METHOD;
    if ((stat.valid & needed) != needed || stat.size > INT_MAX) {
        return 0;
    }
    const zip_uint64_t compressed = std::min(stat.comp_size, archiveFileSize);
    zip_uint64_t bound = 0;
    if (stat.comp_method == ZIP_CM_STORE) {
        bound = compressed;
    } else if (stat.comp_method == ZIP_CM_DEFLATE) {
        bound = compressed > INT_MAX ? INT_MAX : compressed * deflateRatio + 64;
    }
    return static_cast<std::size_t>(std::min(stat.size, bound));
}

} // namespace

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
        error = ErrorCode::NoSuchFile;
        return nullptr;
    }
    if (status.size > INT_MAX) {
        std::fclose(file);
        error = ErrorCode::InvalidArgument;
        return nullptr;
    }
    std::string contents(static_cast<std::size_t>(status.size), '\0');
    const std::size_t delivered = std::fread(&contents[0], 1, contents.size(), file);
    std::fclose(file);
    // A file that shrank since it was measured gives what could be read.
    contents.resize(delivered);
    d->data.swap(contents);
    return d->data.c_str();
}

int Buffer::size() const {
    return static_cast<int>(d->data.size());
}

bool Buffer::isEmpty() const {
    return size() == 0;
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

Buffer Buffer::createFromLibZipFile(Archive archive, ArchiveIterator it, ErrorCode& error) {
    if (archive.isClosed()) {
        error = ErrorCode::ArchiveClosed;
        return Buffer();
    }
    zip* za = archive.getZipArchive();
    const auto index = static_cast<zip_uint64_t>(static_cast<zip_int64_t>(it.index));

    zip_file_t* file = zip_fopen_index(za, index, 0);
    if (file == nullptr) {
        error = detail::lastError(za);
        return Buffer();
    }
    zip_stat_t stat;
    zip_stat_init(&stat);
    if (zip_stat_index(za, index, 0, &stat) != 0) {
        zip_stat_init(&stat);
    }
    if ((stat.valid & ZIP_STAT_SIZE) != 0 && stat.size > INT_MAX) {
        zip_fclose(file);
        error = ErrorCode::InvalidArgument;
        return Buffer();
    }

    Buffer buffer;
    std::string& bytes = buffer.d->data;
    // One allocation of the right size instead of doubling growth.
    bytes.reserve(plausibleSize(stat, archive.openedFileSize()));
    char chunk[chunkSize];
    for (;;) {
        const zip_int64_t n = zip_fread(file, chunk, chunkSize);
        if (n == 0) {
            zip_fclose(file);
            return buffer;
        }
        if (n < 0) {
            error = detail::failure(zip_fclose(file));
            return Buffer();
        }
        // The declared size can lie; the limit holds for what really arrives.
        if (static_cast<zip_int64_t>(bytes.size()) + n > INT_MAX) {
            zip_fclose(file);
            error = ErrorCode::InvalidArgument;
            return Buffer();
        }
        bytes.append(chunk, static_cast<std::size_t>(n));
    }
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
