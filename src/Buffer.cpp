#include "zip/Buffer.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>
#include <cstdint>
#include <new>

#include <zip.h>

#include "zip/Archive.h"

#include "EntryReader.h"
#include "FileAccess.h"

namespace Zip {

struct BufferData {
    std::string data;
    std::string filename;
    int refCount = 0;
    // errno's text for the last failure of data().
    std::string failureReason;
};

namespace {

// Deflated data rarely expands more than this; what expands more is read by
// growing as it really arrives. So a declared size that lies reserves at most
// this many times the entry's compressed bytes up front.
constexpr zip_uint64_t reservedRatio = 16;

// What the compressed bytes of an entry are reserved for once uncompressed,
// as far as its declared size claims that much.
zip_uint64_t expandedSize(const zip_stat_t& declared, zip_uint64_t compressed) {
    zip_uint64_t bound = 0;
    if (declared.comp_method == ZIP_CM_STORE) {
        bound = compressed;
    } else if (declared.comp_method == ZIP_CM_DEFLATE) {
        bound = compressed > INT_MAX ? INT_MAX : compressed * reservedRatio + 64;
    }
    return std::min(declared.size, bound);
}

// Up to this much is reserved on the entry's records alone; beyond it the
// compressed size must also fit in the archive file.
constexpr zip_uint64_t trustedReservation = zip_uint64_t{1} << 20;

// How much to reserve for an entry before reading it: its declared size, but
// never more than its compressed bytes can hold, and for a large reservation
// those never more than the archive file has. A lying header costs nothing up
// front; the read then grows or ends with the data as it really is.
std::size_t plausibleSize(const zip_stat_t& declared, const std::string& archivePath) {
    const zip_uint64_t needed = ZIP_STAT_SIZE | ZIP_STAT_COMP_SIZE | ZIP_STAT_COMP_METHOD;
    if ((declared.valid & needed) != needed || declared.size > INT_MAX) {
        return 0;
    }
    zip_uint64_t planned = expandedSize(declared, declared.comp_size);
    if (planned > trustedReservation) {
        detail::FileStatus archiveFile;
        if (!detail::regularFileStatus(archivePath, archiveFile)) {
            return 0;
        }
        planned = expandedSize(declared, std::min(declared.comp_size, static_cast<zip_uint64_t>(archiveFile.size)));
    }
    return static_cast<std::size_t>(planned);
}

// Collects an entry into a buffer's bytes, within the 2 GiB a buffer holds.
class BufferFiller final : public detail::EntrySink {
public:
    BufferFiller(std::string& bytes, const std::string& archivePath) : bytes(bytes), archivePath(archivePath) {}

    ErrorCode begin(const zip_stat_t& declared) override {
        if ((declared.valid & ZIP_STAT_SIZE) != 0 && declared.size > INT_MAX) {
            return ErrorCode::InvalidArgument;
        }
        // One allocation of the right size instead of doubling growth.
        try {
            plannedSize = plausibleSize(declared, archivePath);
            bytes.reserve(plannedSize);
        } catch (const std::bad_alloc&) {
            return ErrorCode::OutOfMemory;
        }
        return ErrorCode::NoError;
    }

    // Only a size the archive can plausibly hold is given room at once.
    char* roomForWhole(std::size_t size) override {
        if (size != plannedSize || size == 0) {
            return nullptr;
        }
        bytes.resize(size);
        return &bytes[0];
    }

    void giveBackRoom() override { bytes.clear(); }

    ErrorCode take(const char* piece, std::size_t size) override {
        // The declared size can lie; the limit holds for what really arrives.
        if (size > static_cast<std::size_t>(INT_MAX) - bytes.size()) {
            return ErrorCode::InvalidArgument;
        }
        try {
            bytes.append(piece, size);
        } catch (const std::bad_alloc&) {
            return ErrorCode::OutOfMemory;
        }
        return ErrorCode::NoError;
    }

private:
    std::string& bytes;
    const std::string& archivePath;
    std::size_t plannedSize = 0;
};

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
    d->data.swap(contents);
    return d->data.c_str();
}

std::string Buffer::getErrorReason() const {
    return d->failureReason;
}

int Buffer::size() const {
    const std::size_t count = d->data.size();
    return count > INT_MAX ? -1 : static_cast<int>(count);
}

std::size_t Buffer::length() const {
    return d->data.size();
}

bool Buffer::isEmpty() const {
    return d->data.empty();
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
    if (archive.isClosed()) {
        error = archive.noted(ErrorCode::ArchiveClosed);
        return Buffer();
    }
    Buffer buffer;
    const std::string archivePath = archive.getArchiveFilePath();
    BufferFiller filler(buffer.d->data, archivePath);
    const int index = static_cast<int>(it);
    const ErrorCode result =
        detail::readEntry(archive.getZipArchive(), index, archive.hasPendingContent(index),
                          archive.passwordForReads(), filler);
    if (result != ErrorCode::NoError) {
        error = archive.noted(result);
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
