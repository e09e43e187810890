#include "EntryAttributes.h"

#include <cstdint>
#include <cstring>
#include <ctime>

#include "Libzip.h"
#include "LittleEndian.h"

namespace Zip::detail {

namespace {

constexpr zip_uint32_t msdosReadOnly = 0x01;
constexpr zip_uint32_t msdosFolder = 0x10;
// 7-Zip's flag for a Unix mode above MS-DOS attributes on other hosts.
constexpr zip_uint32_t unixExtension = 0x8000;

constexpr zip_uint16_t extendedTimestampField = 0x5455;
constexpr zip_uint16_t ntfsField = 0x000a;
constexpr zip_uint8_t modificationTimeFlag = 0x01;
// NTFS times count 100 ns steps from 1601, 11644473600 seconds before 1970.
constexpr std::int64_t ntfsStepsPerSecond = 10000000;
constexpr std::int64_t ntfsEpochOffset = 11644473600;

bool endsInSlash(const char* name) {
    const std::size_t length = name != nullptr ? std::strlen(name) : 0;
    return length > 0 && name[length - 1] == '/';
}

// Whether the upper 16 bits hold a Unix mode: written on a Unix-like host,
// or marked as such by 7-Zip.
bool holdsUnixMode(zip_uint8_t system, zip_uint32_t attributes) {
    if ((attributes >> 16) == 0) {
        return false;
    }
    return system == ZIP_OPSYS_UNIX || system == ZIP_OPSYS_OS_X || (attributes & unixExtension) != 0;
}

// The time libzip reads from an MS-DOS date of year, month and day at
// midnight: local time, as libzip converts it.
std::time_t localMidnight(int year, int month, int day) {
    std::tm parts{};
    parts.tm_year = year - 1900;
    parts.tm_mon = month - 1;
    parts.tm_mday = day;
    parts.tm_isdst = -1;
    return std::mktime(&parts);
}

// A local midnight lies within a day of the same midnight in UTC, whatever
// the zone. A time compared with it is compared with the local one only when
// nearer than two days; further, the UTC one stands on the same side of it.
// So the common times need no mktime, which looks at the zone each time
// (with TZ unset, glibc's stat of /etc/localtime).
std::time_t localMidnightNear(std::time_t time, std::time_t utcMidnight, int year, int month, int day) {
    constexpr std::time_t twoDays = 2 * 24 * 60 * 60;
    if (time < utcMidnight - twoDays || time > utcMidnight + twoDays) {
        return utcMidnight;
    }
    return localMidnight(year, month, day);
}

// The MS-DOS time's first moment, which writers give earlier times, and the
// day Info-ZIP takes for where signed 32 bits of seconds end; as seen from
// time (localMidnightNear).
std::time_t firstDosTimeNear(std::time_t time) {
    return localMidnightNear(time, 315532800, 1980, 1, 1);
}
std::time_t dosDayOf2038Near(std::time_t time) {
    return localMidnightNear(time, 2147385600, 2038, 1, 18);
}
// The MS-DOS time's last moment, two seconds before 2108.
std::time_t lastDosTimeNear(std::time_t time) {
    return localMidnightNear(time, 4354819200, 2108, 1, 1) - 2;
}

// The time libzip is given for an entry's MS-DOS fields: time itself, or the
// first or last moment they hold.
std::time_t withinDosTime(std::time_t time) {
    if (time < firstDosTimeNear(time)) {
        return localMidnight(1980, 1, 1);
    }
    if (time > lastDosTimeNear(time)) {
        return localMidnight(2108, 1, 1) - 2;
    }
    return time;
}

// The time of an extended timestamp field: a flags byte, then the
// modification time when its flag is set, in 32 bits read as Info-ZIP reads
// them. With the top bit clear they are the seconds since 1970. With it set,
// the MS-DOS time tells which they are: past 2038, unsigned (up to 2106); at
// its first moment, where times before 1980 are put, signed (back to 1901);
// anywhere else the field contradicts it and is not taken.
bool extendedTimestamp(const zip_uint8_t* field, zip_uint16_t length, std::time_t dosTime, std::time_t& time) {
    if (field == nullptr || length < 5 || (field[0] & modificationTimeFlag) == 0) {
        return false;
    }
    const std::uint32_t seconds = static_cast<std::uint32_t>(readLittle(field + 1, 4));
    if (seconds <= 0x7fffffffu || dosTime >= dosDayOf2038Near(dosTime)) {
        time = static_cast<std::time_t>(seconds);
        return true;
    }
    if (dosTime == firstDosTimeNear(dosTime)) {
        time = static_cast<std::time_t>(static_cast<std::int32_t>(seconds));
        return true;
    }
    return false;
}

// The modification time of an NTFS field: 4 reserved bytes, then tagged
// attributes; tag 1 holds the modification, access and creation times.
bool ntfsTime(const zip_uint8_t* field, zip_uint16_t length, std::time_t& time) {
    if (field == nullptr) {
        return false;
    }
    for (std::size_t at = 4; at + 4 <= length;) {
        const unsigned tag = field[at] | field[at + 1] << 8;
        const unsigned size = field[at + 2] | field[at + 3] << 8;
        at += 4;
        if (tag == 1 && size >= 24 && at + 8 <= length) {
            const auto steps = static_cast<std::int64_t>(readLittle(field + at, 8));
            time = static_cast<std::time_t>(steps / ntfsStepsPerSecond - ntfsEpochOffset);
            return true;
        }
        at += size;
    }
    return false;
}

} // namespace

EntryKindAndMode kindAndMode(const char* name, zip_uint8_t system, zip_uint32_t attributes) {
    EntryKindAndMode result;
    std::uint32_t type = 0;
    if (holdsUnixMode(system, attributes)) {
        result.mode = attributes >> 16;
        type = result.mode & unixTypeMask;
    }
    if (endsInSlash(name) || type == unixFolder || (type == 0 && (attributes & msdosFolder) != 0)) {
        result.kind = EntryInfo::Kind::Folder;
    } else if (type == unixLink) {
        result.kind = EntryInfo::Kind::SymbolicLink;
    }
    // Some writers (Python's zipfile among them) store permission bits alone.
    if (result.mode != 0 && type == 0) {
        result.mode |= result.kind == EntryInfo::Kind::Folder ? unixFolder : unixRegularFile;
    }
    return result;
}

zip_uint32_t externalAttributesFor(std::uint32_t unixMode) {
    zip_uint32_t attributes = static_cast<zip_uint32_t>(unixMode) << 16;
    if ((unixMode & unixTypeMask) == unixFolder) {
        attributes |= msdosFolder;
    }
    if ((unixMode & 0200) == 0) {
        attributes |= msdosReadOnly;
    }
    return attributes;
}

std::time_t modificationTime(zip_t* za, zip_uint64_t index, std::time_t dosTime) {
    zip_uint16_t length = 0;
    std::time_t time = 0;
    const zip_uint8_t* field =
        zip_file_extra_field_get_by_id(za, index, extendedTimestampField, 0, &length, ZIP_FL_CENTRAL);
    if (extendedTimestamp(field, length, dosTime, time)) {
        return time;
    }
    field = zip_file_extra_field_get_by_id(za, index, ntfsField, 0, &length, ZIP_FL_CENTRAL);
    if (ntfsTime(field, length, time)) {
        return time;
    }
    return dosTime;
}

int dropRecordedTimes(zip_t* za, zip_uint64_t index) {
    const zip_flags_t everywhere = ZIP_FL_LOCAL | ZIP_FL_CENTRAL;
    if (zip_file_extra_field_delete_by_id(za, index, extendedTimestampField, ZIP_EXTRA_FIELD_ALL, everywhere) != 0) {
        return -1;
    }
    return zip_file_extra_field_delete_by_id(za, index, ntfsField, ZIP_EXTRA_FIELD_ALL, everywhere);
}

int setModificationTime(zip_t* za, zip_uint64_t index, std::time_t time) {
    // The MS-DOS fields hold 1980 to 2107; libzip would wrap times past them.
    // Before 1980 they get their first moment, which tells readers of the
    // extended timestamp that its 32 bits are signed.
    if (zip_file_set_mtime(za, index, withinDosTime(time), 0) != 0) {
        return -1;
    }
    // Older time fields would contradict the new time; readers prefer them.
    if (dropRecordedTimes(za, index) != 0) {
        return -1;
    }
    // 32 bits hold 1901 to 2106, read as unsigned past 2038 since the MS-DOS
    // date is; beyond, the MS-DOS time is all there is.
    if (time < std::time_t{INT32_MIN} || time > std::time_t{UINT32_MAX}) {
        return 0;
    }
    const zip_flags_t everywhere = ZIP_FL_LOCAL | ZIP_FL_CENTRAL;
    const auto seconds = static_cast<std::uint32_t>(static_cast<std::int64_t>(time));
    const zip_uint8_t field[5] = {modificationTimeFlag, static_cast<zip_uint8_t>(seconds),
                                  static_cast<zip_uint8_t>(seconds >> 8), static_cast<zip_uint8_t>(seconds >> 16),
                                  static_cast<zip_uint8_t>(seconds >> 24)};
    return zip_file_extra_field_set(za, index, extendedTimestampField, ZIP_EXTRA_FIELD_NEW, field, sizeof field,
                                    everywhere);
}

int setUnixMode(zip_t* za, zip_uint64_t index, std::uint32_t mode) {
    return zip_file_set_external_attributes(za, index, 0, ZIP_OPSYS_UNIX, externalAttributesFor(mode));
}

std::uint32_t modeOfKind(zip_t* za, zip_uint64_t index, std::uint32_t permissions) {
    zip_uint8_t system = 0;
    zip_uint32_t attributes = 0;
    zip_file_get_external_attributes(za, index, 0, &system, &attributes);
    std::uint32_t type = unixRegularFile;
    switch (kindAndMode(zip_get_name(za, index, ZIP_FL_ENC_RAW), system, attributes).kind) {
    case EntryInfo::Kind::Folder:
        type = unixFolder;
        break;
    case EntryInfo::Kind::SymbolicLink:
        type = unixLink;
        break;
    case EntryInfo::Kind::RegularFile:
        break;
    }
    return type | (permissions & permissionMask);
}

namespace {

// The stat fields that say what the entry is as written; libzip describes new
// content by its source (a stored, uncompressed copy) before writing decides.
void describeContent(const zip_stat_t& stat, EntryInfo& info) {
    if ((stat.valid & ZIP_STAT_SIZE) != 0) {
        info.size = stat.size;
    }
    if ((stat.valid & ZIP_STAT_COMP_SIZE) != 0) {
        info.compressedSize = stat.comp_size;
    }
    if ((stat.valid & ZIP_STAT_CRC) != 0) {
        info.crc = stat.crc;
    }
    if ((stat.valid & ZIP_STAT_COMP_METHOD) != 0) {
        info.compressionMethod = static_cast<std::uint16_t>(stat.comp_method);
    }
    if ((stat.valid & ZIP_STAT_ENCRYPTION_METHOD) != 0) {
        info.encrypted = stat.encryption_method != ZIP_EM_NONE;
        info.encryptionMethod = stat.encryption_method;
    }
}

} // namespace

ErrorCode describeEntry(zip_t* za, zip_uint64_t index, bool pending, EntryInfo& info) {
    zip_stat_t stat;
    zip_stat_init(&stat);
    if (zip_stat_index(za, index, ZIP_FL_ENC_RAW, &stat) != 0) {
        return lastError(za);
    }
    zip_uint8_t system = 0;
    zip_uint32_t attributes = 0;
    if (zip_file_get_external_attributes(za, index, 0, &system, &attributes) != 0) {
        return lastError(za);
    }
    EntryInfo result;
    if ((stat.valid & ZIP_STAT_NAME) != 0 && stat.name != nullptr) {
        result.name = stat.name;
    }
    result.pending = pending;
    if (pending) {
        stat.valid &= ~(ZIP_STAT_COMP_SIZE | ZIP_STAT_CRC | ZIP_STAT_COMP_METHOD | ZIP_STAT_ENCRYPTION_METHOD);
    }
    describeContent(stat, result);
    result.modified = modificationTime(za, index, (stat.valid & ZIP_STAT_MTIME) != 0 ? stat.mtime : 0);
    const EntryKindAndMode kind = kindAndMode(result.name.c_str(), system, attributes);
    result.kind = kind.kind;
    result.mode = kind.mode;
    result.system = system;
    result.attributes = attributes;
    info = result;
    return ErrorCode::NoError;
}

} // namespace Zip::detail
