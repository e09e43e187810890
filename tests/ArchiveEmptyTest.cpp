// An archive with no entries is written only when there is something to
// keep: its comment. Removing the last entry still deletes the file.
#include "zip/Archive.h"

#include <string>

#include <gtest/gtest.h>

#include "TestSupport.h"

using testing_support::TempDirTest;
using Zip::Archive;
using Zip::Buffer;
using Zip::ErrorCode;
namespace fs = std::filesystem;

using ArchiveEmptyTest = TempDirTest;

TEST_F(ArchiveEmptyTest, CommentOfAnArchiveWithoutEntriesIsWritten) {
    // The bytes of an archive without entries or comment. They are the starting file for the
    // existing cases and the base length for the size check.
    const std::string emptyEnd = testing_support::readFile(testing_support::fixture("empty.zip"));
    const struct {
        const char* what;
        bool existing;
        std::string initialComment;
        std::string newComment;
    } cases[] = {
        {"existing archive gets a comment", true, "", "note"},
        {"new archive with only a comment", false, "", "note"},
        {"existing archive's comment changes", true, "old", "new"},
        {"existing archive's comment is removed", true, "old", ""},
    };
    for (const auto& expected : cases) {
        SCOPED_TRACE(expected.what);
        // Named after the case, so no case finds the file of another one. For the new archive the
        // path does not exist yet, and open creates the archive because its second argument is
        // true.
        const std::string zipPath = path(std::string(expected.what) + ".zip");
        if (expected.existing) {
            testing_support::writeFile(zipPath, emptyEnd);
            // The starting comment is written by the class itself in an earlier session, so the
            // session under test reads it from the file.
            if (!expected.initialComment.empty()) {
                Archive archive;
                ASSERT_EQ(archive.open(zipPath, false), ErrorCode::NoError);
                ASSERT_EQ(archive.setArchiveComment(expected.initialComment), ErrorCode::NoError);
                ASSERT_EQ(archive.close(), ErrorCode::NoError);
            }
        }
        Archive archive;
        ASSERT_EQ(archive.open(zipPath, true), ErrorCode::NoError);
        ASSERT_EQ(archive.getArchiveComment(), expected.initialComment);
        if (expected.newComment.empty()) {
            ASSERT_EQ(archive.removeArchiveComment(), ErrorCode::NoError);
        } else {
            ASSERT_EQ(archive.setArchiveComment(expected.newComment), ErrorCode::NoError);
        }
        ASSERT_EQ(archive.close(), ErrorCode::NoError);
        ASSERT_TRUE(fs::exists(fs::u8path(zipPath)));
        const testing_support::StoredArchive stored = testing_support::readStored(zipPath);
        EXPECT_TRUE(stored.opened);
        EXPECT_EQ(stored.comment, expected.newComment);
        EXPECT_TRUE(stored.entries.empty());
        // The comment's bytes are the sole addition to the empty archive: "note" adds 4, changing
        // "old" to "new" leaves 3, and removing the comment returns to the base length.
        EXPECT_EQ(testing_support::readFile(zipPath).size(), emptyEnd.size() + expected.newComment.size());
        ASSERT_EQ(archive.open(zipPath, false), ErrorCode::NoError);
        EXPECT_EQ(archive.getArchiveComment(), expected.newComment);
        EXPECT_EQ(archive.size(), 0u);
    }
}

// Closing without a change must not rewrite an existing empty archive, hence the comparison of all
// its bytes. It must not create a file for a new one either, even though open was allowed to.
TEST_F(ArchiveEmptyTest, UnchangedEmptyArchivesAreLeftAlone) {
    const std::string zipPath = copyOfFixture("empty.zip");
    Archive archive;
    ASSERT_EQ(archive.open(zipPath, false), ErrorCode::NoError);
    ASSERT_EQ(archive.close(), ErrorCode::NoError);
    EXPECT_EQ(testing_support::readFile(zipPath), testing_support::readFile(testing_support::fixture("empty.zip")));
    ASSERT_EQ(archive.open(path("never.zip"), true), ErrorCode::NoError);
    ASSERT_EQ(archive.close(), ErrorCode::NoError);
    EXPECT_FALSE(fs::exists(fs::u8path(path("never.zip"))));
}

TEST_F(ArchiveEmptyTest, RemovingTheLastEntryStillDeletesTheFile) {
    const std::string zipPath = copyOfFixture("five.zip");
    Archive archive;
    ASSERT_EQ(archive.open(zipPath, false), ErrorCode::NoError);
    for (auto it = archive.begin(); it.isValid(); ++it) {
        ASSERT_EQ(archive.remove(it), ErrorCode::NoError);
    }
    // A comment alone is enough to write an archive that had no entries to begin with. Here
    // entries were removed, and that decides: the file is deleted and the comment set afterwards
    // goes with it.
    ASSERT_EQ(archive.setArchiveComment("left behind"), ErrorCode::NoError);
    ASSERT_EQ(archive.close(), ErrorCode::NoError);
    EXPECT_FALSE(fs::exists(fs::u8path(zipPath)));
}
