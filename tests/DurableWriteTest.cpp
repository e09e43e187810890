// Every write of an archive's file reaches the disk before close() answers:
// the new file is synced before it takes the old one's place, and its folder
// after, so that a crash or a power loss leaves the old archive or the new
// one. (The order of the calls and crashes at each of them are checked on
// the tool, under strace, by the CLI suite's Durability cases.)
#include "zip/Archive.h"

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <string>

#include <gtest/gtest.h>
#if !defined(_WIN32)
#  include <fcntl.h>
#  include <sys/syscall.h>
#  include <unistd.h>
#endif

#include "TestSupport.h"

using testing_support::fixture;
using testing_support::leftoverTemporaryFile;
using testing_support::patternBytes;
using testing_support::readFile;
using testing_support::readStored;
using testing_support::TempDirTest;
using Zip::Archive;
using Zip::Buffer;
using Zip::ErrorCode;

#if !defined(_WIN32)
// This program's fsync stands for the C library's wherever the loader
// resolves the library's calls to it (as FaultTest's operator new does), so
// a test sees each sync the library asks for and can fail one for real.
namespace {
std::atomic<int> syncs{0};
// The count of the sync that fails with EIO; 0 for none.
std::atomic<int> failingSync{0};
} // namespace

extern "C" int fsync(int fd) {
    if (++syncs == failingSync.load()) {
        errno = EIO;
        return -1;
    }
    return static_cast<int>(syscall(SYS_fsync, fd));
}

// Likewise the rename, which fails with EXDEV while set.
namespace {
std::atomic<bool> failingRename{false};
} // namespace

extern "C" int rename(const char* from, const char* to) {
    if (failingRename.load()) {
        errno = EXDEV;
        return -1;
    }
    return renameat(AT_FDCWD, from, AT_FDCWD, to);
}
#endif

namespace {

using DurableWriteTest = TempDirTest;

TEST_F(DurableWriteTest, TheChoiceIsKeptAcrossOpenAndClose) {
    Archive archive;
    EXPECT_TRUE(archive.durableWrites());
    archive.setDurableWrites(false);
    ASSERT_EQ(archive.open(path("a.zip"), true), ErrorCode::NoError);
    ASSERT_EQ(archive.add("a.txt", Buffer::createFromString("a")), ErrorCode::NoError);
    ASSERT_EQ(archive.close(), ErrorCode::NoError);
    EXPECT_FALSE(archive.durableWrites());
    EXPECT_EQ(readStored(path("a.zip")).entries.size(), 1u);
    archive.setDurableWrites(true);
    EXPECT_TRUE(archive.durableWrites());
}

// A file its owner made read-only is not replaced, appended to or removed
// by a close, whatever its folder allows, and the change stays for a close
// once it may be written; root may write any file (the CLI suites run the
// same as nobody). On Windows the read-only attribute says it.
TEST_F(DurableWriteTest, AReadOnlyFileIsNotChanged) {
#if defined(_WIN32)
    const bool mayWriteAnyFile = false;
#else
    const bool mayWriteAnyFile = geteuid() == 0;
#endif
    const std::string zipPath = copyOfFixture("five.zip");
    const std::string before = readFile(zipPath);
    namespace fs = std::filesystem;
    const auto writable = fs::status(fs::u8path(zipPath)).permissions();
    for (const bool inPlace : {true, false}) {
        SCOPED_TRACE(inPlace);
        Archive archive;
        archive.setAppendInPlace(inPlace);
        ASSERT_EQ(archive.open(zipPath, false), ErrorCode::NoError);
        ASSERT_EQ(archive.add("new.txt", Buffer::createFromString("new")), ErrorCode::NoError);
        fs::permissions(fs::u8path(zipPath), fs::perms::owner_read | fs::perms::group_read | fs::perms::others_read);
        const ErrorCode closed = archive.close();
        fs::permissions(fs::u8path(zipPath), writable);
        if (mayWriteAnyFile) {
            EXPECT_EQ(closed, ErrorCode::NoError);
            ASSERT_EQ(archive.open(zipPath, false), ErrorCode::NoError);
            ASSERT_EQ(archive.remove(archive.find("new.txt")), ErrorCode::NoError);
            ASSERT_EQ(archive.close(), ErrorCode::NoError);
            continue;
        }
        EXPECT_EQ(closed, ErrorCode::OpenFailed);
        EXPECT_EQ(archive.getErrorReason(), "Permission denied");
        EXPECT_EQ(readFile(zipPath), before);
        EXPECT_EQ(leftoverTemporaryFile(zipPath), "");
        ASSERT_EQ(archive.close(), ErrorCode::NoError);
        EXPECT_EQ(readStored(zipPath).entries.size(), 6u);
        ASSERT_EQ(archive.open(zipPath, false), ErrorCode::NoError);
        ASSERT_EQ(archive.remove(archive.find("new.txt")), ErrorCode::NoError);
        ASSERT_EQ(archive.close(), ErrorCode::NoError);
    }
}

// An archive others read while it changes is rewritten whole when asked,
// even for a change that could append in place; the choice is kept across
// open and close, and the next close appends again once it is given back.
TEST_F(DurableWriteTest, AppendsInPlaceCanBeTurnedOff) {
    const std::string zipPath = copyOfFixture("five.zip");
    Archive archive;
    EXPECT_TRUE(archive.appendInPlace());
    archive.setAppendInPlace(false);
    for (const bool inPlace : {false, true}) {
        SCOPED_TRACE(inPlace);
        archive.setAppendInPlace(inPlace);
        ASSERT_EQ(archive.open(zipPath, false), ErrorCode::NoError);
        ASSERT_EQ(archive.add("new" + std::to_string(inPlace), Buffer::createFromString("new")),
                  ErrorCode::NoError);
        ASSERT_EQ(archive.close(), ErrorCode::NoError);
        EXPECT_EQ(archive.appendInPlace(), inPlace);
#if !defined(_WIN32)
        EXPECT_EQ(archive.appendedInPlace(), inPlace);
        EXPECT_EQ(archive.lastWriteDescription(), inPlace ? "appended 1 entry in place"
                                                          : "rewrote the whole archive, as appends in place are "
                                                            "turned off");
#endif
    }
    EXPECT_EQ(readStored(zipPath).entries.size(), 7u);
}

// The file is written through a buffer of 256 KiB that libzip's seeks back
// to each local header move within: entries just inside, at and beyond it,
// stored so their sizes are exact, next to small ones, come out whole and
// their local headers agree with the central directory.
TEST_F(DurableWriteTest, EntriesAroundTheWriteBufferAreWrittenWhole) {
    const std::size_t buffer = 256 * 1024;
    const std::size_t sizes[] = {0, 1, 1000, buffer - 31, buffer - 30, buffer, buffer + 1, 3 * buffer + 7, 5};
    const std::string zipPath = path("sizes.zip");
    {
        Archive archive;
        ASSERT_EQ(archive.setDefaultCompression(Zip::CompressionMethod::Store), ErrorCode::NoError);
        ASSERT_EQ(archive.open(zipPath, true), ErrorCode::NoError);
        for (const std::size_t size : sizes) {
            ASSERT_EQ(archive.add(std::to_string(size), Buffer::createFromString(patternBytes(size))),
                      ErrorCode::NoError);
        }
        ASSERT_EQ(archive.add("deflated", Buffer::createFromString(std::string(3 * buffer, 'z'))), ErrorCode::NoError);
        ASSERT_EQ(archive.close(), ErrorCode::NoError);
    }
    Archive archive;
    ASSERT_EQ(archive.open(zipPath, false, Archive::OpenCheck::LocalHeaders), ErrorCode::NoError);
    for (const std::size_t size : sizes) {
        SCOPED_TRACE(size);
        Buffer content;
        ASSERT_EQ(archive.read(archive.find(std::to_string(size)), content), ErrorCode::NoError);
        EXPECT_EQ(std::string(content.data(), content.length()), patternBytes(size));
    }
    Buffer deflated;
    ASSERT_EQ(archive.read(archive.find("deflated"), deflated), ErrorCode::NoError);
    EXPECT_EQ(deflated.length(), 3 * buffer);
    EXPECT_EQ(archive.close(), ErrorCode::NoError);
}

#if !defined(_WIN32)
// One close on an archive at path, made ready by prepare.
struct WriteCase {
    const char* what;
    void (*prepare)(Archive& archive, const std::string& path);
    // The syncs of a durable write: the new file's and its folder's, or the
    // folder's alone for a removal; an append syncs its journal and the
    // folder, then the archive and the folder again.
    int durableSyncs;
};

void addToNew(Archive& archive, const std::string& path) {
    ASSERT_EQ(archive.open(path, true), ErrorCode::NoError);
    ASSERT_EQ(archive.add("new.txt", Buffer::createFromString("new")), ErrorCode::NoError);
}

void addToExisting(Archive& archive, const std::string& path) {
    addToNew(archive, path);
    ASSERT_EQ(archive.close(), ErrorCode::NoError);
    ASSERT_EQ(archive.open(path, false), ErrorCode::NoError);
    ASSERT_EQ(archive.add("more.txt", Buffer::createFromString("more")), ErrorCode::NoError);
}

void renameInExisting(Archive& archive, const std::string& path) {
    addToNew(archive, path);
    ASSERT_EQ(archive.close(), ErrorCode::NoError);
    ASSERT_EQ(archive.open(path, false), ErrorCode::NoError);
    ASSERT_EQ(archive.rename(archive.find("new.txt"), "renamed.txt"), ErrorCode::NoError);
}

void removeEveryEntry(Archive& archive, const std::string& path) {
    addToNew(archive, path);
    ASSERT_EQ(archive.close(), ErrorCode::NoError);
    ASSERT_EQ(archive.open(path, false), ErrorCode::NoError);
    ASSERT_EQ(archive.remove(archive.find("new.txt")), ErrorCode::NoError);
}

void commentWithoutEntries(Archive& archive, const std::string& path) {
    ASSERT_EQ(archive.open(path, true), ErrorCode::NoError);
    ASSERT_EQ(archive.setArchiveComment("only a comment"), ErrorCode::NoError);
}

TEST_F(DurableWriteTest, EveryWriteOfTheFileIsSyncedUnlessAskedNotTo) {
    const WriteCase cases[] = {
        {"a new archive", addToNew, 2},
        {"an entry added to an archive, in place", addToExisting, 4},
        {"an entry renamed, so the archive is rewritten", renameInExisting, 2},
        {"every entry removed, so the file is deleted", removeEveryEntry, 1},
        {"a comment on an archive without entries", commentWithoutEntries, 2},
    };
    int made = 0;
    for (const WriteCase& each : cases) {
        for (const bool durable : {true, false}) {
            SCOPED_TRACE(std::string(each.what) + (durable ? ", durable" : ", not durable"));
            const std::string zipPath = path("case" + std::to_string(made++) + ".zip");
            Archive archive;
            archive.setDurableWrites(durable);
            each.prepare(archive, zipPath);
            syncs = 0;
            ASSERT_EQ(archive.close(), ErrorCode::NoError);
            EXPECT_EQ(syncs.load(), durable ? each.durableSyncs : 0);
        }
    }
}

TEST_F(DurableWriteTest, AnArchiveInMemoryIsNeverSynced) {
    Archive archive;
    ASSERT_EQ(archive.openFromMemory(std::string()), ErrorCode::NoError);
    ASSERT_EQ(archive.add("a.txt", Buffer::createFromString("a")), ErrorCode::NoError);
    syncs = 0;
    ASSERT_EQ(archive.close(), ErrorCode::NoError);
    EXPECT_EQ(syncs.load(), 0);
    EXPECT_FALSE(archive.getArchiveBytes().empty());
}

// The rewrite's sync of the new file fails: it never takes the old one's place.
TEST_F(DurableWriteTest, AFailedSyncOfTheNewFileKeepsTheOldArchive) {
    const std::string zipPath = copyOfFixture("five.zip");
    const std::string before = readFile(zipPath);
    Archive archive;
    ASSERT_EQ(archive.open(zipPath, false), ErrorCode::NoError);
    ASSERT_EQ(archive.rename(archive.begin(), "renamed.txt"), ErrorCode::NoError);
    syncs = 0;
    failingSync = 1;
    EXPECT_EQ(archive.close(), ErrorCode::WriteError);
    failingSync = 0;
    EXPECT_EQ(archive.getErrorReason(), "Input/output error");
    EXPECT_TRUE(archive.isOpened());
    EXPECT_EQ(readFile(zipPath), before);
    EXPECT_EQ(leftoverTemporaryFile(zipPath), "");

    ASSERT_EQ(archive.close(), ErrorCode::NoError);
    EXPECT_EQ(readStored(zipPath).entries.size(), 5u);
}

// The last step of the rewrite fails, after libzip stopped reading the
// archive for it: the archive is read again for the next close.
TEST_F(DurableWriteTest, AFailedRenameKeepsTheOldArchiveAndTheNextCloseWritesIt) {
    const std::string zipPath = copyOfFixture("five.zip");
    const std::string before = readFile(zipPath);
    Archive archive;
    ASSERT_EQ(archive.open(zipPath, false), ErrorCode::NoError);
    ASSERT_EQ(archive.rename(archive.begin(), "renamed.txt"), ErrorCode::NoError);
    failingRename = true;
    EXPECT_EQ(archive.close(), ErrorCode::RenameFailed);
    failingRename = false;
    EXPECT_EQ(archive.getErrorReason(), "Invalid cross-device link");
    EXPECT_EQ(readFile(zipPath), before);
    EXPECT_EQ(leftoverTemporaryFile(zipPath), "");
    ASSERT_EQ(archive.close(), ErrorCode::NoError);
    const testing_support::StoredArchive written = readStored(zipPath);
    ASSERT_EQ(written.entries.size(), 5u);
    EXPECT_EQ(written.entries[0].data, readStored(fixture("five.zip")).entries[0].data);
}

// The rewrite's sync of the folder fails after the rename: the new archive is in place
// but may not survive a power loss, which the close says; the archive stays
// open and, its file changed, is not written over.
TEST_F(DurableWriteTest, AFailedSyncOfTheFolderIsReported) {
    const std::string zipPath = copyOfFixture("five.zip");
    Archive archive;
    ASSERT_EQ(archive.open(zipPath, false), ErrorCode::NoError);
    ASSERT_EQ(archive.rename(archive.begin(), "renamed.txt"), ErrorCode::NoError);
    syncs = 0;
    failingSync = 2;
    EXPECT_EQ(archive.close(), ErrorCode::WriteError);
    failingSync = 0;
    EXPECT_EQ(archive.getErrorReason(), "Input/output error");
    EXPECT_TRUE(archive.isOpened());
    EXPECT_EQ(readStored(zipPath).entries.size(), 5u);
    EXPECT_EQ(leftoverTemporaryFile(zipPath), "");
    EXPECT_EQ(archive.close(), ErrorCode::Inconsistent);
    ASSERT_EQ(archive.unchangeAll(), ErrorCode::NoError);
    EXPECT_EQ(archive.close(), ErrorCode::NoError);
    EXPECT_EQ(readStored(zipPath).entries.size(), 5u);
}

// A sync of an append fails. The journal's, and the folder's after it, come
// before the archive is touched: the append is declined and the archive
// rewritten. The archive's own puts its old bytes back, and the next close
// appends again. The folder's once the journal is gone leaves the new
// archive, which the close reports as for the rewrite.
TEST_F(DurableWriteTest, AFailedSyncOfAnAppendLeavesTheOldOrTheNewArchive) {
    const std::string declined =
        "rewrote the whole archive, as no journal could be written beside it (Input/output error)";
    struct AppendCase {
        int failingSync;
        ErrorCode closed;
        std::size_t entriesAfter;
        std::string described;
    };
    const AppendCase cases[] = {
        {1, ErrorCode::NoError, 6, declined},
        {2, ErrorCode::NoError, 6, declined},
        {3, ErrorCode::WriteError, 5, ""},
        {4, ErrorCode::WriteError, 6, ""},
    };
    for (const AppendCase& each : cases) {
        SCOPED_TRACE(each.failingSync);
        const std::string zipPath = copyOfFixture("five.zip");
        const std::string before = readFile(zipPath);
        Archive archive;
        ASSERT_EQ(archive.open(zipPath, false), ErrorCode::NoError);
        ASSERT_EQ(archive.add("new.txt", Buffer::createFromString("new")), ErrorCode::NoError);
        syncs = 0;
        failingSync = each.failingSync;
        EXPECT_EQ(archive.close(), each.closed);
        failingSync = 0;
        EXPECT_FALSE(archive.appendedInPlace());
        EXPECT_EQ(archive.lastWriteDescription(), each.described);
        EXPECT_EQ(leftoverTemporaryFile(zipPath), "");
        EXPECT_EQ(readStored(zipPath).entries.size(), each.entriesAfter);
        if (each.entriesAfter == 5) {
            EXPECT_EQ(readFile(zipPath), before);
            ASSERT_EQ(archive.close(), ErrorCode::NoError);
            EXPECT_TRUE(archive.appendedInPlace());
            EXPECT_EQ(readStored(zipPath).entries.size(), 6u);
        }
    }
}
#endif

} // namespace
