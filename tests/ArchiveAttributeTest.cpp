// Folders, Unix modes, symbolic links and modification times: what the
// library writes, and what it reads from archives of other tools.
#include "zip/Archive.h"

#include <ctime>
#include <string>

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
    return 0100000 | ((permissions & 0200) != 0 ? 0644 : 0444);
#else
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

StoredAttributes storedAttributes(const std::string& path, const std::string& name) {
    StoredAttributes stored;
    int error = 0;
    zip_t* za = zip_open(path.c_str(), ZIP_RDONLY, &error);
    if (za == nullptr) {
        ADD_FAILURE() << "cannot open " << path;
        return stored;
    }
    const zip_int64_t index = zip_name_locate(za, name.c_str(), ZIP_FL_ENC_RAW);
    EXPECT_GE(index, 0) << name;
    if (index >= 0) {
        zip_file_get_external_attributes(za, static_cast<zip_uint64_t>(index), 0, &stored.system, &stored.attributes);
    }
    zip_discard(za);
    return stored;
}

EntryInfo statOf(const Archive& archive, const std::string& name) {
    EntryInfo info;
    const ArchiveIterator it = archive.find(name);
    EXPECT_TRUE(it.isValid()) << name;
    EXPECT_EQ(archive.stat(it, info), ErrorCode::NoError) << name;
    return info;
}

} // namespace

using ArchiveAttributeTest = TempDirTest;

TEST_F(ArchiveAttributeTest, WrittenEntriesCarryKindAndMode) {
    const std::string zipPath = path("kinds.zip");
    testing_support::writeFile(path("tool.sh"), "#!/bin/sh\n");
    fs::permissions(fs::u8path(path("tool.sh")), fs::perms(0755));
    {
        Archive archive;
        ASSERT_EQ(archive.open(zipPath, true), ErrorCode::NoError);
        ASSERT_EQ(archive.add("folder/", Buffer()), ErrorCode::NoError);
        ASSERT_EQ(archive.add("memory.txt", Buffer::createFromString("in memory")), ErrorCode::NoError);
        ASSERT_EQ(archive.add("tool.sh", Buffer::createFromFile(path("tool.sh"))), ErrorCode::NoError);
        ASSERT_EQ(archive.addSymbolicLink("link", "folder/../memory.txt"), ErrorCode::NoError);
        EXPECT_EQ(statOf(archive, "link").kind, Kind::SymbolicLink);
        EXPECT_EQ(statOf(archive, "folder/").kind, Kind::Folder);
        ASSERT_EQ(archive.close(), ErrorCode::NoError);
    }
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
        EXPECT_EQ(stored.attributes, (expected.mode << 16) | expected.msdosBits);
        const EntryInfo info = statOf(archive, expected.name);
        EXPECT_EQ(info.kind, expected.kind);
        EXPECT_EQ(info.mode, expected.mode);
    }
    Buffer target;
    ASSERT_EQ(archive.read(archive.find("link"), target), ErrorCode::NoError);
    EXPECT_EQ(std::string(target.data(), static_cast<std::size_t>(target.size())), "folder/../memory.txt");
}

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
        ASSERT_EQ(archive.setMode(archive.find("folder/"), 0700), ErrorCode::NoError);
        ASSERT_EQ(archive.setModified(archive.find("folder/"), time), ErrorCode::NoError);
        ASSERT_EQ(archive.close(), ErrorCode::NoError);
    }
    Archive archive;
    ASSERT_EQ(archive.open(zipPath, false), ErrorCode::NoError);
    EXPECT_EQ(statOf(archive, "file.txt").mode, 0100600u);
    EXPECT_EQ(statOf(archive, "file.txt").modified, time);
    EXPECT_EQ(statOf(archive, "folder/").mode, 040700u);
    EXPECT_EQ(statOf(archive, "folder/").modified, time);
    EXPECT_EQ(storedAttributes(zipPath, "folder/").attributes, (040700u << 16) | 0x10);

    // Set again on an entry read from the file, the new values replace the
    // old in every field that records them.
    ASSERT_EQ(archive.setModified(archive.find("file.txt"), fixtureTime), ErrorCode::NoError);
    ASSERT_EQ(archive.setMode(archive.find("file.txt"), 0444), ErrorCode::NoError);
    ASSERT_EQ(archive.close(), ErrorCode::NoError);
    ASSERT_EQ(archive.open(zipPath, false), ErrorCode::NoError);
    EXPECT_EQ(statOf(archive, "file.txt").modified, fixtureTime);
    EXPECT_EQ(statOf(archive, "file.txt").mode, 0100444u);
    EXPECT_EQ(storedAttributes(zipPath, "file.txt").attributes, (0100444u << 16) | 0x01);
}

TEST_F(ArchiveAttributeTest, FileBuffersTakeModeAndTimeAtWriteTime) {
    const std::string zipPath = path("late.zip");
    testing_support::writeFile(path("file.txt"), "file");
    fs::permissions(fs::u8path(path("file.txt")), fs::perms(0644));
    Archive archive;
    ASSERT_EQ(archive.open(zipPath, true), ErrorCode::NoError);
    ASSERT_EQ(archive.add("file.txt", Buffer::createFromFile(path("file.txt"))), ErrorCode::NoError);
    fs::permissions(fs::u8path(path("file.txt")), fs::perms(0750));
    fs::last_write_time(fs::u8path(path("file.txt")), fs::last_write_time(fs::u8path(path("file.txt"))) -
                                                          std::chrono::hours(48));
    ASSERT_EQ(archive.close(), ErrorCode::NoError);
    ASSERT_EQ(archive.open(zipPath, false), ErrorCode::NoError);
    const EntryInfo info = statOf(archive, "file.txt");
    EXPECT_EQ(info.mode, fileMode(0750));
    EXPECT_LT(info.modified, std::time(nullptr) - 47 * 3600);
}

TEST_F(ArchiveAttributeTest, NewContentDropsTheOldTimeFields) {
    REQUIRE_HOST_TOOLS();
    const std::string zipPath = copyOfFixture("infozip-unix.zip");
    {
        Archive archive;
        ASSERT_EQ(archive.open(zipPath, false), ErrorCode::NoError);
        ASSERT_EQ(archive.replace(archive.find("tree/notes.txt"), Buffer::createFromString("new")), ErrorCode::NoError);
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
    EXPECT_EQ(statOf(archive, "tree/readonly.txt").modified, fixtureTime);
}

TEST_F(ArchiveAttributeTest, RefusedAttributeChanges) {
    const std::string zipPath = copyOfFixture("five.zip");
    Archive archive;
    ASSERT_EQ(archive.open(zipPath, false), ErrorCode::NoError);
    const ArchiveIterator removed = archive.find("e1.txt");
    ASSERT_EQ(archive.remove(removed), ErrorCode::NoError);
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
    EXPECT_EQ(archive.size(), 4u);
    archive.unchangeAll();
    ASSERT_EQ(archive.close(), ErrorCode::NoError);

    Archive closed;
    EXPECT_EQ(closed.setMode(closed.begin(), 0644), ErrorCode::ArchiveClosed);
    EXPECT_EQ(closed.setModified(closed.begin(), fixtureTime), ErrorCode::ArchiveClosed);
    EXPECT_EQ(closed.addSymbolicLink("link", "target"), ErrorCode::ArchiveClosed);
}

TEST_F(ArchiveAttributeTest, ReadsWhatOtherToolsRecorded) {
    REQUIRE_HOST_TOOLS();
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
        if (expected.fixedTime) {
            EXPECT_EQ(info.modified, fixtureTime);
        }
    }
    Archive archive;
    ASSERT_EQ(archive.open(testing_support::fixture("msdos-attributes.zip"), false), ErrorCode::NoError);
    const EntryInfo readOnly = statOf(archive, "readonly.txt");
    EXPECT_EQ(readOnly.system, ZIP_OPSYS_DOS);
    EXPECT_EQ(readOnly.attributes, 0x21u);
}
