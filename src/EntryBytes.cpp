#include "EntryBytes.h"

#include <algorithm>
#include <climits>
#include <new>

#include "EntryReader.h"
#include "FileAccess.h"

namespace Zip::detail {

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
        FileStatus archiveFile;
        if (!regularFileStatus(archivePath, archiveFile)) {
            return 0;
        }
        planned = expandedSize(declared, std::min(declared.comp_size, static_cast<zip_uint64_t>(archiveFile.size)));
    }
    return static_cast<std::size_t>(planned);
}

// Collects an entry into a buffer's bytes, within the 2 GiB a buffer holds.
class BufferFiller final : public EntrySink {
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

    void roomEnded(std::size_t used) override { bytes.resize(used); }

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

Outcome readEntryBytes(zip_t* za, int index, bool contentPending, const char* password,
                       const std::string& archivePath, std::string& bytes) {
    BufferFiller filler(bytes, archivePath);
    return readEntry(za, index, contentPending, password, filler);
}

} // namespace Zip::detail
