#pragma once

#include <cstdint>
#include <ctime>
#include <string>

namespace Zip {

/// What the archive records about one entry, as Archive::stat reports it. A
/// plain value; fields libzip does not know for an entry stay 0.
struct EntryInfo {
    /// What an entry stands for.
    enum class Kind {
        RegularFile, ///< Content to be written as a file.
        Folder, ///< A folder: the name ends in '/', or the Unix mode or the MS-DOS attribute says so.
        SymbolicLink ///< A symbolic link: its content is the link's target.
    };

    /// The current name, as Archive::getName gives it.
    std::string name;
    /// Uncompressed size in bytes.
    std::uint64_t size = 0;
    /// Size of the data as stored in the archive.
    std::uint64_t compressedSize = 0;
    /// CRC-32 of the uncompressed data.
    std::uint32_t crc = 0;
    /// Modification time, seconds since the epoch: from the entry's extended
    /// timestamp or NTFS field when it has one (exact to the second), else
    /// from its MS-DOS time (local time in the zone the C library last read,
    /// see the guide's "time zone"; in steps of 2 seconds). The extended
    /// timestamp's 32 bits are read as Info-ZIP reads them: unsigned when
    /// the MS-DOS date is past 2038, so up to 2106.
    std::time_t modified = 0;
    /// The zip format's method number, a CompressionMethod's value for those
    /// zipkit writes: 0 stored, 8 deflated, 12 bzip2, 93 zstd, 95 xz. For
    /// content not yet written: what its source holds (usually 0).
    std::uint16_t compressionMethod = 0;
    /// Whether the entry's data is encrypted.
    bool encrypted = false;
    /// How it is encrypted: an EncryptionMethod's value (0 none, 1
    /// traditional, 0x0101 to 0x0103 AES-128 to AES-256), or another of
    /// libzip's numbers for a method it does not read.
    std::uint16_t encryptionMethod = 0;
    /// Folder, symbolic link or regular file.
    Kind kind = Kind::RegularFile;
    /// The Unix mode, file type and permission bits as in st_mode (for
    /// example 0100644), when the entry records one; else 0. Entries written
    /// on Windows and MS-DOS usually have none.
    std::uint32_t mode = 0;
    /// The system that wrote the entry, the zip format's "version made by"
    /// host number (0 MS-DOS, 3 Unix, 10 NTFS, 19 macOS).
    std::uint8_t system = 0;
    /// The external file attributes as stored: on Unix-like hosts the mode in
    /// the upper 16 bits, and MS-DOS attributes in the lowest byte (0x01
    /// read-only, 0x10 folder).
    std::uint32_t attributes = 0;
    /// Whether the entry's content was added or replaced and is not written
    /// yet: compressedSize, crc, compressionMethod and encrypted are then not
    /// known and stay 0 and false.
    bool pending = false;
};

} // namespace Zip
