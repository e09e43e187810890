/*
 * Inflates the compressed bytes libzip hands over and holds the result to the declared size and
 * CRC-32. readDeflate64Entry opens a reader, calls the sink's begin, then alternates next and take
 * until next answers false and result() tells why. A refusal by the sink ends the loop early, and
 * the reader closes its libzip file when destroyed.
 */
#include "Deflate64Entry.h"

#include <new>

#include <libdeflate.h>
#include <zlib.h>

#include "Libzip.h"

namespace Zip::detail {

namespace {

// WinZip's AE-2 leaves the CRC field 0 and guards the data by its HMAC
// alone, which libzip checks as it decrypts.
bool hasCrc(const zip_stat_t& declared) {
    // Only an AES entry's zero CRC counts as absent; elsewhere 0 is compared like any other value,
    // being the CRC-32 of empty content.
    const bool aes = declared.encryption_method >= ZIP_EM_AES_128 && declared.encryption_method <= ZIP_EM_AES_256;
    return !(aes && declared.crc == 0);
}

Outcome libzipFailure(zip_t* za, int libzipError, int systemError = 0) {
    zip_error_set(zip_get_error(za), libzipError, systemError);
    return Outcome{failure(libzipError), std::nullopt};
}

} // namespace

Deflate64Reader::Deflate64Reader(zip_t* za, zip_file_t* compressed, const zip_stat_t& declared)
    : za(za), compressed(compressed), declaredSize(declared.size), declaredCrc(declared.crc),
      crcDeclared(hasCrc(declared)), stream([compressed](unsigned char* into, std::size_t room) {
          // The signed type keeps zip_fread's -1 apart from a byte count.
          return static_cast<std::ptrdiff_t>(zip_fread(compressed, into, room));
      }) {}

std::unique_ptr<Deflate64Reader> Deflate64Reader::open(zip_t* za, int index, const zip_stat_t& declared,
                                                       const char* password) {
    zip_file_t* compressed = zip_fopen_index_encrypted(za, entryIndex(index), ZIP_FL_COMPRESSED, password);
    if (compressed == nullptr) {
        return nullptr;
    }
    try {
        return std::unique_ptr<Deflate64Reader>(new Deflate64Reader(za, compressed, declared));
    } catch (const std::bad_alloc&) {
        // No reader exists to close the file when its allocation or constructor throws.
        zip_fclose(compressed);
        zip_error_set(zip_get_error(za), ZIP_ER_MEMORY, 0);
        return nullptr;
    }
}

Deflate64Reader::~Deflate64Reader() {
    zip_fclose(compressed);
}

// Returns false so that next can pass it straight on; over then keeps later calls from replacing
// the outcome.
bool Deflate64Reader::failed(Outcome outcome) {
    ended = std::move(outcome);
    over = true;
    return false;
}

bool Deflate64Reader::checkEnd() {
    // next never lets given pass declaredSize, so a difference here means too few bytes. Testing
    // this first reports short content as a size error, not a CRC one.
    if (given != declaredSize) {
        return failed(libzipFailure(za, ZIP_ER_INCONS));
    }
    if (crcDeclared && crc != declaredCrc) {
        return failed(libzipFailure(za, ZIP_ER_CRC));
    }
    over = true;
    return false;
}

bool Deflate64Reader::next(const char*& bytes, std::size_t& size) {
    if (over) {
        return false;
    }
    if (tooLong) {
        // longerThanDeclared receives only the size, so za's error is set separately.
        zip_error_set(zip_get_error(za), ZIP_ER_INCONS, 0);
        return failed(longerThanDeclared(declaredSize));
    }
    if (!stream.next(bytes, size)) {
        switch (stream.result()) {
        case Inflate64Result::Done:
            return checkEnd();
        case Inflate64Result::Damaged:
            return failed(libzipFailure(za, ZIP_ER_ZLIB, Z_DATA_ERROR));
        case Inflate64Result::Truncated:
            return failed(libzipFailure(za, ZIP_ER_EOF));
        case Inflate64Result::ReadFailed:
            break;
        }
        zip_error_t* reason = zip_file_get_error(compressed);
        return failed(libzipFailure(za, zip_error_code_zip(reason), zip_error_code_system(reason)));
    }
    // With 100 bytes declared and 90 given, a piece of 25 is cut to 10 and the following call
    // fails. With all 100 already given the cut leaves 0, and the call to next fails at once
    // instead of returning an empty piece.
    if (size > declaredSize - given) {
        tooLong = true;
        size = static_cast<std::size_t>(declaredSize - given);
        if (size == 0) {
            return next(bytes, size);
        }
    }
    given += size;
    // Runs on from piece to piece, over the bytes left after the cut.
    crc = static_cast<std::uint32_t>(libdeflate_crc32(crc, bytes, size));
    return true;
}

Outcome readDeflate64Entry(zip_t* za, int index, const zip_stat_t& declared, const char* password, EntrySink& sink) {
    const std::unique_ptr<Deflate64Reader> reader = Deflate64Reader::open(za, index, declared, password);
    if (reader == nullptr) {
        return Outcome{lastError(za), std::nullopt};
    }
    if (const ErrorCode refused = sink.begin(declared); refused != ErrorCode::NoError) {
        return Outcome{refused, std::nullopt};
    }
    const char* bytes = nullptr;
    std::size_t size = 0;
    while (reader->next(bytes, size)) {
        if (const ErrorCode refused = sink.take(bytes, size); refused != ErrorCode::NoError) {
            return Outcome{refused, std::nullopt};
        }
    }
    return reader->result();
}

} // namespace Zip::detail
