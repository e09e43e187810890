// Deflated and stored entries are inflated outside libzip; whatever the data,
// read, readChunks and an EntryStream must give what libzip's own reading
// gives: the same bytes on success and the same error on failure.
#include <cstdint>
#include <functional>
#include <string>

#include "zip/EntryStream.h"

#include "TestSupport.h"

namespace {

using namespace testing_support;
using Zip::Archive;
using Zip::Buffer;
using Zip::ErrorCode;

using FastInflate = TempDirTest;

// An archive of one entry written by libzip, and where its fields lie.
struct OneEntryArchive {
    // The damage is done to this copy in memory and then written back to disk. The three offsets
    // below index into it and stay valid because fields are overwritten in place, never inserted.
    std::string bytes;
    std::size_t localHeader = 0;
    std::size_t centralHeader = 0;
    std::size_t dataOffset = 0;
};

// Zip fields are little-endian, so the loop starts at the highest byte: 78 56 34 12 gives
// 0x12345678. The cast to unsigned char keeps bytes from 0x80 up from being sign-extended into the
// upper bits. The caller must make sure that at + 3 lies inside the string.
std::uint32_t get32(const std::string& bytes, std::size_t at) {
    std::uint32_t value = 0;
    for (int i = 3; i >= 0; --i) {
        value = (value << 8) | static_cast<unsigned char>(bytes[at + static_cast<std::size_t>(i)]);
    }
    return value;
}

// The reverse of get32, lowest byte first. It replaces four bytes that must already exist, so the
// length stays the same.
void put32(std::string& bytes, std::size_t at, std::uint32_t value) {
    for (std::size_t i = 0; i < 4; ++i) {
        bytes[at + i] = static_cast<char>((value >> (8 * i)) & 0xff);
    }
}

// Same byte order as get32: 34 12 gives 0x1234.
std::uint16_t get16(const std::string& bytes, std::size_t at) {
    return static_cast<std::uint16_t>(static_cast<unsigned char>(bytes[at]) |
                                      (static_cast<unsigned char>(bytes[at + 1]) << 8));
}

// ZIP_TRUNCATE discards what an earlier case left at the same path. The archive is built with
// libzip alone, so a mistake in this library's writing cannot hide one in its reading.
OneEntryArchive writeOneEntry(const std::string& path, const std::string& content, zip_int32_t method) {
    int error = 0;
    zip_t* za = zip_open(path.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &error);
    EXPECT_NE(za, nullptr);
    // The last argument, 0, leaves the bytes with the caller. libzip reads them only in zip_close,
    // so content must live until then.
    zip_source_t* source = zip_source_buffer(za, content.data(), content.size(), 0);
    const zip_int64_t index = zip_file_add(za, "entry", source, 0);
    EXPECT_EQ(index, 0);
    EXPECT_EQ(zip_set_file_compression(za, 0, method, 6), 0);
    EXPECT_EQ(zip_close(za), 0);

    OneEntryArchive archive;
    archive.bytes = readFile(path);
    // Searches from the end, because the central header follows the data and noise in a stored
    // entry could contain the same four bytes earlier.
    archive.centralHeader = archive.bytes.rfind(std::string("PK\x01\x02", 4));
    archive.localHeader = get32(archive.bytes, archive.centralHeader + 42);
    // The local header has 30 fixed bytes, followed by the name and the extra field, whose lengths
    // stand at 26 and 28. For "entry" with no extra field and a header at 0, the data starts at 30
    // + 5 = 35.
    archive.dataOffset = archive.localHeader + 30 + get16(archive.bytes, archive.localHeader + 26) +
                         get16(archive.bytes, archive.localHeader + 28);
    return archive;
}

// Sets a field in both the local and the central header: CRC, compressed
// size or size, at their offsets in the local header.
void setField(OneEntryArchive& archive, std::size_t localOffset, std::uint32_t value) {
    put32(archive.bytes, archive.localHeader + localOffset, value);
    // The central header has one more two-byte version field ahead of these, so each lies 2
    // further on: the CRC at 14 in the local header is at 16 here.
    put32(archive.bytes, archive.centralHeader + localOffset + 2, value);
}

constexpr std::size_t crcField = 14;
constexpr std::size_t compressedSizeField = 18;
constexpr std::size_t sizeField = 22;

struct Outcome {
    ErrorCode error;
    std::string bytes;
};

// libzip's own reading, as a program without this library would do it.
Outcome readWithLibzip(const std::string& path) {
    Outcome outcome;
    // When zip_open fails there is no archive to ask, so the error comes back through this number.
    int openError = 0;
    zip_t* za = zip_open(path.c_str(), ZIP_RDONLY, &openError);
    if (za == nullptr) {
        outcome.error = ErrorCode(openError);
        return outcome;
    }
    zip_file_t* file = zip_fopen_index(za, 0, 0);
    if (file == nullptr) {
        // The error is read before zip_discard, which frees the archive it belongs to.
        outcome.error = ErrorCode(zip_error_code_zip(zip_get_error(za)));
        zip_discard(za);
        return outcome;
    }
    char chunk[16384];
    zip_int64_t n = 0;
    // zip_fread returns 0 at the end and a negative number on failure, so n tells the two apart
    // once the loop is over.
    while ((n = zip_fread(file, chunk, sizeof chunk)) > 0) {
        outcome.bytes.append(chunk, static_cast<std::size_t>(n));
    }
    // zip_fclose hands back the error met while reading, such as a wrong CRC. On failure the bytes
    // are cleared, so that they compare equal to the empty content Archive::read leaves.
    const int closeError = zip_fclose(file);
    if (n < 0) {
        outcome.error = ErrorCode(closeError);
        outcome.bytes.clear();
    }
    zip_discard(za);
    return outcome;
}

Outcome readWithArchive(const std::string& path) {
    Archive archive;
    Outcome outcome;
    outcome.error = archive.open(path, false);
    if (outcome.error == ErrorCode::NoError) {
        Buffer content;
        outcome.error = archive.read(archive.begin(), content);
        outcome.bytes.assign(content.data(), static_cast<std::size_t>(content.size()));
    }
    return outcome;
}

Outcome readChunksWithArchive(const std::string& path) {
    Archive archive;
    Outcome outcome;
    outcome.error = archive.open(path, false);
    if (outcome.error == ErrorCode::NoError) {
        // Pieces handed over before an error stay in bytes, unlike in readWithArchive. The damage
        // test therefore compares them with libzip's only when the read succeeded.
        outcome.error = archive.readChunks(archive.begin(), [&](const char* bytes, std::size_t size) {
            outcome.bytes.append(bytes, size);
            return true;
        });
    }
    return outcome;
}

// Pulled in pieces of an odd size, so the reads that reach a fault end
// anywhere in a piece.
Outcome readPulledWithArchive(const std::string& path) {
    Archive archive;
    Outcome outcome;
    outcome.error = archive.open(path, false);
    if (outcome.error == ErrorCode::NoError) {
        Zip::EntryStream stream;
        outcome.error = stream.open(archive, archive.begin());
        char piece[7919];
        std::ptrdiff_t n = 0;
        while (outcome.error == ErrorCode::NoError && (n = stream.read(piece, sizeof piece)) > 0) {
            outcome.bytes.append(piece, static_cast<std::size_t>(n));
        }
        if (n < 0) {
            outcome.error = stream.error();
        }
    }
    return outcome;
}

struct DamageCase {
    const char* what;
    zip_int32_t method;
    std::function<void(OneEntryArchive&)> damage;
    // The error expected with every libzip version, or NoError when only
    // agreement with libzip is asserted. Inconsistent for content longer than
    // declared, which libzip reads to its end and this library only up to
    // the declared size.
    ErrorCode::Value expected;
};

TEST_F(FastInflate, ReadsAsLibzipDoesWhateverTheDamage) {
    // Mixed text and noise: deflate gives several blocks of both kinds.
    std::string content;
    for (int i = 0; i < 40; ++i) {
        content += patternBytes(3000, static_cast<unsigned>(i)) + std::string(5000, static_cast<char>('a' + i % 26));
    }
    const auto compressedSize = [](const OneEntryArchive& a) { return get32(a.bytes, a.localHeader + 18); };
    const DamageCase cases[] = {
        {"intact deflated", ZIP_CM_DEFLATE, [](OneEntryArchive&) {}, ErrorCode::NoError},
        {"intact stored", ZIP_CM_STORE, [](OneEntryArchive&) {}, ErrorCode::NoError},
        {"checksum wrong", ZIP_CM_DEFLATE,
         [](OneEntryArchive& a) { setField(a, crcField, get32(a.bytes, a.localHeader + crcField) ^ 1u); },
         ErrorCode::CrcError},
        {"stored checksum wrong", ZIP_CM_STORE,
         [](OneEntryArchive& a) { setField(a, crcField, get32(a.bytes, a.localHeader + crcField) ^ 1u); },
         ErrorCode::CrcError},
        {"byte flipped early in the stream", ZIP_CM_DEFLATE,
         [](OneEntryArchive& a) { a.bytes[a.dataOffset + 5] = static_cast<char>(a.bytes[a.dataOffset + 5] ^ 0x5a); },
         ErrorCode::NoError},
        {"byte flipped late in the stream", ZIP_CM_DEFLATE,
         [&](OneEntryArchive& a) {
             const std::size_t at = a.dataOffset + compressedSize(a) - 40;
             a.bytes[at] = static_cast<char>(a.bytes[at] ^ 0xff);
         },
         ErrorCode::NoError},
        {"declared one byte longer", ZIP_CM_DEFLATE,
         [&](OneEntryArchive& a) { setField(a, sizeField, static_cast<std::uint32_t>(content.size() + 1)); },
         ErrorCode::NoError},
        {"declared one byte shorter", ZIP_CM_DEFLATE,
         [&](OneEntryArchive& a) { setField(a, sizeField, static_cast<std::uint32_t>(content.size() - 1)); },
         ErrorCode::Inconsistent},
        {"declared empty", ZIP_CM_DEFLATE, [](OneEntryArchive& a) { setField(a, sizeField, 0); },
         ErrorCode::Inconsistent},
        {"stored, declared one byte shorter", ZIP_CM_STORE,
         [&](OneEntryArchive& a) { setField(a, sizeField, static_cast<std::uint32_t>(content.size() - 1)); },
         ErrorCode::Inconsistent},
        {"stream cut short", ZIP_CM_DEFLATE,
         [&](OneEntryArchive& a) { setField(a, compressedSizeField, compressedSize(a) - 100); },
         ErrorCode::NoError},
        {"stream followed by more bytes", ZIP_CM_DEFLATE,
         [&](OneEntryArchive& a) { setField(a, compressedSizeField, compressedSize(a) + 4); }, ErrorCode::NoError},
    };
    for (const DamageCase& damageCase : cases) {
        SCOPED_TRACE(damageCase.what);
        const std::string archivePath = path("damaged.zip");
        OneEntryArchive archive = writeOneEntry(archivePath, content, damageCase.method);
        damageCase.damage(archive);
        writeFile(archivePath, archive.bytes);

        const Outcome libzip = readWithLibzip(archivePath);
        const Outcome read = readWithArchive(archivePath);
        const Outcome chunks = readChunksWithArchive(archivePath);
        const Outcome pulled = readPulledWithArchive(archivePath);
        if (damageCase.expected == ErrorCode::Inconsistent) {
            const std::size_t declared = get32(archive.bytes, archive.localHeader + sizeField);
            EXPECT_EQ(read.error, ErrorCode::Inconsistent);
            EXPECT_EQ(chunks.error, ErrorCode::Inconsistent);
            EXPECT_TRUE(chunks.bytes == content.substr(0, declared)) << "the declared bytes and no more";
            EXPECT_EQ(pulled.error, ErrorCode::Inconsistent);
            EXPECT_TRUE(pulled.bytes == chunks.bytes);
            continue;
        }
        EXPECT_EQ(read.error, libzip.error);
        EXPECT_TRUE(read.bytes == libzip.bytes);
        EXPECT_EQ(chunks.error, libzip.error);
        EXPECT_EQ(pulled.error, libzip.error);
        if (libzip.error == ErrorCode::NoError) {
            EXPECT_TRUE(chunks.bytes == libzip.bytes);
            EXPECT_TRUE(pulled.bytes == libzip.bytes);
        }
        if (damageCase.expected != ErrorCode::NoError) {
            EXPECT_EQ(read.error, damageCase.expected);
        }
        if (std::string(damageCase.what).rfind("intact", 0) == 0) {
            EXPECT_EQ(read.error, ErrorCode::NoError);
            EXPECT_TRUE(read.bytes == content);
        }
    }
}

TEST_F(FastInflate, ReadsEntriesOfEveryShape) {
    // Empty, one byte, incompressible, highly repetitive, and one large enough
    // to take many input and output pieces.
    const std::string contents[] = {
        std::string(), std::string("x"), patternBytes(100000, 7), std::string(3u << 20, 'z'),
        patternBytes(1u << 20, 3) + std::string(5u << 20, '\0') + patternBytes(1u << 20, 4),
    };
    for (const std::string& content : contents) {
        SCOPED_TRACE(content.size());
        const std::string archivePath = path("shapes.zip");
        writeOneEntry(archivePath, content, ZIP_CM_DEFLATE);
        const Outcome read = readWithArchive(archivePath);
        EXPECT_EQ(read.error, ErrorCode::NoError);
        EXPECT_TRUE(read.bytes == content);
        const Outcome chunks = readChunksWithArchive(archivePath);
        EXPECT_EQ(chunks.error, ErrorCode::NoError);
        EXPECT_TRUE(chunks.bytes == content);
        const Outcome pulled = readPulledWithArchive(archivePath);
        EXPECT_EQ(pulled.error, ErrorCode::NoError);
        EXPECT_TRUE(pulled.bytes == content);
    }
}

} // namespace
