#pragma once

#include <cstdint>
#include <ctime>
#include <string>

namespace Zip {

/// What the archive records about one entry, as Archive::stat reports it. A
/// plain value; fields libzip does not know for an entry stay 0.
struct EntryInfo {
    /// The current name, as Archive::getName gives it.
    std::string name;
    /// Uncompressed size in bytes.
    std::uint64_t size = 0;
    /// Size of the data as stored in the archive.
    std::uint64_t compressedSize = 0;
    /// CRC-32 of the uncompressed data.
    std::uint32_t crc = 0;
    /// Modification time, seconds since the epoch.
    std::time_t modified = 0;
    /// The zip format's method number: 0 stored, 8 deflated.
    std::uint16_t compressionMethod = 0;
    /// Whether the entry's data is encrypted (zipkit reads no encrypted data).
    bool encrypted = false;
};

} // namespace Zip
