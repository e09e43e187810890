// Opening with OpenCheck::LocalHeaders: what refuses an archive (a local
// header that misleads, entries that overlap) and what is only noted
// (untidy archives other readers take).
#include "zip/Archive.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "TestSupport.h"

using testing_support::fixture;
using testing_support::readFile;
using testing_support::TempDirTest;
using testing_support::writeFile;
using Zip::Archive;
using Zip::ErrorCode;

namespace {

using ArchiveCheck = TempDirTest;

struct Refused {
    const char* fixture;
    const char* fault;
};

TEST_F(ArchiveCheck, RefusesWhatCannotBeReadAsTheCentralDirectorySaysAndNamesIt) {
    const Refused cases[] = {
        {"overlap-bomb.zip", "entries overlap: a.txt and b.txt"},
        {"inconsistent-name.zip", "a.txt: the local header names another entry, x.txt"},
        {"inconsistent-size.zip", "a.txt: the local header gives 6 bytes, the central directory 5"},
        {"inconsistent-signature.zip", "a.txt: no local header at offset 0"},
    };
    for (const Refused& refused : cases) {
        SCOPED_TRACE(refused.fixture);
        const std::string path = fixture(refused.fixture);
        Archive unchecked;
        ASSERT_EQ(unchecked.open(path, false), ErrorCode::NoError) << "its central directory alone is readable";
        EXPECT_TRUE(unchecked.getLayoutFaults().empty());

        Archive archive;
        EXPECT_EQ(archive.open(path, false, Archive::OpenCheck::LocalHeaders), ErrorCode::Inconsistent);
        EXPECT_TRUE(archive.isClosed());
        EXPECT_EQ(archive.getErrorReason(), refused.fault);
        EXPECT_EQ(archive.getLibzipError(), ZIP_ER_INCONS);
        const std::vector<std::string> faults = archive.getLayoutFaults();
        ASSERT_FALSE(faults.empty());
        EXPECT_EQ(faults.front(), refused.fault);

        Archive fromMemory;
        EXPECT_EQ(fromMemory.openFromMemory(readFile(path), Archive::OpenCheck::LocalHeaders),
                  ErrorCode::Inconsistent);
        EXPECT_EQ(fromMemory.getLayoutFaults(), faults);
        EXPECT_EQ(fromMemory.openFromMemory(readFile(path)), ErrorCode::NoError);
        EXPECT_TRUE(fromMemory.getLayoutFaults().empty()) << "kept only until the next open";
    }
}

TEST_F(ArchiveCheck, OpensUntidyArchivesWithNotes) {
    const std::string written = path("two.zip");
    {
        Archive archive;
        ASSERT_EQ(archive.open(written, true), ErrorCode::NoError);
        ASSERT_EQ(archive.add("a.txt", Zip::Buffer::createFromString("alpha")), ErrorCode::NoError);
        ASSERT_EQ(archive.add("b.txt", Zip::Buffer::createFromString("bravo")), ErrorCode::NoError);
        ASSERT_EQ(archive.close(), ErrorCode::NoError);
    }
    const std::string tidy = readFile(written);
    struct Untidy {
        const char* what;
        std::string bytes;
        std::vector<std::string> notes;
    };
    const Untidy cases[] = {
        {"as written", tidy, {}},
        {"trailing bytes", tidy + "trailing bytes", {"14 bytes after the end of the archive"}},
        {"a local header of another time", readFile(fixture("inconsistent-time.zip")),
         {"a.txt: the local header has another modification time"}},
    };
    for (const Untidy& untidy : cases) {
        SCOPED_TRACE(untidy.what);
        const std::string file = path("untidy.zip");
        writeFile(file, untidy.bytes);
        Archive archive;
        ASSERT_EQ(archive.open(file, false, Archive::OpenCheck::LocalHeaders), ErrorCode::NoError);
        EXPECT_EQ(archive.size(), 2u);
        EXPECT_EQ(archive.getLayoutNotes(), untidy.notes);
        EXPECT_TRUE(archive.getLayoutFaults().empty());
        Zip::Buffer content;
        EXPECT_EQ(archive.read(archive.find("a.txt"), content), ErrorCode::NoError);
        EXPECT_EQ(archive.close(), ErrorCode::NoError);
        EXPECT_EQ(archive.getLayoutNotes(), untidy.notes) << "kept after the close";

        Archive fromMemory;
        ASSERT_EQ(fromMemory.openFromMemory(untidy.bytes, Archive::OpenCheck::LocalHeaders), ErrorCode::NoError);
        EXPECT_EQ(fromMemory.getLayoutNotes(), untidy.notes);
    }
}

TEST_F(ArchiveCheck, ANewArchiveHasNothingToCheck) {
    Archive archive;
    ASSERT_EQ(archive.open(path("new.zip"), true, Archive::OpenCheck::LocalHeaders), ErrorCode::NoError);
    EXPECT_TRUE(archive.getLayoutNotes().empty());
    ASSERT_EQ(archive.close(), ErrorCode::NoError);
    Archive empty;
    ASSERT_EQ(empty.openFromMemory(std::string(), Archive::OpenCheck::LocalHeaders), ErrorCode::NoError);
    EXPECT_TRUE(empty.getLayoutFaults().empty());
}

} // namespace
