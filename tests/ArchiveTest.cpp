/*
 * Exercises the life of an archive handle: opening, closing, copying, moving, assigning, undoing
 * changes and letting go of the last holder. Tests build an archive through the library in a
 * temporary folder, change it through a handle, and read the result back with readStored, so that
 * what reached the disk is checked apart from what the handle reports. Copies of a handle, and
 * iterators made from it, share one record: a close or reopen through one of them shows in the
 * others. Pending changes are written by close, or when the record's last holder goes away.
 */
#include "zip/Archive.h"

#include <filesystem>
#include <string>

#include <gtest/gtest.h>
#if !defined(_WIN32)
#include <sys/resource.h>
#include <unistd.h>
#endif

#include "TestSupport.h"

using testing_support::readFile;
using testing_support::readStored;
using testing_support::TempDirTest;
using testing_support::writeFile;
using Zip::Archive;
using Zip::ArchiveIterator;
using Zip::Buffer;
using Zip::ErrorCode;
namespace fs = std::filesystem;

using ArchiveTest = TempDirTest;

namespace {

// Writes an archive with the given entries through the library.
void makeArchive(const std::string& path, std::initializer_list<std::pair<const char*, const char*>> entries) {
    Archive archive;
    // ASSERT returns from this helper alone: the calling test is marked as failed but runs on.
    ASSERT_EQ(archive.open(path, true), ErrorCode::NoError);
    for (const auto& [name, data] : entries) {
        // Entries go in by list order, so the first pair becomes index 0; tests that check stored
        // entries by index rely on this.
        ASSERT_EQ(archive.add(name, Buffer::createFromString(data)), ErrorCode::NoError);
    }
    // An explicit close, because a write left to the last holder has no return value in which a
    // failure could show.
    ASSERT_EQ(archive.close(), ErrorCode::NoError);
}

} // namespace

TEST(Archive, NewArchiveIsClosed) {
    Archive archive;
    EXPECT_TRUE(archive.isClosed());
    EXPECT_FALSE(archive.isOpened());
    EXPECT_EQ(archive.size(), 0u);
    EXPECT_EQ(archive.getArchiveFilePath(), "");
    // Closing what is already closed counts as success, whereas undoing changes needs an open
    // archive and reports ArchiveClosed.
    EXPECT_EQ(archive.close(), ErrorCode::NoError);
    EXPECT_EQ(archive.unchangeAll(), ErrorCode::ArchiveClosed);
}

TEST_F(ArchiveTest, CreateOpensAnEmptyArchive) {
    Archive archive;
    // The second argument allows a file that does not exist yet; with false the same path would
    // give NoSuchFile.
    ASSERT_EQ(archive.open(path("new.zip"), true), ErrorCode::NoError);
    EXPECT_TRUE(archive.isOpened());
    EXPECT_EQ(archive.size(), 0u);
    EXPECT_EQ(archive.getArchiveFilePath(), path("new.zip"));
    EXPECT_EQ(archive.close(), ErrorCode::NoError);
    EXPECT_FALSE(fs::exists(path("new.zip"))) << "an archive without entries is not written";
}

TEST_F(ArchiveTest, FailedOpenKeepsTheArchiveClosedAndThePath) {
    makeArchive(path("a.zip"), {{"x", "1"}});
    writeFile(path("not-a-zip.txt"), "This is plain text and certainly no zip archive at all.");
    Archive archive;
    // This first open and close give the handle a known path. The failing opens below must leave
    // that path in place, not the one they were given.
    ASSERT_EQ(archive.open(path("a.zip"), false), ErrorCode::NoError);
    ASSERT_EQ(archive.close(), ErrorCode::NoError);

    // An empty path and one ending in a slash are refused as arguments. An existing folder passes
    // that check and fails as OpenFailed, and a readable file with other content is told apart as
    // NotZipArchive.
    const struct {
        std::string path;
        ErrorCode::Value error;
    } cases[] = {
        {path("missing.zip"), ErrorCode::NoSuchFile},
        {path("not-a-zip.txt"), ErrorCode::NotZipArchive},
        {dir, ErrorCode::OpenFailed},
        {"", ErrorCode::InvalidArgument},
        {path("new.zip/"), ErrorCode::InvalidArgument},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path);
        EXPECT_EQ(archive.open(c.path, false), c.error);
        EXPECT_TRUE(archive.isClosed());
        EXPECT_EQ(archive.getArchiveFilePath(), path("a.zip"));
    }
    // The create flag must not turn these paths into a success. Just some error is required here,
    // not a particular code.
    for (const std::string& notAFile : {std::string(), path("new.zip/"), dir}) {
        SCOPED_TRACE(notAFile);
        EXPECT_NE(archive.open(notAFile, true), ErrorCode::NoError) << "nothing is created that cannot be written";
        EXPECT_TRUE(archive.isClosed());
    }
}

TEST_F(ArchiveTest, OpenOnAnOpenArchiveChangesNothing) {
    makeArchive(path("a.zip"), {{"x", "1"}, {"y", "2"}});
    Archive archive;
    ASSERT_EQ(archive.open(path("a.zip"), false), ErrorCode::NoError);
    // A closed archive could create other.zip without trouble, so the refusal comes from the open
    // state alone. Path, size and entries must still be those of a.zip.
    EXPECT_EQ(archive.open(path("other.zip"), true), ErrorCode::ArchiveAlreadyOpened);
    EXPECT_EQ(archive.getArchiveFilePath(), path("a.zip"));
    EXPECT_EQ(archive.size(), 2u);
    EXPECT_TRUE(archive.exists("x"));
}

TEST_F(ArchiveTest, CloseKeepsThePath) {
    makeArchive(path("a.zip"), {{"x", "1"}});
    Archive archive;
    ASSERT_EQ(archive.open(path("a.zip"), false), ErrorCode::NoError);
    ASSERT_EQ(archive.close(), ErrorCode::NoError);
    EXPECT_TRUE(archive.isClosed());
    // The size counts the entries of the open table, so it is 0 here although the file still holds
    // one entry.
    EXPECT_EQ(archive.size(), 0u);
    EXPECT_EQ(archive.getArchiveFilePath(), path("a.zip"));
    EXPECT_EQ(archive.close(), ErrorCode::NoError);
}

TEST_F(ArchiveTest, HandlesCompareByRecord) {
    makeArchive(path("a.zip"), {{"x", "1"}});
    Archive first;
    Archive second;
    ASSERT_EQ(first.open(path("a.zip"), false), ErrorCode::NoError);
    // The second open of the same file makes a record of its own. Equality asks whether two
    // handles share a record, not whether their paths match.
    ASSERT_EQ(second.open(path("a.zip"), false), ErrorCode::NoError);
    const Archive copy = first;
    EXPECT_TRUE(copy == first);
    EXPECT_FALSE(copy != first);
    EXPECT_TRUE(first != second);
}

TEST_F(ArchiveTest, ClosingThroughOneHolderClosesEveryHolder) {
    makeArchive(path("a.zip"), {{"x", "1"}});
    Archive archive;
    ASSERT_EQ(archive.open(path("a.zip"), false), ErrorCode::NoError);
    Archive copy = archive;
    // Taken before the close, this iterator holds index 0 and the shared record. With the archive
    // closed there is no entry 0, so it is out of bounds; once the copy has reopened the file,
    // index 0 is there again.
    const ArchiveIterator it = archive.begin();
    ASSERT_EQ(copy.close(), ErrorCode::NoError);
    EXPECT_TRUE(archive.isClosed());
    EXPECT_FALSE(it.isWithinBounds());
    ASSERT_EQ(copy.open(path("a.zip"), false), ErrorCode::NoError);
    EXPECT_TRUE(archive.isOpened());
    EXPECT_TRUE(it.isValid()) << "the same iterator addresses the reopened table";
}

TEST_F(ArchiveTest, LastHolderWritesPendingChanges) {
    const std::string viaHandle = path("handle.zip");
    const std::string viaIterator = path("iterator.zip");
    {
        Archive archive;
        ASSERT_EQ(archive.open(viaHandle, true), ErrorCode::NoError);
        // No close follows: the end of this scope destroys the one handle, and that must write the
        // entry.
        ASSERT_EQ(archive.add("a.txt", Buffer::createFromString("by the last handle")), ErrorCode::NoError);
    }
    {
        // The local handle dies when the lambda returns, which leaves the iterator as the record's
        // one holder. EXPECT is used inside because ASSERT cannot return from a function that
        // gives back a value.
        auto iterator = [&] {
            Archive archive;
            EXPECT_EQ(archive.open(viaIterator, true), ErrorCode::NoError);
            EXPECT_EQ(archive.add("b.txt", Buffer::createFromString("by the last iterator")), ErrorCode::NoError);
            return archive.begin();
        }();
        EXPECT_TRUE(iterator.isValid()) << "the iterator keeps the archive open";
        // The handle is gone but the iterator is not, so nothing may have been written yet. The
        // file appears when the iterator leaves this scope.
        EXPECT_FALSE(fs::exists(viaIterator));
    }
    ASSERT_EQ(readStored(viaHandle).entries.size(), 1u);
    EXPECT_EQ(readStored(viaHandle).entries[0].data, "by the last handle");
    ASSERT_EQ(readStored(viaIterator).entries.size(), 1u);
    EXPECT_EQ(readStored(viaIterator).entries[0].data, "by the last iterator");
}

TEST_F(ArchiveTest, SelfAssignmentKeepsTheArchiveOpen) {
    Archive archive;
    ASSERT_EQ(archive.open(path("a.zip"), true), ErrorCode::NoError);
    ASSERT_EQ(archive.add("a.txt", Buffer::createFromString("kept")), ErrorCode::NoError);
    Archive& same = archive;
    // If assignment let go of the old record before taking the new one, the last holder would
    // vanish here and the archive would be written and closed. The missing file at the end shows
    // that no such write took place.
    archive = same;
    EXPECT_TRUE(archive.isOpened());
    EXPECT_EQ(archive.size(), 1u);
    EXPECT_FALSE(fs::exists(path("a.zip")));
}

TEST_F(ArchiveTest, AssigningOverTheLastHandleWritesTheOldArchive) {
    Archive archive;
    ASSERT_EQ(archive.open(path("old.zip"), true), ErrorCode::NoError);
    ASSERT_EQ(archive.add("old.txt", Buffer::createFromString("old")), ErrorCode::NoError);
    Archive other;
    // The handle was the last holder of old.zip's record, so the pending entry has to be written
    // during this assignment. Afterwards the handle shares the closed record of the other one.
    archive = other;
    EXPECT_TRUE(archive.isClosed());
    const auto stored = readStored(path("old.zip"));
    ASSERT_EQ(stored.entries.size(), 1u) << "written before the assignment returned";
    EXPECT_EQ(stored.entries[0].data, "old");
}

TEST_F(ArchiveTest, UnchangeAllDiscardsEveryChange) {
    makeArchive(path("a.zip"), {{"x", "1"}, {"y", "2"}, {"z", "3"}});
    Archive archive;
    ASSERT_EQ(archive.open(path("a.zip"), false), ErrorCode::NoError);
    ASSERT_EQ(archive.remove(archive.find("x")), ErrorCode::NoError);
    ASSERT_EQ(archive.rename(archive.find("y"), "renamed"), ErrorCode::NoError);
    ASSERT_EQ(archive.setArchiveComment("comment"), ErrorCode::NoError);
    ASSERT_EQ(archive.add("new", Buffer::createFromString("new")), ErrorCode::NoError);
    // Three entries less x plus new is 3 again, the same as before the changes. The size alone
    // therefore cannot show that the undo worked; the names checked below do.
    ASSERT_EQ(archive.size(), 3u);

    ASSERT_EQ(archive.unchangeAll(), ErrorCode::NoError);
    EXPECT_EQ(archive.size(), 3u);
    EXPECT_TRUE(archive.exists("x"));
    EXPECT_TRUE(archive.exists("y"));
    EXPECT_FALSE(archive.exists("renamed"));
    EXPECT_FALSE(archive.exists("new"));
    EXPECT_EQ(archive.getArchiveComment(), "");
    // The end position counts slots, so an added entry whose slot stayed behind would make it 4
    // even while size() says 3.
    EXPECT_EQ(static_cast<int>(ArchiveIterator(archive.end())), 3) << "no slot of the discarded entry is left";

    // A later change still writes: libzip's own unchange leaves the added
    // entry's slot behind and then fails every close.
    ASSERT_EQ(archive.rename(archive.find("z"), "z2"), ErrorCode::NoError);
    ASSERT_EQ(archive.close(), ErrorCode::NoError);
    const auto stored = readStored(path("a.zip"));
    ASSERT_EQ(stored.entries.size(), 3u);
    // Renaming keeps an entry's position, so z2 is still third.
    EXPECT_EQ(stored.entries[2].name, "z2");
}

TEST_F(ArchiveTest, UnchangeAllOfACreatedArchive) {
    Archive archive;
    ASSERT_EQ(archive.open(path("new.zip"), true), ErrorCode::NoError);
    ASSERT_EQ(archive.add("a", Buffer::createFromString("a")), ErrorCode::NoError);
    // There is no file to go back to, so undoing leaves an empty table. The archive stays open and
    // takes new entries.
    ASSERT_EQ(archive.unchangeAll(), ErrorCode::NoError);
    EXPECT_EQ(archive.size(), 0u);
    // Equal ends mean that no slot of the discarded entry remains to be iterated over.
    EXPECT_EQ(archive.begin(), archive.end());
    ASSERT_EQ(archive.add("b", Buffer::createFromString("b")), ErrorCode::NoError);
    ASSERT_EQ(archive.close(), ErrorCode::NoError);
    const auto stored = readStored(path("new.zip"));
    ASSERT_EQ(stored.entries.size(), 1u);
    EXPECT_EQ(stored.entries[0].name, "b");
}

#if !defined(_WIN32)
namespace {

// Lowers the limit of open files to the descriptors open now, so that the
// next open fails (EMFILE) until the limit is restored; the archive's file
// stays as it is, so the failure is libzip's own.
class NoMoreFiles {
public:
    NoMoreFiles() {
        getrlimit(RLIMIT_NOFILE, &saved);
        // The soft limit is one above the highest descriptor number a new open may get, and dup
        // returns the lowest free number. If descriptors 0 to 6 are taken, dup gives 7; after
        // closing it, a limit of 7 leaves no number for the next open. Descriptor 0 must be open
        // for this to work.
        const int lowestFree = dup(0);
        close(lowestFree);
        // The hard limit is copied unchanged and only the soft one is lowered, because a process
        // without privileges may raise its soft limit again up to the hard one.
        rlimit lowered = saved;
        lowered.rlim_cur = static_cast<rlim_t>(lowestFree);
        setrlimit(RLIMIT_NOFILE, &lowered);
    }
    // A copy would lift the limit on its own destruction while the first object still counts on
    // it.
    NoMoreFiles(const NoMoreFiles&) = delete;
    NoMoreFiles& operator=(const NoMoreFiles&) = delete;
    ~NoMoreFiles() { setrlimit(RLIMIT_NOFILE, &saved); }

private:
    rlimit saved{};
};

} // namespace

// Windows has no limit of open files to lower; there the fault tests fail a
// close through a file buffer whose file has gone.
TEST_F(ArchiveTest, FailedCloseKeepsEveryChange) {
    // A close that fails must leave the archive open with its pending changes, so that a second
    // close can write them without their being made again. One change of each kind is pending
    // here: an added entry, a removed one, a renamed one and a new comment.
    const std::string zipPath = path("a.zip");
    makeArchive(zipPath, {{"x", "1"}, {"y", "2"}});

    Archive archive;
    ASSERT_EQ(archive.open(zipPath, false), ErrorCode::NoError);
    ASSERT_EQ(archive.add("added", Buffer::createFromString("added bytes")), ErrorCode::NoError);
    ASSERT_EQ(archive.remove(archive.find("x")), ErrorCode::NoError);
    ASSERT_EQ(archive.rename(archive.find("y"), "y2"), ErrorCode::NoError);
    ASSERT_EQ(archive.setArchiveComment("new comment"), ErrorCode::NoError);

    {
        // libzip cannot make its temporary file.
        const NoMoreFiles limit;
        // The limit lasts just for this scope, since the second close and readStored need
        // descriptors again.
        EXPECT_EQ(archive.close(), ErrorCode::TempFileFailed);
    }
    EXPECT_TRUE(archive.isOpened());
    // Two entries less x plus added gives 2.
    EXPECT_EQ(archive.size(), 2u);
    EXPECT_TRUE(archive.exists("added"));
    EXPECT_TRUE(archive.exists("y2"));

    ASSERT_EQ(archive.close(), ErrorCode::NoError);
    const auto stored = readStored(zipPath);
    ASSERT_EQ(stored.entries.size(), 2u);
    // With x gone from the file, y2 moves up from index 1 to index 0 and the added entry follows
    // it.
    EXPECT_EQ(stored.entries[0].name, "y2");
    EXPECT_EQ(stored.entries[0].data, "2");
    EXPECT_EQ(stored.entries[1].name, "added");
    EXPECT_EQ(stored.entries[1].data, "added bytes");
    EXPECT_EQ(stored.comment, "new comment");
}
#endif

TEST_F(ArchiveTest, LastHolderOfAnArchiveThatCannotBeWrittenLeaksNothing) {
    const std::string folder = path("folder");
    fs::create_directory(folder);
    {
        // The write happens in the handle's destruction, where no error can be returned, so the
        // content is lost without a report. The assertion covers just that the folder is not made
        // again; a leak itself would show under a leak checker.
        Archive archive;
        ASSERT_EQ(archive.open(folder + "/a.zip", true), ErrorCode::NoError);
        ASSERT_EQ(archive.add("a", Buffer::createFromString("lost")), ErrorCode::NoError);
        // The folder goes while the change is still pending, so the write at the end of the scope
        // has no place for its file.
        fs::remove_all(folder);
    }
    EXPECT_FALSE(fs::exists(folder));
}

TEST_F(ArchiveTest, NonAsciiPathsMeanTheSameFileEverywhere) {
    // UTF-8 names, which on Windows must reach the wide file API.
    const std::string zipPath = path("caf\xc3\xa9-\xc3\xbc.zip");
    const std::string source = path("\xc3\xa9t\xc3\xa9.txt");
    writeFile(source, "summer");
    const Buffer file = Buffer::createFromFile(source);
    ASSERT_NE(file.data(), nullptr);
    EXPECT_EQ(std::string(file.data(), static_cast<std::size_t>(file.size())), "summer");

    Archive archive;
    ASSERT_EQ(archive.open(zipPath, true), ErrorCode::NoError);
    ASSERT_EQ(archive.add("\xc3\xa9t\xc3\xa9.txt", file), ErrorCode::NoError);
    ASSERT_EQ(archive.close(), ErrorCode::NoError);
    // u8path reads the string as UTF-8 on each platform. A path made straight from the string
    // would be read in the local code page on Windows.
    EXPECT_TRUE(fs::exists(fs::u8path(zipPath)));
    ASSERT_EQ(archive.open(zipPath, false), ErrorCode::NoError);
    Buffer content;
    ASSERT_EQ(archive.read(archive.find("\xc3\xa9t\xc3\xa9.txt"), content), ErrorCode::NoError);
    EXPECT_EQ(std::string(content.data(), static_cast<std::size_t>(content.size())), "summer");
}

#if defined(_WIN32)
TEST_F(ArchiveTest, WindowsPathsOpen) {
    makeArchive(path("a.zip"), {{"x", "1"}});
    const fs::path absolute = fs::absolute(fs::u8path(path("a.zip")));
    // Turns the separators into backslashes, the form in which Windows programs commonly pass
    // paths.
    const std::string backslashed = fs::path(absolute).make_preferred().u8string();
    ASSERT_NE(backslashed.find('\\'), std::string::npos);
    ASSERT_EQ(backslashed[1], ':') << "a drive letter";
    Archive archive;
    ASSERT_EQ(archive.open(backslashed, false), ErrorCode::NoError);
    EXPECT_TRUE(archive.exists("x"));
    // Cutting five characters drops "a.zip" and leaves the folder, to which a backslash is added.
    // That path would be refused as an argument too, so this shows that the open state is checked
    // first; the same kind of path after the close gives InvalidArgument.
    EXPECT_EQ(archive.open(backslashed.substr(0, backslashed.size() - 5) + "\\", true), ErrorCode::ArchiveAlreadyOpened);
    ASSERT_EQ(archive.close(), ErrorCode::NoError);
    EXPECT_EQ(archive.open(fs::path(absolute.parent_path()).make_preferred().u8string() + "\\", true),
              ErrorCode::InvalidArgument);
}
#endif

TEST_F(ArchiveTest, MovingTakesTheRecordAndLeavesANewClosedArchive) {
    Archive source;
    ASSERT_EQ(source.open(path("moved.zip"), true), ErrorCode::NoError);
    ASSERT_EQ(source.add("a", Buffer::createFromString("moved content")), ErrorCode::NoError);
    // A second holder makes it possible to recognize the record after source has given it up. It
    // also keeps moved.zip unwritten while handles change below, until the explicit close.
    const Archive sameRecord = source;

    Archive target(std::move(source));
    EXPECT_TRUE(target == sameRecord);
    EXPECT_TRUE(target.isOpened());
    EXPECT_TRUE(target.exists("a"));
    // The moved-from handle gets a fresh closed record instead of none, so calling isClosed, close
    // or a comparison on it still works.
    EXPECT_TRUE(source.isClosed()); // NOLINT(bugprone-use-after-move): moved-from state is specified
    EXPECT_FALSE(source == sameRecord);
    EXPECT_EQ(source.close(), ErrorCode::NoError);

    // Assigning over an open archive's last handle writes it first.
    Archive other;
    ASSERT_EQ(other.open(path("other.zip"), true), ErrorCode::NoError);
    ASSERT_EQ(other.add("b", Buffer::createFromString("other content")), ErrorCode::NoError);
    // The record of other.zip had this one holder, so it is written before the handle takes over
    // target's record.
    other = std::move(target);
    EXPECT_EQ(readStored(path("other.zip")).entries.size(), 1u);
    EXPECT_TRUE(other == sameRecord);
    EXPECT_TRUE(target.isClosed()); // NOLINT(bugprone-use-after-move)

    // A move from a handle of the same record, itself included, changes nothing.
    Archive& alias = other;
    // Had the move emptied its source without noticing that it is also the target, the handle
    // would end up with a new closed record.
    other = std::move(alias);
    EXPECT_TRUE(other == sameRecord);
    // Here the source is a different handle on the same record, and again the archive must neither
    // close nor change.
    other = Archive(sameRecord);
    EXPECT_TRUE(other.isOpened());

    ASSERT_EQ(other.close(), ErrorCode::NoError);
    EXPECT_EQ(readStored(path("moved.zip")).entries.at(0).name, "a");
}
