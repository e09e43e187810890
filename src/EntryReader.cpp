/*
 * Reads one entry's uncompressed content, either into an object the caller pulls from or pushed to
 * a sink. An open first turns what libzip declares into facts, then chooses between a decoder from
 * the method table, fed with libzip's compressed bytes, and libzip's own read. Either way the
 * result is wrapped in a CheckedContent, so the loops that drain it need not know which was
 * chosen. A push read runs in a fixed order: open, the sink's begin, then its room or its pieces,
 * and last the password hint on a failure.
 */
#include "EntryReader.h"

#include <algorithm>
#include <cstdint>
#include <new>
#include <string>
#include <utility>

#include "Libzip.h"
#include "LibzipDecoder.h"

namespace Zip::detail {

namespace {

// Large pieces mean fewer calls through the decoder's layers per byte; a
// small entry gets a piece no larger than itself, so reading many small
// entries allocates little.
constexpr zip_uint64_t smallestPiece = std::size_t{1} << 14;
constexpr zip_uint64_t largestPiece = std::size_t{1} << 18;

// With the size unknown the largest piece is used. Otherwise the size is clamped: 5,000 bytes get
// a 16,384-byte piece, 100,000 get exactly that, and 1 GiB gets 262,144.
std::size_t pieceSize(const zip_stat_t& declared) {
    if ((declared.valid & ZIP_STAT_SIZE) == 0) {
        return largestPiece;
    }
    return static_cast<std::size_t>(std::clamp(declared.size, smallestPiece, largestPiece));
}

DeclaredContent declaredContent(const zip_stat_t& declared) {
    DeclaredContent content;
    if ((declared.valid & ZIP_STAT_SIZE) != 0) {
        content.size = declared.size;
    }
    if ((declared.valid & ZIP_STAT_COMP_SIZE) != 0) {
        content.compressedSize = declared.comp_size;
    }
    // WinZip's AE-2 leaves the CRC field 0 and guards the data by its HMAC
    // alone, which libzip checks as it decrypts.
    const bool aes = declared.encryption_method >= ZIP_EM_AES_128 && declared.encryption_method <= ZIP_EM_AES_256;
    // A CRC of 0 counts as undeclared only under AES; elsewhere it is a real value, the one an
    // empty file has. crc is copied even when it is not valid, so crcDeclared has to be looked at
    // first.
    content.crcDeclared = (declared.valid & ZIP_STAT_CRC) != 0 && !(aes && declared.crc == 0);
    content.crc = declared.crc;
    return content;
}

// The row that decodes the entry from libzip's compressed bytes, or null
// for libzip's own read.
const MethodDecoder* rowFor(const zip_stat_t& declared) {
    const zip_uint64_t needed = ZIP_STAT_SIZE | ZIP_STAT_COMP_SIZE | ZIP_STAT_COMP_METHOD | ZIP_STAT_ENCRYPTION_METHOD;
    if ((declared.valid & needed) != needed) {
        return nullptr;
    }
    const MethodDecoder* row = decoderFor(declared.comp_method);
    const bool encrypted = declared.encryption_method != ZIP_EM_NONE;
    // An encrypted entry whose row leaves libzip the last word goes to libzip's own read from the
    // start. The null password in open's lastWord relies on this.
    return row != nullptr && !(encrypted && row->libzipHasLastWord) ? row : nullptr;
}

Outcome open(zip_t* za, int index, const zip_stat_t& declared, const char* password,
             std::unique_ptr<CheckedContent>& content) {
    const DeclaredContent facts = declaredContent(declared);
    Outcome failed{ErrorCode::NoError, std::nullopt};
    const MethodDecoder* row = rowFor(declared);
    if (row != nullptr) {
        std::unique_ptr<CompressedInput> input = libzipCompressedBytes(za, index, password, failed);
        if (input != nullptr) {
            CheckedContent::LastWord lastWord;
            if (row->libzipHasLastWord) {
                // Runs after open has returned, if at all, so it captures za and index by value;
                // za must stay open as long as the content may call it.
                lastWord = [za, index](Outcome& failedOpen) { return libzipDecoder(za, index, nullptr, failedOpen); };
            }
            content = std::make_unique<CheckedContent>(row->makeDecoder(std::move(input), facts), facts,
                                                       row->checkedByLibzip, std::move(lastWord));
            return Outcome{ErrorCode::NoError, std::nullopt};
        }
        // Without the last word, libzip's read is no substitute for this row, so the failed open
        // is final. Otherwise control falls through and libzip's read decides the result.
        if (!row->libzipHasLastWord) {
            return failed;
        }
    }
    std::unique_ptr<Decoder> libzipRead = libzipDecoder(za, index, password, failed);
    if (libzipRead == nullptr) {
        return failed;
    }
    content = std::make_unique<CheckedContent>(std::move(libzipRead), facts, true, nullptr);
    return Outcome{ErrorCode::NoError, std::nullopt};
}

// The room filled in place, then one byte more asked for, which the limit
// turns into the end or longerThanDeclared.
Outcome fillRoom(CheckedContent& content, char* room, std::size_t size, EntrySink& sink) {
    std::size_t filled = 0;
    while (filled < size) {
        const std::ptrdiff_t n = content.fill(room + filled, size - filled);
        if (n < 0) {
            return content.failure();
        }
        if (n == 0) {
            sink.roomEnded(filled);
            return Outcome{ErrorCode::NoError, std::nullopt};
        }
        filled += static_cast<std::size_t>(n);
    }
    // A full room does not yet show that the content ended: a CrcError comes only after the last
    // piece, so stopping here would miss it.
    char beyond = 0;
    if (content.fill(&beyond, 1) < 0) {
        return content.failure();
    }
    return Outcome{ErrorCode::NoError, std::nullopt};
}

Outcome pushPieces(CheckedContent& content, std::size_t size, EntrySink& sink) {
    // The nothrow form turns a failed allocation into a result here; readEntry catches no
    // bad_alloc around this call.
    const std::unique_ptr<char[]> piece(new (std::nothrow) char[size]);
    if (piece == nullptr) {
        return Outcome{ErrorCode::OutOfMemory, std::nullopt};
    }
    for (;;) {
        const std::ptrdiff_t n = content.fill(piece.get(), size);
        if (n == 0) {
            return Outcome{ErrorCode::NoError, std::nullopt};
        }
        if (n < 0) {
            return content.failure();
        }
        // Pieces reach the sink before the CRC is settled, so what it took counts only once the
        // whole read gives NoError.
        if (const ErrorCode refused = sink.take(piece.get(), static_cast<std::size_t>(n));
            refused != ErrorCode::NoError) {
            return Outcome{refused, std::nullopt};
        }
    }
}

} // namespace

Outcome openEntryContent(zip_t* za, int index, const zip_stat_t& declared, const char* password,
                         std::unique_ptr<CheckedContent>& content) {
    // Whatever content held is closed before the new open, and a failed open leaves it null.
    content.reset();
    try {
        return open(za, index, declared, password, content);
    } catch (const std::bad_alloc&) {
        content.reset();
        return Outcome::ofLibzip(ZIP_ER_MEMORY);
    }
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
    // The outcome's own reason goes first. The error on za is used only if it maps to the same
    // code, since it may stem from another call.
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
    if (zip_stat_index(za, entryIndex(index), 0, &declared) != 0) {
        // Where libzip declares nothing, its open has the word.
        zip_stat_init(&declared);
    }
    std::unique_ptr<CheckedContent> content;
    // Opened before begin, so a sink hears nothing of an entry that cannot be opened.
    if (const Outcome opened = openEntryContent(za, index, declared, password, content); opened.failed()) {
        return opened;
    }
    if (const ErrorCode refused = sink.begin(declared); refused != ErrorCode::NoError) {
        return Outcome{refused, std::nullopt};
    }
    // Where size_t has 32 bits, a size of 4 GiB + 5 would be cast to 5; such an entry goes in
    // pieces, as does one the sink gives no room.
    if ((declared.valid & ZIP_STAT_SIZE) != 0 && declared.size <= SIZE_MAX) {
        if (char* room = sink.roomForWhole(static_cast<std::size_t>(declared.size))) {
            return withPasswordHint(za, declared,
                                    fillRoom(*content, room, static_cast<std::size_t>(declared.size), sink));
        }
    }
    return withPasswordHint(za, declared, pushPieces(*content, pieceSize(declared), sink));
}

} // namespace Zip::detail
