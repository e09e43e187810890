#pragma once

// How an entry records what it stands for (folder, link, file), its Unix
// mode and its modification time, in the places the zip writers of the world
// put them: the external attributes (a Unix mode in the upper 16 bits, MS-DOS
// attributes in the lowest byte), the name's trailing '/', and the extended
// timestamp and NTFS extra fields beside the MS-DOS time.

#include <cstdint>
#include <ctime>

#include <zip.h>

#include "zip/EntryInfo.h"
#include "zip/ErrorCode.h"

namespace Zip::detail {

// Unix file types, as the zip format stores them whatever the platform.
constexpr std::uint32_t unixTypeMask = 0170000;
constexpr std::uint32_t unixFolder = 0040000;
constexpr std::uint32_t unixRegularFile = 0100000;
constexpr std::uint32_t unixLink = 0120000;
constexpr std::uint32_t permissionMask = 07777;

constexpr std::uint32_t defaultFolderMode = unixFolder | 0755;
constexpr std::uint32_t defaultFileMode = unixRegularFile | 0644;
constexpr std::uint32_t linkMode = unixLink | 0777;

// What an entry's attributes and name say about it.
struct EntryKindAndMode {
    EntryInfo::Kind kind = EntryInfo::Kind::RegularFile;
    // File type and permission bits; 0 when the entry records no Unix mode.
    std::uint32_t mode = 0;
};
EntryKindAndMode kindAndMode(const char* name, zip_uint8_t system, zip_uint32_t attributes);

// The external attributes that record unixMode: the mode above, and below it
// the MS-DOS folder and read-only bits that Windows tools look at.
zip_uint32_t externalAttributesFor(std::uint32_t unixMode);

// The entry's modification time: the extended timestamp or NTFS field when
// the entry has one (both are UTC, and exact to the second), else the MS-DOS
// time as libzip read it (local time, in steps of 2 seconds).
std::time_t modificationTime(zip_t* za, zip_uint64_t index, std::time_t dosTime);

// Records time as the entry's modification time, in the MS-DOS fields and in
// an extended timestamp field that replaces any older time fields. -1 with
// libzip's error when refused.
int setModificationTime(zip_t* za, zip_uint64_t index, std::time_t time);

// Drops the extended timestamp and NTFS fields, which would contradict a new
// MS-DOS time. -1 with libzip's error when refused.
int dropRecordedTimes(zip_t* za, zip_uint64_t index);

// Records mode as the entry's Unix mode. -1 with libzip's error when refused.
int setUnixMode(zip_t* za, zip_uint64_t index, std::uint32_t mode);

// The Unix mode the entry at index is written with, of its own kind (a
// folder, a link or a regular file) and with the given permission bits.
std::uint32_t modeOfKind(zip_t* za, zip_uint64_t index, std::uint32_t permissions);

// What the entry at index is, as libzip knows it now: its name, sizes, CRC,
// method, time, kind and mode. An entry whose new content is not written
// yet (pending) has no compressed size, CRC, method or encryption yet.
// libzip's error for an entry it cannot describe.
ErrorCode describeEntry(zip_t* za, zip_uint64_t index, bool pending, EntryInfo& info);

} // namespace Zip::detail
