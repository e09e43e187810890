#include "zip/Buffer.h"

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

    zip_stat_t stat;
    zip_stat_init(&stat);
    if (zip_stat_index(za, index, 0, &stat) == 0 && (stat.valid & ZIP_STAT_SIZE) != 0 && stat.size > INT_MAX) {
        error = ErrorCode::InvalidArgument;
        return Buffer();
    }

    zip_file_t* file = zip_fopen_index(za, index, 0);
    if (file == nullptr) {
        error = detail::lastError(za);
        return Buffer();
    }

    Buffer buffer;
    std::string& bytes = buffer.d->data;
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
