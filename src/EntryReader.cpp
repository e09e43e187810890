#include "EntryReader.h"

#include <algorithm>
#include <cstdint>
#include <memory>
#include <new>
#include <string>
#include <utility>

#include "Deflate64Entry.h"
#include "FastInflate.h"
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

bool inflatedOutsideLibzip(const zip_stat_t& declared) {
    const zip_uint64_t needed =
        ZIP_STAT_SIZE | ZIP_STAT_COMP_SIZE | ZIP_STAT_CRC | ZIP_STAT_COMP_METHOD | ZIP_STAT_ENCRYPTION_METHOD;
    return (declared.valid & needed) == needed && declared.comp_method == ZIP_CM_DEFLATE &&
           declared.encryption_method == ZIP_EM_NONE;
}

// How far an inflation outside libzip went.
struct FastRead {
    bool began = false;
    bool done = false;
    ErrorCode result;
    // Bytes the sink already took, which libzip's read then skips.
    zip_uint64_t delivered = 0;
};

FastRead inflateEntry(zip_t* za, int index, const zip_stat_t& declared, EntrySink& sink) {
    FastRead read;
    zip_file_t* compressed = zip_fopen_index(za, entryIndex(index), ZIP_FL_COMPRESSED);
    if (compressed == nullptr) {
        return read;
    }
    OpenEntry entry(compressed);
    read.began = true;
    read.result = sink.begin(declared);
    if (read.result != ErrorCode::NoError) {
        read.done = true;
        return read;
    }
    const DeclaredContent content{declared.size, declared.comp_size, declared.crc};
    if (declared.size <= SIZE_MAX) {
        if (char* room = sink.roomForWhole(static_cast<std::size_t>(declared.size))) {
            read.done = inflateInto(compressed, room, content);
            if (!read.done) {
                sink.giveBackRoom();
            }
            return read;
        }
    }
    bool sinkStopped = false;
    read.done = inflateToSink(
        compressed, content,
        [&](const char* bytes, std::size_t size) {
            read.result = sink.take(bytes, size);
            return read.result == ErrorCode::NoError;
        },
        read.delivered, sinkStopped);
    read.done = read.done || sinkStopped;
    return read;
}

// Reads the entry through libzip, handing sink what follows the first skip
// bytes. libzip reads on past the declared size until the data ends, so the
// declared size is the limit here: the first byte beyond it is corrupt.
Outcome readThroughLibzip(zip_t* za, OpenEntry& entry, const zip_stat_t& declared, zip_uint64_t skip,
                          EntrySink& sink) {
    const zip_uint64_t limit = (declared.valid & ZIP_STAT_SIZE) != 0 ? declared.size : UINT64_MAX;
    const std::size_t size = pieceSize(declared);
    const std::unique_ptr<char[]> piece(new (std::nothrow) char[size]);
    if (piece == nullptr) {
        return Outcome{ErrorCode::OutOfMemory, std::nullopt};
    }
    zip_uint64_t position = 0;
    for (;;) {
        const zip_int64_t n = entry.read(piece.get(), size);
        if (n == 0) {
            return Outcome{ErrorCode::NoError, std::nullopt};
        }
        if (n < 0) {
            return Outcome{entry.closeAfterFailedRead(za), std::nullopt};
        }
        const auto within = static_cast<std::size_t>(std::min(limit - position, static_cast<zip_uint64_t>(n)));
        const auto skipped = static_cast<std::size_t>(std::min(skip, static_cast<zip_uint64_t>(within)));
        skip -= skipped;
        position += within;
        if (within > skipped) {
            if (const ErrorCode refused = sink.take(piece.get() + skipped, within - skipped);
                refused != ErrorCode::NoError) {
                return Outcome{refused, std::nullopt};
            }
        }
        if (within < static_cast<std::size_t>(n)) {
            return longerThanDeclared(declared.size);
        }
    }
}

} // namespace

Outcome longerThanDeclared(std::uint64_t declaredSize) {
    ErrorReason reason;
    reason.libzipError = ZIP_ER_INCONS;
    reason.ownText = "the content is longer than the " + std::to_string(declaredSize) + " bytes its entry declares";
    return Outcome{ErrorCode::Inconsistent, reason};
}

Outcome withPasswordHint(zip_t* za, const zip_stat_t& declared, Outcome outcome) {
    const bool traditional =
        (declared.valid & ZIP_STAT_ENCRYPTION_METHOD) != 0 && declared.encryption_method == ZIP_EM_TRAD_PKWARE;
    const ErrorCode code = outcome.code;
    if (!traditional || (code != ErrorCode::CrcError && code != ErrorCode::ZlibError &&
                         code != ErrorCode::Inconsistent && code != ErrorCode::PrematureEof)) {
        return outcome;
    }
    ErrorReason reason = outcome.reason.value_or(ErrorReason{});
    if (!outcome.reason && za != nullptr) {
        const ErrorReason recorded = reasonOf(zip_get_error(za));
        if (recorded.libzipError != ZIP_ER_OK && failure(recorded.libzipError) == code) {
            reason = recorded;
        }
    }
    const std::string had = reasonText(reason);
    reason.ownText = "wrong password, or damaged data" + (had.empty() ? std::string() : " (" + had + ")");
    outcome.reason = std::move(reason);
    return outcome;
}

Outcome readEntry(zip_t* za, int index, bool contentPending, const char* password, EntrySink& sink) {
    if (contentPending) {
        return Outcome{ErrorCode::EntryChanged, std::nullopt};
    }
    zip_stat_t declared;
    zip_stat_init(&declared);
    const bool declaredKnown = zip_stat_index(za, entryIndex(index), 0, &declared) == 0;
    if (declaredKnown && isDeflate64(declared)) {
        return withPasswordHint(za, declared, readDeflate64Entry(za, index, declared, password, sink));
    }
    FastRead fast;
    if (declaredKnown && inflatedOutsideLibzip(declared)) {
        fast = inflateEntry(za, index, declared, sink);
        if (fast.done) {
            return Outcome{fast.result, std::nullopt};
        }
    }

    // Given with the open, not as the archive's default: libzip wipes the
    // copies it makes for decryption, not its default's.
    zip_file_t* opened = zip_fopen_index_encrypted(za, entryIndex(index), 0, password);
    if (opened == nullptr) {
        return Outcome{lastError(za), std::nullopt};
    }
    OpenEntry entry(opened);
    if (!declaredKnown) {
        // The entry is open, so only its declared sizes are unknown.
        zip_stat_init(&declared);
    }
    if (!fast.began) {
        if (const ErrorCode refused = sink.begin(declared); refused != ErrorCode::NoError) {
            return Outcome{refused, std::nullopt};
        }
    }
    return withPasswordHint(za, declared, readThroughLibzip(za, entry, declared, fast.delivered, sink));
}

} // namespace Zip::detail
