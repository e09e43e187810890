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

// The fault text is matched in full against both getErrorReason() and the first entry of
// getLayoutFaults(), so a change to a message's wording has to be made here too.
struct Refused {
    const char* fixture;
    const char* fault;
};

// Each fixture is opened four times: from the file without and with the check, then from memory
// with and without it. Only the opens with the check may refuse, and file and memory must report
// the same faults.
TEST_F(ArchiveCheck, RefusesWhatCannotBeReadAsTheCentralDirectorySaysAndNamesIt) {
    const Refused cases[] = {
        {"overlap-bomb.zip", "entries overlap: a.txt and b.txt"},
        {"inconsistent-name.zip", "a.txt: the local header names another entry, x.txt"},
        {"inconsistent-size.zip", "a.txt: the local header gives 6 bytes, the central directory 5"},
        {"inconsistent-signature.zip", "a.txt: no local header at offset 0"},
        {"inconsistent-zip64-field.zip", "a.txt: the local header's zip64 field is missing"},
        // Named by their stored bytes, escaped.
        {"inconsistent-unicode-name.zip", R"(caf\x82.txt: the local header names another entry, xaf\x82.txt)"},
    };
    for (const Refused& refused : cases) {
        SCOPED_TRACE(refused.fixture);
        const std::string path = fixture(refused.fixture);
        // The plain open is the control. It shows that the central directory can be read, so the
        // refusal below comes from the local header check and not from a broken file.
        Archive unchecked;
        ASSERT_EQ(unchecked.open(path, false), ErrorCode::NoError) << "its central directory alone is readable";
        EXPECT_TRUE(unchecked.getLayoutFaults().empty());

        Archive archive;
        EXPECT_EQ(archive.open(path, false, Archive::OpenCheck::LocalHeaders), ErrorCode::Inconsistent);
        // A refused open leaves the object closed, yet the reason, the libzip code and the list of
        // faults can still be asked for.
        EXPECT_TRUE(archive.isClosed());
        EXPECT_EQ(archive.getErrorReason(), refused.fault);
        EXPECT_EQ(archive.getLibzipError(), ZIP_ER_INCONS);
        const std::vector<std::string> faults = archive.getLayoutFaults();
        // This has to stop the test, since front() on an empty vector is undefined.
        ASSERT_FALSE(faults.empty());
        EXPECT_EQ(faults.front(), refused.fault);

        Archive fromMemory;
        EXPECT_EQ(fromMemory.openFromMemory(readFile(path), Archive::OpenCheck::LocalHeaders),
                  ErrorCode::Inconsistent);
        EXPECT_EQ(fromMemory.getLayoutFaults(), faults);
        // The object that has just refused these bytes is used again, so an empty list here means
        // the open cleared the old faults.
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
    // The bytes are read after close() has written the archive. They serve as the tidy case and as
    // the base of the trailing one, where the 14 characters appended give the 14 in the note.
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
        // Every case writes the same file name, so the archive opened on it is closed before the
        // next round overwrites it.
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

// Layouts of other writers that every reader takes open without a fault or a
// note, and each entry reads under the name libzip gives it.
TEST_F(ArchiveCheck, OpensOtherWritersLayoutsWithoutFindings) {
    // The entry count guards against an open that succeeds but loses entries.
    const struct {
        const char* fixture;
        std::size_t entries;
    } cases[] = {
        // WinZip's names: CP437 bytes and their UTF-8 in a Unicode path field.
        {"unicode-path-names.zip", 5},
        {"names.zip", 4},
        // Streamed: sizes 0xFFFFFFFF and no zip64 field before each descriptor.
        {"descriptor-wide-sizes.zip", 5},
        {"streamed-descriptors.zip", 5},
        {"unsigned-descriptors.zip", 5},
        {"infozip-streamed.zip", 4},
        {"infozip-unix.zip", 13},
        {"7zip-unix.zip", 13},
        {"deflate64.zip", 3},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.fixture);
        const std::string path = fixture(c.fixture);
        Archive archive;
        ASSERT_EQ(archive.open(path, false, Archive::OpenCheck::LocalHeaders), ErrorCode::NoError)
            << archive.getErrorReason();
        EXPECT_TRUE(archive.getLayoutFaults().empty());
        // Comparing with an empty vector, unlike a call to empty(), makes a failure print the
        // notes that were found.
        EXPECT_EQ(archive.getLayoutNotes(), std::vector<std::string>());
        EXPECT_EQ(archive.size(), c.entries);
        // Opening checks the headers only in outline, so each entry is also read to its end; a
        // failure names the entry and the loop goes on.
        for (Zip::ArchiveIterator it = archive.begin(); it.isValid(); ++it) {
            Zip::Buffer content;
            EXPECT_EQ(archive.read(it, content), ErrorCode::NoError) << archive.getName(it);
        }
        Archive fromMemory;
        ASSERT_EQ(fromMemory.openFromMemory(readFile(path), Archive::OpenCheck::LocalHeaders), ErrorCode::NoError);
        EXPECT_EQ(fromMemory.getLayoutNotes(), std::vector<std::string>());
    }
    // The field's UTF-8 names, on every libzip release; one that is no UTF-8
    // leaves the stored bytes.
    Archive winzip;
    ASSERT_EQ(winzip.open(fixture("unicode-path-names.zip"), false, Archive::OpenCheck::LocalHeaders),
              ErrorCode::NoError);
    // The first two names are UTF-8 with two-byte characters. In the third, 0x81 is a continuation
    // byte with no lead byte before it, which is not valid UTF-8, so that entry is found under its
    // stored bytes.
    for (const char* name : {"caf\xc3\xa9.txt", "\xc3\x84\xc3\x96\xc3\x9c.txt", "bad\x81.txt", "plain.txt"}) {
        EXPECT_TRUE(winzip.exists(name)) << name;
    }
}

// With the check asked for, a file still to be created and a memory archive of zero bytes both
// open without findings, as neither has a local header to compare.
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
