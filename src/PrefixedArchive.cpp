#include "PrefixedArchive.h"

#include <algorithm>
#include <vector>

#include "LittleEndian.h"

namespace Zip::detail {

namespace {

constexpr std::uint32_t localSignature = 0x04034b50;
constexpr std::uint32_t centralSignature = 0x02014b50;
constexpr std::uint32_t endSignature = 0x06054b50;
constexpr std::uint32_t zip64EndSignature = 0x06064b50;
constexpr std::uint32_t zip64LocatorSignature = 0x07064b50;
constexpr std::size_t endRecordSize = 22;
constexpr std::size_t zip64LocatorSize = 20;
constexpr std::size_t zip64EndSize = 56;
constexpr std::size_t centralRecordSize = 46;
constexpr std::uint64_t wide32 = 0xFFFFFFFFu;

bool signatureAt(ArchiveBytes& bytes, std::uint64_t offset, std::uint32_t signature) {
    unsigned char read[4];
    return bytes.read(offset, read, sizeof read) && readLittle(read, 4) == signature;
}

// Where the central directory stands and where its end records say it does.
struct Directory {
    std::uint64_t found = 0;
    std::uint64_t stated = 0;
    std::uint64_t size = 0;
};

// The directory of a zip64 archive, whose end record is found just before
// its locator (without extensible data, as every writer leaves it): the
// directory ends where that record begins.
bool zip64Directory(ArchiveBytes& bytes, std::uint64_t locatorAt, Directory& directory) {
    unsigned char locator[zip64LocatorSize];
    if (locatorAt < zip64EndSize || !bytes.read(locatorAt, locator, sizeof locator) ||
        readLittle(locator, 4) != zip64LocatorSignature) {
        return false;
    }
    const std::uint64_t recordAt = locatorAt - zip64EndSize;
    unsigned char record[zip64EndSize];
    if (!bytes.read(recordAt, record, sizeof record) || readLittle(record, 4) != zip64EndSignature) {
        return false;
    }
    const std::uint64_t size = readLittle(record + 40, 8);
    const std::uint64_t statedRecordAt = readLittle(locator + 8, 8);
    if (size > recordAt || statedRecordAt > recordAt) {
        return false;
    }
    directory.found = recordAt - size;
    directory.stated = readLittle(record + 48, 8);
    directory.size = size;
    // The locator is shifted as the directory is.
    return directory.stated + (recordAt - statedRecordAt) == directory.found;
}

// The directory the end record at endAt describes, which ends where that
// record begins (or its zip64 end record).
bool directoryOf(ArchiveBytes& bytes, std::uint64_t endAt, Directory& directory) {
    unsigned char end[endRecordSize];
    if (!bytes.read(endAt, end, sizeof end) || readLittle(end, 4) != endSignature) {
        return false;
    }
    const std::uint64_t size = readLittle(end + 12, 4);
    const std::uint64_t stated = readLittle(end + 16, 4);
    if ((size == wide32 || stated == wide32) && endAt >= zip64LocatorSize) {
        return zip64Directory(bytes, endAt - zip64LocatorSize, directory);
    }
    if (size > endAt) {
        return false;
    }
    directory.found = endAt - size;
    directory.stated = stated;
    directory.size = size;
    return true;
}

// Whether the directory found is one, and the first entry's local header
// stands shifted as it does. An empty one is its end record alone, which
// libzip 1.7 takes as it stands and 1.11 only where the directory's offset
// says.
bool shiftedAlike(ArchiveBytes& bytes, const Directory& directory) {
    if (directory.size == 0) {
        return true;
    }
    unsigned char record[centralRecordSize];
    if (!bytes.read(directory.found, record, sizeof record) || readLittle(record, 4) != centralSignature) {
        return false;
    }
    const std::uint64_t local = readLittle(record + 42, 4);
    // A zip64 offset lies in the extra field; libzip checks that entry.
    return local == wide32 || signatureAt(bytes, local + (directory.found - directory.stated), localSignature);
}

PrefixedOpen openShifted(zip_source_t* source, std::uint64_t prefix) {
    zip_error_t error;
    zip_error_init(&error);
    zip_t* za = source != nullptr ? zip_open_from_source(source, ZIP_RDONLY, &error) : nullptr;
    zip_error_fini(&error);
    if (za == nullptr) {
        zip_source_free(source);
        return PrefixedOpen{};
    }
    return PrefixedOpen{za, prefix};
}

// The prefix of the archive in source, which is then freed.
std::uint64_t prefixOf(zip_source_t* source) {
    std::uint64_t prefix = 0;
    {
        SourceBytes bytes(source);
        prefix = unadjustedPrefix(bytes);
    }
    zip_source_free(source);
    return prefix;
}

bool mayBePrefixed(int libzipError) {
    return libzipError == ZIP_ER_NOZIP || libzipError == ZIP_ER_INCONS;
}

} // namespace

std::uint64_t unadjustedPrefix(ArchiveBytes& bytes) {
    const std::uint64_t size = bytes.size();
    const std::uint64_t tailSize = std::min<std::uint64_t>(size, 65535 + endRecordSize);
    std::vector<unsigned char> tail(static_cast<std::size_t>(tailSize));
    if (tail.size() < endRecordSize || !bytes.read(size - tailSize, tail.data(), tail.size())) {
        return 0;
    }
    // The end record nearest the end that describes a directory is the
    // archive's: one before it stands in an entry's data, and a shifted
    // directory it describes is another archive's.
    for (std::size_t at = tail.size() - endRecordSize + 1; at-- > 0;) {
        if (readLittle(tail.data() + at, 4) != endSignature) {
            continue;
        }
        Directory directory;
        if (directoryOf(bytes, size - tailSize + at, directory)) {
            const bool shifted = directory.found > directory.stated && shiftedAlike(bytes, directory);
            return shifted ? directory.found - directory.stated : 0;
        }
    }
    return 0;
}

PrefixedOpen openPastPrefix(const std::string& path, int libzipError) {
    if (!mayBePrefixed(libzipError)) {
        return PrefixedOpen{};
    }
    zip_source_t* source = zip_source_file_create(path.c_str(), 0, -1, nullptr);
    const std::uint64_t prefix = prefixOf(source);
    if (prefix == 0) {
        return PrefixedOpen{};
    }
    return openShifted(zip_source_file_create(path.c_str(), prefix, -1, nullptr), prefix);
}

PrefixedOpen openPastPrefix(const char* data, std::size_t size, int libzipError) {
    if (!mayBePrefixed(libzipError)) {
        return PrefixedOpen{};
    }
    const std::uint64_t prefix = prefixOf(zip_source_buffer_create(data, size, 0, nullptr));
    if (prefix == 0) {
        return PrefixedOpen{};
    }
    return openShifted(zip_source_buffer_create(data + prefix, size - prefix, 0, nullptr), prefix);
}

} // namespace Zip::detail
