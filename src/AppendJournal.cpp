/*
 * Turns a journal record into bytes and back, and recognises the part of an archive that an append
 * may overwrite. Encoding lays the fields out in a fixed order and closes with a CRC; decoding
 * checks signature, length and CRC before it fills the record, so the two must change together.
 * The directory check works on a tail already in memory, going from its end record, through the
 * zip64 records if needed, back to the directory's start. No state is kept between calls.
 */
#include "AppendJournal.h"

#include <algorithm>
#include <cstring>

#include <zlib.h>

#include "LittleEndian.h"

namespace Zip::detail {

namespace {

constexpr char journalSignature[] = "zipkit journal 2";
constexpr std::size_t signatureSize = sizeof(journalSignature) - 1;
// The signature, the offset, device, file, modification time (seconds and
// nanoseconds), the window's CRC and the count of saved bytes; the CRC after
// the bytes.
constexpr std::size_t headerSize = signatureSize + 8 * 5 + 4 + 8;
// The header is 16 + 40 + 4 + 8 = 68 bytes, so the count stands at 60 and the saved bytes start at
// 68.
constexpr std::size_t countAt = headerSize - 8;
constexpr std::size_t crcSize = 4;

// Checks no bounds: the caller must know that in holds bytes bytes from at on.
std::uint64_t little(const std::string& in, std::size_t at, int bytes) {
    return readLittle(reinterpret_cast<const unsigned char*>(in.data()) + at, bytes);
}

bool hasSignature(const std::string& bytes, std::size_t at, const char* signature) {
    return at + 4 <= bytes.size() && std::memcmp(bytes.data() + at, signature, 4) == 0;
}

// The end of central directory record's position in tail: the last one whose
// comment reaches exactly to the end. npos when there is none.
std::size_t endRecordIn(const std::string& tail) {
    constexpr std::size_t endRecordSize = 22;
    if (tail.size() < endRecordSize) {
        return std::string::npos;
    }
    // Starts at the last position where 22 bytes fit and tests position 0 too, as the decrement
    // follows the comparison.
    for (std::size_t at = tail.size() - endRecordSize + 1; at-- > 0;) {
        if (hasSignature(tail, at, "PK\x05\x06") && at + endRecordSize + little(tail, at + 20, 2) == tail.size()) {
            return at;
        }
        // The comment's length is a 16-bit field, so a record further back could not reach the
        // end.
        if (tail.size() - at > endRecordSize + 0xffff) {
            break;
        }
    }
    return std::string::npos;
}

// Where the central directory starts, as the end records of tail (at file
// offset offset) say; false when they do not say it plainly.
bool directoryOffset(const std::string& tail, std::uint64_t offset, std::uint64_t& directory) {
    const std::size_t end = endRecordIn(tail);
    if (end == std::string::npos) {
        return false;
    }
    directory = little(tail, end + 16, 4);
    // In a zip archive this value means that the real offset stands in the zip64 record.
    if (directory != 0xffffffff) {
        return true;
    }
    // The zip64 locator right before, and the zip64 end record it names.
    constexpr std::size_t locatorSize = 20;
    if (end < locatorSize || !hasSignature(tail, end - locatorSize, "PK\x06\x07")) {
        return false;
    }
    const std::uint64_t record = little(tail, end - locatorSize + 8, 8);
    if (record < offset || record - offset + 56 > tail.size()) {
        return false;
    }
    // The locator counts from the start of the file, while tail begins at offset.
    const auto at = static_cast<std::size_t>(record - offset);
    if (!hasSignature(tail, at, "PK\x06\x06")) {
        return false;
    }
    directory = little(tail, at + 48, 8);
    return true;
}

} // namespace

std::uint32_t crcOf(const char* bytes, std::size_t size) {
    uLong crc = crc32(0L, Z_NULL, 0);
    std::size_t done = 0;
    while (done < size) {
        // zlib takes the length as a uInt, which can be narrower than size_t, so large input goes
        // in pieces of at most 1 GiB.
        const auto piece = static_cast<uInt>(std::min<std::size_t>(size - done, 1u << 30));
        crc = crc32(crc, reinterpret_cast<const Bytef*>(bytes + done), piece);
        done += piece;
    }
    return static_cast<std::uint32_t>(crc);
}

std::string encodeJournal(const JournalRecord& record) {
    std::string journal(journalSignature, signatureSize);
    appendLittle(journal, record.offset, 8);
    appendLittle(journal, record.device, 8);
    appendLittle(journal, record.file, 8);
    appendLittle(journal, static_cast<std::uint64_t>(record.modifiedSeconds), 8);
    appendLittle(journal, static_cast<std::uint64_t>(record.modifiedNanoseconds), 8);
    appendLittle(journal, record.windowCrc, 4);
    appendLittle(journal, record.saved.size(), 8);
    journal += record.saved;
    // Covers the signature and header as well as the saved bytes, so it must be appended last.
    appendLittle(journal, crcOf(journal.data(), journal.size()), 4);
    return journal;
}

bool hasJournalSignature(const std::string& bytes) {
    return bytes.compare(0, signatureSize, journalSignature) == 0;
}

bool decodeJournal(const std::string& journal, JournalRecord& record) {
    if (journal.size() < headerSize + crcSize || journal.compare(0, signatureSize, journalSignature) != 0) {
        return false;
    }
    const std::uint64_t length = little(journal, countAt, 8);
    // The size check above keeps this subtraction from wrapping. An 82-byte journal must count 82
    // - 68 - 4 = 10 saved bytes.
    if (length != journal.size() - headerSize - crcSize ||
        little(journal, journal.size() - crcSize, 4) != crcOf(journal.data(), journal.size() - crcSize)) {
        return false;
    }
    // Reached only after every check, so a refused journal leaves record unchanged.
    record.offset = little(journal, signatureSize, 8);
    record.device = little(journal, signatureSize + 8, 8);
    record.file = little(journal, signatureSize + 16, 8);
    record.modifiedSeconds = static_cast<std::int64_t>(little(journal, signatureSize + 24, 8));
    record.modifiedNanoseconds = static_cast<std::int64_t>(little(journal, signatureSize + 32, 8));
    record.windowCrc = static_cast<std::uint32_t>(little(journal, signatureSize + 40, 4));
    record.saved = journal.substr(headerSize, static_cast<std::size_t>(length));
    return true;
}

bool isCentralDirectoryAt(const std::string& tail, std::uint64_t offset) {
    std::uint64_t directory = 0;
    // A tail holding only an end record, as in an empty archive, gives false because it has no
    // directory entry at its start.
    return hasSignature(tail, 0, "PK\x01\x02") && directoryOffset(tail, offset, directory) && directory == offset;
}

} // namespace Zip::detail
