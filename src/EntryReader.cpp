#include "EntryReader.h"

#include <algorithm>
#include <memory>

#include "Libzip.h"

namespace Zip::detail {

namespace {

// Large pieces mean fewer calls through libzip's layers per byte; a small
// entry gets a piece no larger than itself, so reading many small entries
// allocates little.
constexpr zip_uint64_t smallestPiece = std::size_t{1} << 14;
constexpr zip_uint64_t largestPiece = std::size_t{1} << 18;

std::size_t pieceSize(const zip_stat_t& declared) {
    if ((declared.valid & ZIP_STAT_SIZE) == 0) {
        return largestPiece;
    }
    return static_cast<std::size_t>(std::clamp(declared.size, smallestPiece, largestPiece));
}

// An entry opened for reading; closed by whoever holds it last.
class OpenEntry {
public:
    explicit OpenEntry(zip_file_t* file) : file(file) {}
    OpenEntry(const OpenEntry&) = delete;
    OpenEntry& operator=(const OpenEntry&) = delete;
    ~OpenEntry() {
        if (file != nullptr) {
            zip_fclose(file);
        }
    }

    zip_int64_t read(char* into, std::size_t size) { return zip_fread(file, into, size); }

    // Closes the entry; libzip answers the error of its failed read. The
    // error, with the system's or zlib's reason that zip_fclose drops, goes to
    // the archive, where the caller reads it.
    ErrorCode closeAfterFailedRead(zip_t* za) {
        zip_error_t* reason = zip_file_get_error(file);
        zip_error_set(zip_get_error(za), zip_error_code_zip(reason), zip_error_code_system(reason));
        const int error = zip_fclose(file);
        file = nullptr;
        return failure(error);
    }

private:
    zip_file_t* file;
};

} // namespace

ErrorCode readEntry(zip_t* za, int index, EntrySink& sink) {
    zip_file_t* opened = zip_fopen_index(za, entryIndex(index), 0);
    if (opened == nullptr) {
        return lastError(za);
    }
    OpenEntry entry(opened);
    zip_stat_t declared;
    zip_stat_init(&declared);
    if (zip_stat_index(za, entryIndex(index), 0, &declared) != 0) {
        // The entry is open, so only its declared sizes are unknown.
        zip_stat_init(&declared);
    }
    if (const ErrorCode refused = sink.begin(declared); refused != ErrorCode::NoError) {
        return refused;
    }
    const std::size_t size = pieceSize(declared);
    const std::unique_ptr<char[]> piece(new char[size]);
    for (;;) {
        const zip_int64_t n = entry.read(piece.get(), size);
        if (n == 0) {
            return ErrorCode::NoError;
        }
        if (n < 0) {
            return entry.closeAfterFailedRead(za);
        }
        if (const ErrorCode refused = sink.take(piece.get(), static_cast<std::size_t>(n));
            refused != ErrorCode::NoError) {
            return refused;
        }
    }
}

} // namespace Zip::detail
