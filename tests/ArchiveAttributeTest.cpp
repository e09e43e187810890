// Folders, Unix modes, symbolic links and modification times: what the
// library writes, and what it reads from archives of other tools.
#include "zip/Archive.h"

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <fstream>
#include <map>
#include <string>

#if !defined(_WIN32)
#  include <sys/wait.h>
#  include <unistd.h>
#endif

#include <gtest/gtest.h>

#include "TestSupport.h"

using testing_support::TempDirTest;
using Zip::Archive;
using Zip::ArchiveIterator;
using Zip::Buffer;
using Zip::EntryInfo;
using Zip::ErrorCode;
namespace fs = std::filesystem;

namespace {

using Kind = EntryInfo::Kind;

// The mode a file buffer's file of the given permission bits gives its entry:
// Windows keeps only whether the owner may write.
constexpr std::uint32_t fileMode(std::uint32_t permissions) {
#if defined(_WIN32)
    // Tests the owner's write bit, 0200: 0755 has it and becomes 0100644, while 0444 lacks it and
    // becomes 0100444.
    return 0100000 | ((permissions & 0200) != 0 ? 0644 : 0444);
#else
    // 0100000 marks a regular file in a Unix mode's type bits, so 0755 becomes 0100755.
    return 0100000 | permissions;
#endif
}

// 2020-02-29 12:34:56 UTC, the time the fixtures' files carry.
constexpr std::time_t fixtureTime = 1582979696;

// The external attributes of an entry as libzip's C API reads them from the
// file, and the system that wrote it.
struct StoredAttributes {
    zip_uint8_t system = 0;
    zip_uint32_t attributes = 0;
};

// Reads the closed file through libzip alone, so that an error Archive made alike in writing and
// in reading would still show. Changes still pending in an Archive are not seen here. If the
// archive or the entry cannot be found, the test is marked failed and zeros come back.
StoredAttributes storedAttributes(const std::string& path, const std::string& name) {
    StoredAttributes stored;
    int error = 0;
    zip_t* za = zip_open(path.c_str(), ZIP_RDONLY, &error);
    if (za == nullptr) {
        ADD_FAILURE() << "cannot open " << path;
        return stored;
    }
    // Compares name with the stored bytes, before libzip converts them by a guessed encoding.
    const zip_int64_t index = zip_name_locate(za, name.c_str(), ZIP_FL_ENC_RAW);
    EXPECT_GE(index, 0) << name;
    // EXPECT_GE does not end the function, and -1 cast to an unsigned index would become a huge
    // one.
    if (index >= 0) {
        zip_file_get_external_attributes(za, static_cast<zip_uint64_t>(index), 0, &stored.system, &stored.attributes);
    }
    // Frees the handle without writing; the archive was opened just to look.
    zip_discard(za);
    return stored;
}

// Works on pending entries as well as on those read from a file. It uses EXPECT, as gtest's ASSERT
// macros cannot stand in a function that returns a value, so a caller goes on after a failure.
EntryInfo statOf(const Archive& archive, const std::string& name) {
    EntryInfo info;
    const ArchiveIterator it = archive.find(name);
    EXPECT_TRUE(it.isValid()) << name;
    EXPECT_EQ(archive.stat(it, info), ErrorCode::NoError) << name;
    return info;
}

} // namespace

using ArchiveAttributeTest = TempDirTest;

// Adds a folder, a memory buffer, a file and a link, then checks each twice after the close: the
// raw attributes through libzip, and what stat makes of them.
TEST_F(ArchiveAttributeTest, WrittenEntriesCarryKindAndMode) {
    const std::string zipPath = path("kinds.zip");
    testing_support::writeFile(path("tool.sh"), "#!/bin/sh\n");
    // Set outright, as the mode a new file gets depends on the umask of the process.
    fs::permissions(fs::u8path(path("tool.sh")), fs::perms(0755));
    {
        Archive archive;
        ASSERT_EQ(archive.open(zipPath, true), ErrorCode::NoError);
        ASSERT_EQ(archive.add("folder/", Buffer()), ErrorCode::NoError);
        ASSERT_EQ(archive.add("memory.txt", Buffer::createFromString("in memory")), ErrorCode::NoError);
        ASSERT_EQ(archive.add("tool.sh", Buffer::createFromFile(path("tool.sh"))), ErrorCode::NoError);
        ASSERT_EQ(archive.addSymbolicLink("link", "folder/../memory.txt"), ErrorCode::NoError);
        // The kind is already known while the entry is pending, before a close has written it.
        EXPECT_EQ(statOf(archive, "link").kind, Kind::SymbolicLink);
        EXPECT_EQ(statOf(archive, "folder/").kind, Kind::Folder);
        ASSERT_EQ(archive.close(), ErrorCode::NoError);
    }
    // The modes hold type and permissions together: 040000 is a folder, 0100000 a regular file,
    // 0120000 a symbolic link. 0x10 is the MS-DOS folder attribute.
    const struct {
        const char* name;
        Kind kind;
        std::uint32_t mode;
        zip_uint32_t msdosBits;
    } cases[] = {
        {"folder/", Kind::Folder, 040755, 0x10},
        {"memory.txt", Kind::RegularFile, 0100644, 0},
        {"tool.sh", Kind::RegularFile, fileMode(0755), 0},
        {"link", Kind::SymbolicLink, 0120777, 0},
    };
    Archive archive;
    ASSERT_EQ(archive.open(zipPath, false), ErrorCode::NoError);
    for (const auto& expected : cases) {
        SCOPED_TRACE(expected.name);
        const StoredAttributes stored = storedAttributes(zipPath, expected.name);
        EXPECT_EQ(stored.system, ZIP_OPSYS_UNIX);
        // The Unix mode fills the upper 16 bits and the MS-DOS attributes the low ones: for the
        // folder, 040755 is 0x41ed, which gives 0x41ed0010.
        EXPECT_EQ(stored.attributes, (expected.mode << 16) | expected.msdosBits);
        const EntryInfo info = statOf(archive, expected.name);
        EXPECT_EQ(info.kind, expected.kind);
        EXPECT_EQ(info.mode, expected.mode);
    }
    Buffer target;
    ASSERT_EQ(archive.read(archive.find("link"), target), ErrorCode::NoError);
    // A link's content is its target, kept as given: the ".." is not resolved.
    EXPECT_EQ(std::string(target.data(), static_cast<std::size_t>(target.size())), "folder/../memory.txt");
}

// Values set on entries not yet written must win over those of the file buffer, here 0644 and the
// time the file was just made.
TEST_F(ArchiveAttributeTest, SetModeAndTimeOfPendingEntries) {
    const std::string zipPath = path("set.zip");
    testing_support::writeFile(path("file.txt"), "file");
    fs::permissions(fs::u8path(path("file.txt")), fs::perms(0644));
    // An odd second: the MS-DOS time alone would lose it.
    const std::time_t time = fixtureTime + 1;
    {
        Archive archive;
        ASSERT_EQ(archive.open(zipPath, true), ErrorCode::NoError);
        ASSERT_EQ(archive.add("file.txt", Buffer::createFromFile(path("file.txt"))), ErrorCode::NoError);
        ASSERT_EQ(archive.add("folder/", Buffer()), ErrorCode::NoError);
        ASSERT_EQ(archive.setMode(archive.find("file.txt"), 0100600), ErrorCode::NoError);
        ASSERT_EQ(archive.setModified(archive.find("file.txt"), time), ErrorCode::NoError);
        // Given without type bits, where the file's mode above has them. The folder reads back as
        // 040700, so the type comes from the entry's kind.
        ASSERT_EQ(archive.setMode(archive.find("folder/"), 0700), ErrorCode::NoError);
        ASSERT_EQ(archive.setModified(archive.find("folder/"), time), ErrorCode::NoError);
        ASSERT_EQ(archive.close(), ErrorCode::NoError);
    }
    Archive archive;
    ASSERT_EQ(archive.open(zipPath, false), ErrorCode::NoError);
    EXPECT_EQ(statOf(archive, "file.txt").mode, 0100600u);
    // The odd second is 12:34:57 UTC. MS-DOS time counts in steps of two seconds, so an exact
    // match shows that another field carried the time.
    EXPECT_EQ(statOf(archive, "file.txt").modified, time);
    EXPECT_EQ(statOf(archive, "folder/").mode, 040700u);
    EXPECT_EQ(statOf(archive, "folder/").modified, time);
    EXPECT_EQ(storedAttributes(zipPath, "folder/").attributes, (040700u << 16) | 0x10);

    // Set again on an entry read from the file, the new values replace the
    // old in every field that records them.
    ASSERT_EQ(archive.setModified(archive.find("file.txt"), fixtureTime), ErrorCode::NoError);
    // 0444 takes the owner's write bit away, so the MS-DOS read-only attribute 0x01 is expected
    // beside the Unix mode 0100444.
    ASSERT_EQ(archive.setMode(archive.find("file.txt"), 0444), ErrorCode::NoError);
    ASSERT_EQ(archive.close(), ErrorCode::NoError);
    ASSERT_EQ(archive.open(zipPath, false), ErrorCode::NoError);
    EXPECT_EQ(statOf(archive, "file.txt").modified, fixtureTime);
    EXPECT_EQ(statOf(archive, "file.txt").mode, 0100444u);
    EXPECT_EQ(storedAttributes(zipPath, "file.txt").attributes, (0100444u << 16) | 0x01);
}

// The file is changed between add and close. The entry must show the later state, which proves
// that a file buffer's mode and time are not fixed when it is added.
TEST_F(ArchiveAttributeTest, FileBuffersTakeModeAndTimeAtWriteTime) {
    const std::string zipPath = path("late.zip");
    testing_support::writeFile(path("file.txt"), "file");
    fs::permissions(fs::u8path(path("file.txt")), fs::perms(0644));
    Archive archive;
    ASSERT_EQ(archive.open(zipPath, true), ErrorCode::NoError);
    ASSERT_EQ(archive.add("file.txt", Buffer::createFromFile(path("file.txt"))), ErrorCode::NoError);
    fs::permissions(fs::u8path(path("file.txt")), fs::perms(0750));
    // Two days back is far enough that the file's first time cannot be mistaken for the second.
    fs::last_write_time(fs::u8path(path("file.txt")), fs::last_write_time(fs::u8path(path("file.txt"))) -
                                                          std::chrono::hours(48));
    ASSERT_EQ(archive.close(), ErrorCode::NoError);
    ASSERT_EQ(archive.open(zipPath, false), ErrorCode::NoError);
    const EntryInfo info = statOf(archive, "file.txt");
    EXPECT_EQ(info.mode, fileMode(0750));
    // The bound is 47 hours rather than 48, leaving an hour for rounding and for the clock moving
    // between the steps.
    EXPECT_LT(info.modified, std::time(nullptr) - 47 * 3600);
}

TEST_F(ArchiveAttributeTest, NewContentDropsTheOldTimeFields) {
    REQUIRE_HOST_TOOLS();
    const std::string zipPath = copyOfFixture("infozip-unix.zip");
    {
        Archive archive;
        ASSERT_EQ(archive.open(zipPath, false), ErrorCode::NoError);
        // Replaced with no time set, so the time recorded with the old content must not be kept.
        ASSERT_EQ(archive.replace(archive.find("tree/notes.txt"), Buffer::createFromString("new")), ErrorCode::NoError);
        // Set before the replace below on purpose: the order shows that replacing content does not
        // undo a time already set.
        ASSERT_EQ(archive.setModified(archive.find("tree/private.txt"), fixtureTime + 3), ErrorCode::NoError);
        ASSERT_EQ(archive.replace(archive.find("tree/private.txt"), Buffer::createFromString("new")),
                  ErrorCode::NoError);
        ASSERT_EQ(archive.close(), ErrorCode::NoError);
    }
    Archive archive;
    ASSERT_EQ(archive.open(zipPath, false), ErrorCode::NoError);
    // Not the extended timestamp of the old content, but the new content's.
    EXPECT_GT(statOf(archive, "tree/notes.txt").modified, fixtureTime + 24 * 3600);
    // A time set for the entry outlasts new content.
    EXPECT_EQ(statOf(archive, "tree/private.txt").modified, fixtureTime + 3);
    // An entry left alone keeps its time through the same close.
    EXPECT_EQ(statOf(archive, "tree/readonly.txt").modified, fixtureTime);
}

// Covers iterators that name no live entry, links that cannot be added, a folder with content, and
// an archive that was never opened.
TEST_F(ArchiveAttributeTest, RefusedAttributeChanges) {
    const std::string zipPath = copyOfFixture("five.zip");
    Archive archive;
    ASSERT_EQ(archive.open(zipPath, false), ErrorCode::NoError);
    // Kept past the removal, so that it still names the entry and the calls below can answer
    // EntryDeleted instead of InvalidArgument.
    const ArchiveIterator removed = archive.find("e1.txt");
    ASSERT_EQ(archive.remove(removed), ErrorCode::NoError);
    // The calls run here, while the table is filled, and their answers are compared later. The
    // link column has nothing to do with the row's label: it tries a name already present, a name
    // ending in a slash, and an empty target.
    const struct {
        const char* what;
        ErrorCode mode;
        ErrorCode time;
        ErrorCode link;
    } cases[] = {
        {"end()", archive.setMode(archive.end(), 0644), archive.setModified(archive.end(), fixtureTime),
         archive.addSymbolicLink("e0.txt", "x")},
        {"removed", archive.setMode(removed, 0644), archive.setModified(removed, fixtureTime),
         archive.addSymbolicLink("folder/", "x")},
        {"rend()", archive.setMode(archive.rend(), 0644), archive.setModified(archive.rend(), fixtureTime),
         archive.addSymbolicLink("empty-target", "")},
    };
    // Rows match those of cases by position; the columns are mode, time and link. A row added to
    // one table needs its partner in the other.
    const ErrorCode expected[][3] = {
        {ErrorCode::InvalidArgument, ErrorCode::InvalidArgument, ErrorCode::FileExists},
        {ErrorCode::EntryDeleted, ErrorCode::EntryDeleted, ErrorCode::InvalidArgument},
        {ErrorCode::InvalidArgument, ErrorCode::InvalidArgument, ErrorCode::InvalidArgument},
    };
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        SCOPED_TRACE(cases[i].what);
        EXPECT_EQ(cases[i].mode, expected[i][0]);
        EXPECT_EQ(cases[i].time, expected[i][1]);
        EXPECT_EQ(cases[i].link, expected[i][2]);
    }
    EXPECT_EQ(archive.add("content/", Buffer::createFromString("folders hold no content")),
              ErrorCode::InvalidArgument);
    // One entry of the fixture was removed, and none of the refused additions left anything
    // behind.
    EXPECT_EQ(archive.size(), 4u);
    // Drops the removal, so the close has no change to write.
    archive.unchangeAll();
    ASSERT_EQ(archive.close(), ErrorCode::NoError);

    // Never opened, so the state of the archive is reported before the iterator or the names are
    // judged.
    Archive closed;
    EXPECT_EQ(closed.setMode(closed.begin(), 0644), ErrorCode::ArchiveClosed);
    EXPECT_EQ(closed.setModified(closed.begin(), fixtureTime), ErrorCode::ArchiveClosed);
    EXPECT_EQ(closed.addSymbolicLink("link", "target"), ErrorCode::ArchiveClosed);
}

TEST_F(ArchiveAttributeTest, ReadsWhatOtherToolsRecorded) {
    REQUIRE_HOST_TOOLS();
    // A mode of 0 means the entry carries no Unix mode. "dosdir" has no trailing slash, so its
    // kind must come from the attributes. In "cp437-caf\x82.txt" the name is given by its stored
    // byte, 0x82, not as UTF-8.
    const struct {
        const char* fixture;
        const char* name;
        Kind kind;
        std::uint32_t mode;
        // Whether the entry records its time in UTC, so it reads the same in
        // every time zone.
        bool fixedTime;
    } cases[] = {
        {"infozip-unix.zip", "tree/", Kind::Folder, 040755, true},
        {"infozip-unix.zip", "tree/closed/", Kind::Folder, 040750, true},
        {"infozip-unix.zip", "tree/bin/run.sh", Kind::RegularFile, 0100755, true},
        {"infozip-unix.zip", "tree/readonly.txt", Kind::RegularFile, 0100444, true},
        {"infozip-unix.zip", "tree/link-to-notes", Kind::SymbolicLink, 0120777, true},
        {"7zip-unix.zip", "tree/closed/inner/", Kind::Folder, 040700, true},
        {"7zip-unix.zip", "tree/bin/run.sh", Kind::RegularFile, 0100755, true},
        {"7zip-unix.zip", "tree/link-to-bin", Kind::SymbolicLink, 0120777, true},
        {"names.zip", "cp437-caf\x82.txt", Kind::RegularFile, 0100644, false},
        {"msdos-attributes.zip", "dosdir", Kind::Folder, 0, false},
        {"msdos-attributes.zip", "readonly.txt", Kind::RegularFile, 0, false},
        {"msdos-attributes.zip", "ntfs-folder/", Kind::Folder, 0, false},
        {"five.zip", "e0.txt", Kind::RegularFile, 0100600, false},
    };
    for (const auto& expected : cases) {
        SCOPED_TRACE(std::string(expected.fixture) + ": " + expected.name);
        Archive archive;
        ASSERT_EQ(archive.open(testing_support::fixture(expected.fixture), false), ErrorCode::NoError);
        const EntryInfo info = statOf(archive, expected.name);
        EXPECT_EQ(info.kind, expected.kind);
        EXPECT_EQ(info.mode, expected.mode);
        // An entry with just an MS-DOS time holds local time, so its instant would change with the
        // zone the test runs in.
        if (expected.fixedTime) {
            EXPECT_EQ(info.modified, fixtureTime);
        }
    }
    Archive archive;
    ASSERT_EQ(archive.open(testing_support::fixture("msdos-attributes.zip"), false), ErrorCode::NoError);
    const EntryInfo readOnly = statOf(archive, "readonly.txt");
    EXPECT_EQ(readOnly.system, ZIP_OPSYS_DOS);
    // 0x21 is the MS-DOS read-only attribute 0x01 together with the archive attribute 0x20, passed
    // on as stored.
    EXPECT_EQ(readOnly.attributes, 0x21u);
}

namespace {

// An instant of local time, as libzip reads MS-DOS times.
std::time_t localTime(int year, int month, int day, int hour = 0, int minute = 0, int second = 0) {
    // Years count from 1900 and months from 0, so June 2000 becomes 100 and 5. An isdst of -1
    // leaves it to mktime to decide whether summer time holds on that date.
    std::tm parts{};
    parts.tm_year = year - 1900;
    parts.tm_mon = month - 1;
    parts.tm_mday = day;
    parts.tm_hour = hour;
    parts.tm_min = minute;
    parts.tm_sec = second;
    parts.tm_isdst = -1;
    return std::mktime(&parts);
}

// zipinfo's time of an entry in UTC, as yyyymmdd.hhmmss.
std::string infoZipTime(const std::string& zipPath, const std::string& name) {
    // The name is put in single quotes for the shell, so it must not contain one itself.
    const std::string listed = testing_support::run("TZ=UTC zipinfo -T '" + zipPath + "' '" + name + "'");
    // Searches from the end for the name with a space before it, then for the space before that;
    // the time stands between the two. If either is missing the result is empty, which matches no
    // expected time.
    const std::size_t end = listed.rfind(' ' + name);
    const std::size_t start = end == std::string::npos ? end : listed.rfind(' ', end - 1);
    return start == std::string::npos ? "" : listed.substr(start + 1, end - start - 1);
}

std::string utcText(std::time_t time) {
    std::tm parts{};
#if defined(_WIN32)
    // The Windows function takes its arguments in the opposite order to gmtime_r.
    gmtime_s(&parts, &time);
#else
    gmtime_r(&time, &parts);
#endif
    char text[32];
    // The same form as infoZipTime gives, so the two can be compared as text: 1582979696 becomes
    // 20200229.123456.
    std::strftime(text, sizeof text, "%Y%m%d.%H%M%S", &parts);
    return text;
}

} // namespace

// Info-ZIP's extended timestamp holds 32 bits of seconds: signed before 2038,
// and past it unsigned, which readers tell by the MS-DOS date.
TEST_F(ArchiveAttributeTest, ReadsTimesPast2038AsInfoZipWroteThem) {
    REQUIRE_HOST_TOOLS();
    // 1960 needs the field read as signed, and 2147483648, which is 2 to the 31st, needs it
    // unsigned. The time for 2100 is an odd second, which an MS-DOS time could not supply.
    const struct {
        const char* name;
        std::time_t modified;
    } cases[] = {
        {"1960.txt", -315619200}, {"2030.txt", 1893456000}, {"2038.txt", 2147483648},
        {"2040.txt", 2222121600}, {"2100.txt", 4133937601},
    };
    Archive archive;
    ASSERT_EQ(archive.open(testing_support::fixture("infozip-far-times.zip"), false), ErrorCode::NoError);
    for (const auto& expected : cases) {
        SCOPED_TRACE(expected.name);
        EXPECT_EQ(statOf(archive, expected.name).modified, expected.modified);
    }
}

// A field whose top bit is set beside an MS-DOS date that is neither past
// 2038 nor its first moment contradicts it: the MS-DOS time is taken, as
// Info-ZIP does. Either way the field is still taken when the MS-DOS date
// agrees.
TEST_F(ArchiveAttributeTest, ATimeFieldThatContradictsTheMsDosDateIsNotTaken) {
    // 0x80000000 read unsigned is 2147483648, in 2038; 0xf0000000 read signed is -268435456, in
    // 1961. In the last row the field is more than a year away from the MS-DOS date and is still
    // taken, as its top bit is clear.
    const struct {
        const char* what;
        std::time_t dosTime;
        std::uint32_t field;
        std::time_t expected;
    } cases[] = {
        {"top bit set, MS-DOS 2000", localTime(2000, 6, 1), 0x80000000u, localTime(2000, 6, 1)},
        {"top bit set, MS-DOS 2039", localTime(2039, 6, 1), 0x80000000u, std::time_t{0x80000000u}},
        {"top bit set, MS-DOS 1980-01-01", localTime(1980, 1, 1), 0xf0000000u, -268435456},
        {"top bit clear, MS-DOS 2000", localTime(2000, 6, 1), 1000000000u, 1000000000},
    };
    const std::string zipPath = path("fields.zip");
    int error = 0;
    // Written through libzip itself, so that the MS-DOS time and the field can be set to disagree.
    zip_t* za = zip_open(zipPath.c_str(), ZIP_CREATE, &error);
    ASSERT_NE(za, nullptr);
    for (const auto& c : cases) {
        // The last argument, 0, tells libzip not to free the data, which is a string literal.
        zip_source_t* source = zip_source_buffer(za, "x", 1, 0);
        const zip_int64_t index = zip_file_add(za, c.what, source, 0);
        ASSERT_GE(index, 0);
        const auto at = static_cast<zip_uint64_t>(index);
        ASSERT_EQ(zip_file_set_mtime(za, at, c.dosTime, 0), 0);
        // The first byte flags that a modification time follows, then come its four bytes, lowest
        // first: 1000000000 is 0x3b9aca00, stored as 00 ca 9a 3b.
        const zip_uint8_t field[5] = {1, static_cast<zip_uint8_t>(c.field), static_cast<zip_uint8_t>(c.field >> 8),
                                      static_cast<zip_uint8_t>(c.field >> 16), static_cast<zip_uint8_t>(c.field >> 24)};
        // 0x5455 is the ID of the extended timestamp. It goes into both the local and the central
        // header, so that the two agree.
        ASSERT_EQ(zip_file_extra_field_set(za, at, 0x5455, ZIP_EXTRA_FIELD_NEW, field, sizeof field,
                                           ZIP_FL_LOCAL | ZIP_FL_CENTRAL),
                  0);
    }
    ASSERT_EQ(zip_close(za), 0);
    Archive archive;
    ASSERT_EQ(archive.open(zipPath, false), ErrorCode::NoError);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(statOf(archive, c.what).modified, c.expected);
    }
}

// setModified stores in the extended timestamp what its 32 bits hold (1901
// to 2106, unsigned past 2038) and beyond falls back to the MS-DOS time,
// which holds 1980 to 2107: earlier and later times become its ends.
TEST_F(ArchiveAttributeTest, WritesTimesBeyond2038) {
    // Rows where set and read differ lie outside both fields' ranges: 2200 becomes the last MS-DOS
    // moment, 2107-12-31 23:59:58, and 1850 the first. The 2107 row is past 32 bits but within
    // MS-DOS range, and its even second survives.
    const struct {
        const char* name;
        std::time_t set;
        std::time_t read;
        // Whether Info-ZIP reads the same: Debian's unzip takes no time
        // before 1970 from the field.
        bool infoZipAgrees;
    } cases[] = {
        {"1960", -315619200, -315619200, false},
        {"1975", 157766400, 157766400, true},
        {"2030", 1893456001, 1893456001, true},
        {"2038", 2147483648, 2147483648, true},
        {"2040", 2222121601, 2222121601, true},
        {"2100", 4133937601, 4133937601, true},
        {"2107", localTime(2107, 6, 1, 12, 0, 2), localTime(2107, 6, 1, 12, 0, 2), false},
        {"2200", localTime(2200, 1, 1), localTime(2107, 12, 31, 23, 59, 58), false},
        {"1850", -3786825600, localTime(1980, 1, 1), false},
    };
    const std::string zipPath = path("far.zip");
    {
        Archive archive;
        ASSERT_EQ(archive.open(zipPath, true), ErrorCode::NoError);
        for (const auto& c : cases) {
            ASSERT_EQ(archive.add(c.name, Buffer::createFromString(c.name)), ErrorCode::NoError);
            ASSERT_EQ(archive.setModified(archive.find(c.name), c.set), ErrorCode::NoError);
        }
        ASSERT_EQ(archive.close(), ErrorCode::NoError);
    }
    Archive archive;
    ASSERT_EQ(archive.open(zipPath, false), ErrorCode::NoError);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(statOf(archive, c.name).modified, c.read);
        // The condition guards just this comparison, so the library's own reading above is checked
        // even where zipinfo is not at hand.
        if (ZIPKIT_HOST_TOOLS && c.infoZipAgrees) {
            EXPECT_EQ(infoZipTime(zipPath, c.name), utcText(c.read));
        }
    }
}

#if !defined(_WIN32)
namespace {

// The MS-DOS date and time stored in an entry's central record, as Python's
// zipfile reads them: "Y M D h m s".
std::string storedDosTime(const std::string& zipPath, const std::string& name) {
    // Python prints the six numbers as stored, with no time zone applied, so the result shows the
    // local clock time that was written. It ends in a newline, which the caller adds to what it
    // expects.
    return testing_support::python(
        "import sys,zipfile; print(*zipfile.ZipFile(sys.argv[1]).getinfo(sys.argv[2]).date_time)",
        "'" + zipPath + "' '" + name + "'");
}

} // namespace

// MS-DOS times are local: in a zone with summer time, the hours around each
// change are where a conversion with the wrong offset shows. A child process
// in Europe/Berlin writes times by setModified and reads them back, beside
// entries that hold only an MS-DOS time (one in the hour skipped in spring,
// one in the hour repeated in autumn, read as the C library's mktime reads
// them) or an extended timestamp whose top bit the MS-DOS date explains or
// contradicts.
TEST_F(ArchiveAttributeTest, TimesAcrossSummerTimeChangesInANamedZone) {
    REQUIRE_HOST_TOOLS();
    // Without the zone's data the C library would fall back to UTC, and the local times below
    // would not hold.
    if (!fs::exists("/usr/share/zoneinfo/Europe/Berlin")) {
        GTEST_SKIP() << "no Europe/Berlin in /usr/share/zoneinfo";
    }
    // The clocks jump at 1711846800, from 2:00 to 3:00. In autumn two instants an hour apart store
    // the same 2:30, so the extended timestamp alone tells them apart. 4354815599 is 23:59:59 on
    // the last day of 2107, past what 32 bits hold, so it loses its odd second and reads back as
    // 4354815598.
    const struct {
        const char* name;
        std::time_t set;
        const char* stored;
        std::time_t read;
    } written[] = {
        {"spring, last winter second", 1711846798, "2024 3 31 1 59 58", 1711846798},
        {"spring, first summer second", 1711846800, "2024 3 31 3 0 0", 1711846800},
        {"autumn, repeated hour in summer time", 1729989000, "2024 10 27 2 30 0", 1729989000},
        {"autumn, repeated hour in winter time", 1729992600, "2024 10 27 2 30 0", 1729992600},
        {"1980 locally, 1979 in UTC", 315531000, "1980 1 1 0 30 0", 315531000},
        {"1979 locally", 315529199, "1980 1 1 0 0 0", 315529199},
        {"2107 locally", 4354815599, "2107 12 31 23 59 58", 4354815598},
        {"2108 locally, 2107 in UTC", 4354815600, "2107 12 31 23 59 58", 4354815598},
    };
    // The skipped 2:30 is taken with the winter offset and reads as 3:30 summer time, 1711848600;
    // the repeated 2:30 is taken as the later, winter one. The two rows of January 2038 mark the
    // boundary: from the 18th the top bit is read as unsigned, while two seconds before it the
    // MS-DOS time wins.
    const struct {
        const char* name;
        const char* dosTime;
        // The extended timestamp's seconds, written when not zero.
        std::uint32_t field;
        std::time_t read;
    } foreign[] = {
        {"MS-DOS only, last winter second", "2024,3,31,1,59,58", 0, 1711846798},
        {"MS-DOS only, skipped hour", "2024,3,31,2,30,0", 0, 1711848600},
        {"MS-DOS only, repeated hour", "2024,10,27,2,30,0", 0, 1729992600},
        {"MS-DOS only, first moment", "1980,1,1,0,0,0", 0, 315529200},
        {"top bit, first MS-DOS moment", "1980,1,1,0,0,0", 0xf0000000u, -268435456},
        {"top bit, MS-DOS 2038-01-18", "2038,1,18,0,0,0", 0x80000000u, 2147483648},
        {"top bit, MS-DOS 2038-01-17", "2038,1,17,23,59,58", 0x80000000u, 2147381998},
        {"top bit, MS-DOS 2000", "2000,6,1,0,0,0", 0x80000000u, 959810400},
    };
    const std::string zipPath = path("zone.zip");
    std::string script = "import struct,sys,zipfile\nz=zipfile.ZipFile(sys.argv[1],\"w\")\n";
    for (const auto& c : foreign) {
        script += std::string("i=zipfile.ZipInfo(\"") + c.name + "\",(" + c.dosTime + "))\n";
        if (c.field != 0) {
            // Packed without padding and lowest byte first: the ID, a size of 5 for what follows,
            // the flag byte 1 and four bytes of seconds.
            script += "i.extra=struct.pack(\"<HHBI\",0x5455,5,1," + std::to_string(c.field) + ")\n";
        }
        script += "z.writestr(i,b\"x\")\n";
    }
    script += "z.close()\n";
    ASSERT_EQ(testing_support::python(script, "'" + zipPath + "'"), "");

    const std::string readPath = path("read.txt");
    // The zone is set for a whole process, so a child takes it on and the tests that run after
    // this one keep theirs.
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        setenv("TZ", "Europe/Berlin", 1);
        // Makes the C library take up the changed TZ before a time is converted.
        tzset();
        Archive archive;
        // A gtest failure in the child would be lost to the parent, so each step is gathered into
        // this flag, which becomes the exit status. Once it is false, the steps after it are
        // skipped.
        bool fine = archive.open(zipPath, false) == ErrorCode::NoError;
        for (const auto& c : written) {
            fine = fine && archive.add(c.name, Buffer::createFromString("x")) == ErrorCode::NoError &&
                   archive.setModified(archive.find(c.name), c.set) == ErrorCode::NoError;
        }
        fine = fine && archive.close() == ErrorCode::NoError && archive.open(zipPath, false) == ErrorCode::NoError;
        FILE* out = std::fopen(readPath.c_str(), "w");
        for (Zip::ArchiveIterator it = archive.begin(); fine && out != nullptr && it.isValid(); ++it) {
            EntryInfo info;
            fine = archive.stat(it, info) == ErrorCode::NoError;
            // Name and time go on lines of their own, as the names contain spaces and commas.
            std::fprintf(out, "%s\n%lld\n", info.name.c_str(), static_cast<long long>(info.modified));
        }
        // _exit does not flush stdio, so the file must be closed first. A failed fclose counts as
        // a failure too, since the text may not have reached the file.
        _exit(fine && out != nullptr && std::fclose(out) == 0 ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);

    // Looking up a name that was not written gives 0, a time neither table expects, so a missing
    // entry fails its comparison.
    std::map<std::string, std::time_t> read;
    std::ifstream lines(readPath);
    for (std::string name, time; std::getline(lines, name) && std::getline(lines, time);) {
        read[name] = std::stoll(time);
    }
    for (const auto& c : written) {
        SCOPED_TRACE(c.name);
        // Checked apart from the time read back: an exact timestamp would otherwise hide an MS-DOS
        // time written with the wrong offset.
        EXPECT_EQ(storedDosTime(zipPath, c.name), std::string(c.stored) + "\n");
        EXPECT_EQ(read[c.name], c.read);
    }
    for (const auto& c : foreign) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(read[c.name], c.read);
    }
}
#endif
