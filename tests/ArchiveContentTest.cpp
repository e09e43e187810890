// Adding, replacing, removing and reading entry contents.
#include "zip/Archive.h"

#include <chrono>
#include <ctime>
#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "TestSupport.h"

using testing_support::leftoverTemporaryFile;
using testing_support::patternBytes;
using testing_support::readFile;
using testing_support::readStored;
using testing_support::TempDirTest;
using testing_support::writeFile;
using Zip::Archive;
using Zip::ArchiveIterator;
using Zip::Buffer;
using Zip::ErrorCode;
namespace fs = std::filesystem;

using ArchiveContentTest = TempDirTest;

namespace {

// Built from pointer and length rather than as a C string, so zero bytes inside the content count
// in comparisons instead of ending the text early.
std::string bytesOf(const Buffer& buffer) {
    return std::string(buffer.data(), static_cast<std::size_t>(buffer.size()));
}

// The return relies on the iterator's implicit conversion to int, which yields the entry's index.
// Tests can then compare positions with plain numbers, such as 6 for the end of an archive that
// has used indexes 0 to 5.
int indexOf(ArchiveIterator it) {
    return it;
}

} // namespace

// Reads each entry by two routes, Buffer::createFromLibZipFile and Archive::read, and expects both
// to give the same bytes. The first is checked against the generated pattern, the second against
// the first.
TEST_F(ArchiveContentTest, ReadsEntriesAroundTheChunkSizeByteExact) {
    Archive archive;
    ASSERT_EQ(archive.open(copyOfFixture("sizes.zip"), false), ErrorCode::NoError);
    // The sizes surround 16384: one byte short of it, exactly it, one byte over, and exactly twice
    // it. An error at a block boundary, such as a lost last byte or an extra empty round, would
    // show at one of these; 0 covers content with no block at all.
    for (const int size : {0, 16383, 16384, 16385, 32768}) {
        for (const char* kind : {"deflated", "stored"}) {
            const std::string name = std::string(kind) + "-" + std::to_string(size) + ".bin";
            SCOPED_TRACE(name);
            // Holds eight old bytes so that the read has to replace them. For the entry of size 0,
            // a read that left the buffer alone or appended to it would give size 8 instead of 0.
            Buffer content = Buffer::createFromString("previous");
            // Starts as an error so that an untouched variable differs from one set to NoError.
            // The caller must therefore initialise it before the call if it wants to recognise
            // success by this value.
            ErrorCode error(ErrorCode::CrcError);
            const Buffer direct = Buffer::createFromLibZipFile(archive, archive.find(name), error);
            EXPECT_EQ(error, ErrorCode::CrcError) << "success leaves the error alone";
            // The second argument depends on the size alone, for example 16386 for 16385 bytes, so
            // the deflated and the stored entry of one size must decode to identical bytes.
            EXPECT_EQ(bytesOf(direct), patternBytes(static_cast<std::size_t>(size), static_cast<unsigned>(size + 1)));
            ASSERT_EQ(archive.read(archive.find(name), content), ErrorCode::NoError);
            EXPECT_EQ(content.size(), size);
            EXPECT_EQ(bytesOf(content), bytesOf(direct));
        }
    }
}

// Walks through the reasons a read can fail: a bad checksum, a position outside the archive,
// content not yet written, and a closed archive. After a failure the target buffer is empty, so a
// caller cannot mistake old or partial bytes for the entry's content.
TEST_F(ArchiveContentTest, ReadFailures) {
    Archive archive;
    ASSERT_EQ(archive.open(copyOfFixture("bad-crc.zip"), false), ErrorCode::NoError);
    Buffer content = Buffer::createFromString("previous");
    EXPECT_EQ(archive.read(archive.find("bad.bin"), content), ErrorCode::CrcError);
    EXPECT_TRUE(content.isEmpty());
    // The checksum failure belongs to one entry. The archive stays usable, and the buffer emptied
    // by the failed read can be filled again.
    ASSERT_EQ(archive.read(archive.find("good.txt"), content), ErrorCode::NoError);
    EXPECT_EQ(bytesOf(content), "fine");

    // One position before the first entry, one after the last, and the result of a search that
    // found nothing are refused alike, so the result of find can be passed to read without a check
    // in between.
    for (const ArchiveIterator& outside : {archive.rend(), archive.end(), archive.find("nothing")}) {
        // Refilled on each round, because the preceding failure left the buffer empty and the
        // check below would otherwise hold without this read doing anything.
        content = Buffer::createFromString("previous");
        EXPECT_EQ(archive.read(outside, content), ErrorCode::InvalidArgument);
        EXPECT_TRUE(content.isEmpty());
    }

    ASSERT_EQ(archive.add("new.txt", Buffer::createFromString("new")), ErrorCode::NoError);
    ASSERT_EQ(archive.replace(archive.find("good.txt"), Buffer::createFromString("replaced")), ErrorCode::NoError);
    EXPECT_EQ(archive.read(archive.find("new.txt"), content), ErrorCode::EntryChanged);
    EXPECT_EQ(archive.read(archive.find("good.txt"), content), ErrorCode::EntryChanged);
    EXPECT_TRUE(content.isEmpty());

    // Found while the archive is open, so it names a real entry. The refusal after close then
    // comes from the closed state and not from a bad position.
    const ArchiveIterator bad = archive.find("bad.bin");
    // This close also writes the added and the replaced entry. It succeeds although bad.bin still
    // has a wrong checksum, so an entry that is merely kept does not stop the archive from being
    // written.
    ASSERT_EQ(archive.close(), ErrorCode::NoError);
    content = Buffer::createFromString("previous");
    EXPECT_EQ(archive.read(bad, content), ErrorCode::ArchiveClosed);
    EXPECT_TRUE(content.isEmpty());
    ErrorCode error;
    EXPECT_TRUE(Buffer::createFromLibZipFile(archive, bad, error).isEmpty());
    EXPECT_EQ(error, ErrorCode::ArchiveClosed);
}

// New content is in the archive once it is written; until then every read
// refuses the entry, whatever buffer holds the content.
TEST_F(ArchiveContentTest, PendingContentIsRefusedUntilWritten) {
    writeFile(path("source.txt"), "from a file");
    // The four cases combine adding or replacing with content from memory or from a file. All of
    // them must behave the same until close.
    const struct {
        const char* what;
        bool replaces;
        bool fromFile;
    } cases[] = {
        {"memory buffer added", false, false},
        {"file buffer added", false, true},
        {"memory buffer replacing", true, false},
        {"file buffer replacing", true, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // Copied anew for each case because the close below writes the archive. If the second case
        // worked on the first one's result, new.txt would already be there and add would answer
        // FileExists.
        const std::string zipPath = copyOfFixture("five.zip");
        Archive archive;
        ASSERT_EQ(archive.open(zipPath, false), ErrorCode::NoError);
        const Buffer buffer =
            c.fromFile ? Buffer::createFromFile(path("source.txt")) : Buffer::createFromString("from memory");
        const std::string name = c.replaces ? "e2.txt" : "new.txt";
        // Both branches yield an ErrorCode, so one assertion covers them. Replacing needs a
        // position and thus a name already in the fixture, while adding needs a name that is not
        // there yet.
        ASSERT_EQ(c.replaces ? archive.replace(archive.find(name), buffer) : archive.add(name, buffer),
                  ErrorCode::NoError);
        // Looked up after the change: a pending entry can already be found by name even though its
        // content cannot be read.
        const ArchiveIterator it = archive.find(name);

        Buffer content = Buffer::createFromString("previous");
        EXPECT_EQ(archive.read(it, content), ErrorCode::EntryChanged);
        EXPECT_TRUE(content.isEmpty());
        ErrorCode error;
        EXPECT_TRUE(Buffer::createFromLibZipFile(archive, it, error).isEmpty());
        EXPECT_EQ(error, ErrorCode::EntryChanged);
        bool delivered = false;
        // The assignment inside the lambda both records the call and returns true, so a single
        // delivered chunk would be noticed. The refusal has to come before the sink is called at
        // all.
        EXPECT_EQ(archive.readChunks(it, [&](const char*, std::size_t) { return delivered = true; }),
                  ErrorCode::EntryChanged);
        EXPECT_FALSE(delivered);
        ASSERT_EQ(archive.read(archive.find("e0.txt"), content), ErrorCode::NoError);
        EXPECT_EQ(bytesOf(content), "e0.txt") << "other entries stay readable";

        ASSERT_EQ(archive.close(), ErrorCode::NoError);
        // Reopening the same object makes the content come from the written file, and the same
        // read call that was refused above now succeeds.
        ASSERT_EQ(archive.open(zipPath, false), ErrorCode::NoError);
        ASSERT_EQ(archive.read(archive.find(name), content), ErrorCode::NoError);
        EXPECT_EQ(bytesOf(content), c.fromFile ? "from a file" : "from memory");
    }
}

// In this fixture an entry's content is its own name, so reading "e1.txt" proves that the original
// bytes are back. unchangeAll can restore them because a replacement leaves the file as it is
// until close.
TEST_F(ArchiveContentTest, UndoneContentIsReadableAgain) {
    Archive archive;
    ASSERT_EQ(archive.open(copyOfFixture("five.zip"), false), ErrorCode::NoError);
    ASSERT_EQ(archive.replace(archive.find("e1.txt"), Buffer::createFromString("new")), ErrorCode::NoError);
    Buffer content;
    ASSERT_EQ(archive.read(archive.find("e1.txt"), content), ErrorCode::EntryChanged);
    ASSERT_EQ(archive.unchangeAll(), ErrorCode::NoError);
    ASSERT_EQ(archive.read(archive.find("e1.txt"), content), ErrorCode::NoError);
    EXPECT_EQ(bytesOf(content), "e1.txt");
}

// A rename alters the name and leaves the content in the file, so it does not make the entry
// pending for reads as replace does. The bytes still spell the old name, which shows that they
// belong to the same entry.
TEST_F(ArchiveContentTest, RenameDoesNotStopARead) {
    Archive archive;
    ASSERT_EQ(archive.open(copyOfFixture("five.zip"), false), ErrorCode::NoError);
    ASSERT_EQ(archive.rename(archive.find("e2.txt"), "two.txt"), ErrorCode::NoError);
    Buffer content;
    ASSERT_EQ(archive.read(archive.find("two.txt"), content), ErrorCode::NoError);
    EXPECT_EQ(bytesOf(content), "e2.txt");
}

TEST_F(ArchiveContentTest, MemoryBufferReleasedBeforeCloseIsWrittenExactly) {
    const std::string zipPath = path("a.zip");
    const std::string bytes = patternBytes(100000);
    Archive archive;
    ASSERT_EQ(archive.open(zipPath, true), ErrorCode::NoError);
    {
        // The enclosing block ends before close, so this buffer object no longer exists when the
        // content is written. The archive has to keep the bytes alive itself; a pointer into the
        // caller's object would dangle by then.
        Buffer buffer = Buffer::createFromString(bytes);
        ASSERT_EQ(archive.add("pattern.bin", buffer), ErrorCode::NoError);
        // A default-constructed buffer is valid content and gives an entry of zero bytes, unlike a
        // buffer for a file that does not exist, which add refuses.
        ASSERT_EQ(archive.add("empty.bin", Buffer()), ErrorCode::NoError);
    }
    // Pending entries count in the size as soon as they are added.
    EXPECT_EQ(archive.size(), 2u);
    ASSERT_EQ(archive.close(), ErrorCode::NoError);

    const auto stored = readStored(zipPath);
    ASSERT_EQ(stored.entries.size(), 2u);
    EXPECT_EQ(stored.entries[0].data, bytes);
    EXPECT_EQ(stored.entries[1].data, "");
    EXPECT_EQ(stored.entries[1].comment, "");
}

TEST_F(ArchiveContentTest, AddPutsTheEntryAtTheEnd) {
    Archive archive;
    ASSERT_EQ(archive.open(copyOfFixture("five.zip"), false), ErrorCode::NoError);
    ASSERT_EQ(archive.remove(archive.find("e4.txt")), ErrorCode::NoError);
    ASSERT_EQ(archive.add("a.txt", Buffer::createFromString("a")), ErrorCode::NoError);
    // The size counts live entries, here 5 - 1 + 1 = 5, while indexes are not reused before the
    // archive is written. The removed entry keeps index 4, the new one gets 5, and end() is
    // therefore 6.
    EXPECT_EQ(archive.size(), 5u);
    EXPECT_EQ(indexOf(archive.end()), 6);
    EXPECT_EQ(indexOf(archive.rbegin()), 5);
    EXPECT_EQ(archive.getName(archive.rbegin()), "a.txt");
    EXPECT_EQ(archive.getComment(archive.rbegin()), "");

    // The name is free again after the removal, but the entry gets the new index 6 rather than its
    // old 4.
    ASSERT_EQ(archive.add("e4.txt", Buffer::createFromString("again")), ErrorCode::NoError)
        << "a removed entry holds no name";
    EXPECT_EQ(indexOf(archive.find("e4.txt")), 6);
    // None of these three refusals uses up an index or changes the size: there are still 6 live
    // entries, and end() is 7 because of the one removed.
    EXPECT_EQ(archive.add("e1.txt", Buffer::createFromString("dup")), ErrorCode::FileExists);
    // A file that is already missing at this point is refused by add itself. One that disappears
    // later is noticed at close, which then fails with OpenFailed.
    EXPECT_EQ(archive.add("missing", Buffer::createFromFile(path("missing.txt"))), ErrorCode::InvalidArgument);
    EXPECT_EQ(archive.add("folder", Buffer::createFromFile(dir)), ErrorCode::InvalidArgument);
    EXPECT_EQ(archive.size(), 6u);
    EXPECT_EQ(indexOf(archive.end()), 7);
    ASSERT_EQ(archive.close(), ErrorCode::NoError);

    // The path remains available after close. Writing drops the removed entry's index, so a.txt
    // moves from 5 to 4 and e4.txt from 6 to 5; indexes noted before a close can be out of date
    // after such a removal.
    const auto stored = readStored(archive.getArchiveFilePath());
    ASSERT_EQ(stored.entries.size(), 6u);
    EXPECT_EQ(stored.entries[4].name, "a.txt");
    EXPECT_EQ(stored.entries[5].name, "e4.txt");
    EXPECT_EQ(stored.entries[5].data, "again");
}

TEST_F(ArchiveContentTest, ReplaceKeepsNameAndIndexAndDropsTheComment) {
    const std::string zipPath = copyOfFixture("commented.zip");
    Archive archive;
    ASSERT_EQ(archive.open(zipPath, false), ErrorCode::NoError);
    // One iterator serves both replacements and the later checks, which works because replace
    // leaves the entry at its index.
    const ArchiveIterator doc = archive.find("doc.txt");
    ASSERT_EQ(archive.replace(doc, Buffer::createFromString("first")), ErrorCode::NoError);
    // Replacing an entry that is already pending is allowed, and the last content wins: "second"
    // is what gets written, and "first" is dropped.
    ASSERT_EQ(archive.replace(doc, Buffer::createFromString("second")), ErrorCode::NoError);
    EXPECT_EQ(archive.getComment(doc), "");
    EXPECT_EQ(archive.getComment(archive.find("other.txt")), "other comment");
    EXPECT_EQ(indexOf(archive.find("doc.txt")), 0);
    EXPECT_EQ(archive.size(), 2u);

    EXPECT_EQ(archive.replace(archive.end(), Buffer::createFromString("x")), ErrorCode::InvalidArgument);
    // The refused calls come after a pending replacement, so finding "second" in the written file
    // also shows that a failed replace leaves the earlier one in place.
    EXPECT_EQ(archive.replace(doc, Buffer::createFromFile(path("missing"))), ErrorCode::InvalidArgument);
    ASSERT_EQ(archive.close(), ErrorCode::NoError);

    const auto stored = readStored(zipPath);
    ASSERT_EQ(stored.entries.size(), 2u);
    EXPECT_EQ(stored.entries[0].name, "doc.txt");
    EXPECT_EQ(stored.entries[0].data, "second");
    EXPECT_EQ(stored.entries[0].comment, "");
    EXPECT_EQ(stored.entries[1].comment, "other comment");
}

TEST_F(ArchiveContentTest, RemovedEntriesStayRemoved) {
    Archive archive;
    ASSERT_EQ(archive.open(copyOfFixture("five.zip"), false), ErrorCode::NoError);
    const ArchiveIterator removed = archive.find("e1.txt");
    ASSERT_EQ(archive.remove(removed), ErrorCode::NoError);
    // The iterator still names the removed entry's index. That gives EntryDeleted, distinct from
    // the InvalidArgument for a position which lies outside the archive.
    EXPECT_EQ(archive.remove(removed), ErrorCode::EntryDeleted);
    EXPECT_EQ(archive.replace(removed, Buffer::createFromString("back")), ErrorCode::EntryDeleted);
    EXPECT_FALSE(archive.exists(removed));
    EXPECT_EQ(archive.remove(archive.rend()), ErrorCode::InvalidArgument);
    EXPECT_EQ(archive.size(), 4u);

    // An entry that is added and removed within one session was never in the file, yet it follows
    // the same rules as a removed entry of the file.
    ASSERT_EQ(archive.add("added", Buffer::createFromString("added")), ErrorCode::NoError);
    const ArchiveIterator added = archive.find("added");
    ASSERT_EQ(archive.remove(added), ErrorCode::NoError);
    EXPECT_EQ(archive.remove(added), ErrorCode::EntryDeleted);
    EXPECT_EQ(archive.rename(added, "again"), ErrorCode::EntryDeleted);
    EXPECT_EQ(archive.size(), 4u);
    // Five original entries use indexes 0 to 4 and the added one uses 5, so end() is 6. The size
    // is 5 - 1 + 1 - 1 = 4, and that is the number of entries written.
    EXPECT_EQ(indexOf(archive.end()), 6);
    ASSERT_EQ(archive.close(), ErrorCode::NoError);
    EXPECT_EQ(readStored(archive.getArchiveFilePath()).entries.size(), 4u);
}

TEST_F(ArchiveContentTest, RemovingEveryEntryDeletesTheFile) {
    const std::string zipPath = copyOfFixture("five.zip");
    Archive archive;
    ASSERT_EQ(archive.open(zipPath, false), ErrorCode::NoError);
    // Removing while iterating works because a removal shifts no indexes: ++it reaches the next
    // entry, and none is skipped.
    for (ArchiveIterator it = archive.begin(); it.isValid(); ++it) {
        ASSERT_EQ(archive.remove(it), ErrorCode::NoError);
    }
    EXPECT_EQ(archive.size(), 0u);
    ASSERT_EQ(archive.close(), ErrorCode::NoError);
    // An archive left without entries by removals is not written as an empty file; a successful
    // close deletes it from disk.
    EXPECT_FALSE(fs::exists(zipPath));
}

TEST_F(ArchiveContentTest, ClosedArchiveChangesNothing) {
    Archive archive;
    ASSERT_EQ(archive.open(copyOfFixture("five.zip"), false), ErrorCode::NoError);
    // Taken before the close, so that replace and remove receive what was a real position and can
    // only object to the closed state.
    const ArchiveIterator first = archive.begin();
    ASSERT_EQ(archive.close(), ErrorCode::NoError);
    EXPECT_EQ(archive.add("x", Buffer::createFromString("x")), ErrorCode::ArchiveClosed);
    EXPECT_EQ(archive.replace(first, Buffer::createFromString("x")), ErrorCode::ArchiveClosed);
    EXPECT_EQ(archive.remove(first), ErrorCode::ArchiveClosed);
}

TEST_F(ArchiveContentTest, FileBuffersAreReadWhenTheArchiveIsWritten) {
    const std::string zipPath = path("a.zip");
    // A file buffer stands for the file, not for its bytes at the time of add. In "grows", a
    // length remembered at add would store 5 bytes instead of 50000; "shrinks" would expect too
    // many. "same-length" would reveal old bytes kept although the size fits.
    const struct {
        const char* name;
        std::string atAdd;
        std::string atClose;
    } cases[] = {
        {"grows", "short", patternBytes(50000, 3)},
        {"shrinks", patternBytes(50000, 4), "short"},
        {"same-length", "aaaa", "bbbb"},
        {"unchanged", "steady", "steady"},
    };
    Archive archive;
    ASSERT_EQ(archive.open(zipPath, true), ErrorCode::NoError);
    for (const auto& c : cases) {
        writeFile(path(c.name), c.atAdd);
        ASSERT_EQ(archive.add(c.name, Buffer::createFromFile(path(c.name))), ErrorCode::NoError);
    }
    // A separate loop, so the files change after the last add and before the close, the moment
    // that decides what is stored.
    for (const auto& c : cases) {
        writeFile(path(c.name), c.atClose);
    }
    // Taken after the last write to the file and before close, so it is the time the entry has to
    // carry.
    const auto modified = fs::last_write_time(path("grows"));
    ASSERT_EQ(archive.close(), ErrorCode::NoError);

    const auto stored = readStored(zipPath);
    ASSERT_EQ(stored.entries.size(), 4u);
    // Entries are written in the order they were added, so the index in the archive matches the
    // index in the case table.
    for (std::size_t i = 0; i < 4; ++i) {
        SCOPED_TRACE(cases[i].name);
        EXPECT_EQ(stored.entries[i].data, cases[i].atClose);
    }
#if ZIPKIT_HOST_TOOLS
    EXPECT_EQ(testing_support::pythonTestZip(zipPath), "ok\n");
#endif

    // The entry carries the file's modification time (to DOS's two seconds).
    zip_stat_t stat;
    int error = 0;
    zip_t* za = zip_open(zipPath.c_str(), ZIP_RDONLY, &error);
    ASSERT_NE(za, nullptr);
    ASSERT_EQ(zip_stat_index(za, 0, 0, &stat), 0);
    // Nothing is to be written, so the handle is discarded rather than closed. The time was copied
    // into the struct as a number and stays usable afterwards.
    zip_discard(za);
    // The file clock may count from another epoch than the system clock, so the time is carried
    // over as a distance from now. A file written 3 seconds ago gives -3 s, which is added to the
    // system clock's current time.
    const auto fileTime = std::chrono::duration_cast<std::chrono::seconds>(
        modified - fs::file_time_type::clock::now() + std::chrono::system_clock::now().time_since_epoch());
    EXPECT_NEAR(static_cast<double>(stat.mtime), static_cast<double>(fileTime.count()), 2.0);
}

TEST_F(ArchiveContentTest, FileDeletedBeforeCloseFailsTheCloseAndLosesNothing) {
    const std::string zipPath = copyOfFixture("five.zip");
    const std::string before = readFile(zipPath);
    writeFile(path("source.txt"), "soon gone");
    Archive archive;
    ASSERT_EQ(archive.open(zipPath, false), ErrorCode::NoError);
    ASSERT_EQ(archive.add("source.txt", Buffer::createFromFile(path("source.txt"))), ErrorCode::NoError);
    fs::remove(path("source.txt"));

    // The failed close leaves the archive open with its pending change, and the file on disk keeps
    // its old bytes, so the caller can still decide what to do.
    EXPECT_EQ(archive.close(), ErrorCode::OpenFailed);
    EXPECT_TRUE(archive.isOpened());
    EXPECT_EQ(readFile(zipPath), before);
    // Drops the add whose source is gone. Without this the next close would need the same missing
    // file again.
    ASSERT_EQ(archive.unchangeAll(), ErrorCode::NoError);
    ASSERT_EQ(archive.close(), ErrorCode::NoError);
    EXPECT_EQ(readFile(zipPath), before);
    EXPECT_EQ(leftoverTemporaryFile(zipPath), "");
}

TEST_F(ArchiveContentTest, StatDescribesEntriesWrittenAndPending) {
    Archive archive;
    ASSERT_EQ(archive.open(copyOfFixture("sizes.zip"), false), ErrorCode::NoError);
    Zip::EntryInfo info;
    ASSERT_EQ(archive.stat(archive.find("deflated-16385.bin"), info), ErrorCode::NoError);
    EXPECT_EQ(info.name, "deflated-16385.bin");
    EXPECT_EQ(info.size, 16385u);
    EXPECT_GT(info.compressedSize, 0u);
    EXPECT_EQ(info.compressionMethod, 8);
    EXPECT_FALSE(info.encrypted);
    // tm_year counts from 1900 and tm_mon from 0, so month 1 is February. The second is even and
    // fits DOS's two-second steps exactly, which allows an exact comparison; -1 for daylight
    // saving lets mktime decide by the local rules.
    std::tm fixed{};
    fixed.tm_year = 2020 - 1900;
    fixed.tm_mon = 1;
    fixed.tm_mday = 29;
    fixed.tm_hour = 12;
    fixed.tm_min = 34;
    fixed.tm_sec = 56;
    fixed.tm_isdst = -1;
    EXPECT_EQ(info.modified, std::mktime(&fixed)) << "the local time the fixture was written with";
    ASSERT_EQ(archive.stat(archive.find("stored-16384.bin"), info), ErrorCode::NoError);
    EXPECT_EQ(info.compressionMethod, 0);
    EXPECT_EQ(info.compressedSize, 16384u);
    // Kept for the end of the test, where the entry is looked at again after the archive was
    // rewritten around it.
    const std::uint32_t crc = info.crc;

    EXPECT_FALSE(info.pending);

    // Content not yet written: its size is known, what writing it decides is
    // not.
    ASSERT_EQ(archive.add("new.bin", Buffer::createFromString(std::string(1000, 'n'))), ErrorCode::NoError);
    ASSERT_EQ(archive.stat(archive.find("new.bin"), info), ErrorCode::NoError);
    EXPECT_EQ(info.name, "new.bin");
    EXPECT_EQ(info.size, 1000u);
    EXPECT_TRUE(info.pending);
    // For a pending entry these zeros mean "not known yet". Method 0 is also what a stored entry
    // reports, so a caller has to look at pending before using them.
    EXPECT_EQ(info.compressedSize, 0u);
    EXPECT_EQ(info.crc, 0u);
    EXPECT_EQ(info.compressionMethod, 0);
    // The entry held 0 bytes in the file, so a size of 12 can only come from the new content.
    ASSERT_EQ(archive.replace(archive.find("stored-0.bin"), Buffer::createFromString("twelve bytes")),
              ErrorCode::NoError);
    ASSERT_EQ(archive.stat(archive.find("stored-0.bin"), info), ErrorCode::NoError);
    EXPECT_EQ(info.size, 12u);

    Zip::EntryInfo untouched;
    // A marker value: a failed stat that cleared or partly filled the struct would change it.
    untouched.crc = 42;
    const ArchiveIterator removed = archive.find("deflated-0.bin");
    ASSERT_EQ(archive.remove(removed), ErrorCode::NoError);
    EXPECT_EQ(archive.stat(removed, untouched), ErrorCode::EntryDeleted);
    EXPECT_EQ(archive.stat(archive.end(), untouched), ErrorCode::InvalidArgument);
    EXPECT_EQ(archive.stat(archive.rend(), untouched), ErrorCode::InvalidArgument);
    EXPECT_EQ(untouched.crc, 42u) << "written only on success";

    ASSERT_EQ(archive.close(), ErrorCode::NoError);
    EXPECT_EQ(archive.stat(archive.begin(), untouched), ErrorCode::ArchiveClosed);
    ASSERT_EQ(archive.open(archive.getArchiveFilePath(), false), ErrorCode::NoError);
    ASSERT_EQ(archive.stat(archive.find("stored-16384.bin"), info), ErrorCode::NoError);
    EXPECT_EQ(info.crc, crc);
}

TEST_F(ArchiveContentTest, ReadChunksDeliversTheSameBytesPieceByPiece) {
    Archive archive;
    ASSERT_EQ(archive.open(copyOfFixture("sizes.zip"), false), ErrorCode::NoError);
    for (const char* name : {"deflated-0.bin", "deflated-16385.bin", "stored-32768.bin"}) {
        SCOPED_TRACE(name);
        std::string streamed;
        // The sink returns true to ask for more. The pieces are joined and compared with a whole
        // read; for the empty entry the result must be empty however often the sink is called.
        ASSERT_EQ(archive.readChunks(archive.find(name),
                                     [&](const char* bytes, std::size_t size) {
                                         streamed.append(bytes, size);
                                         return true;
                                     }),
                  ErrorCode::NoError);
        Buffer whole;
        ASSERT_EQ(archive.read(archive.find(name), whole), ErrorCode::NoError);
        EXPECT_EQ(streamed, bytesOf(whole));
    }
    int calls = 0;
    // On the first call ++calls > 1 is 1 > 1, so the sink returns false. Delivery must end there;
    // a further call would raise the count to 2. The caller sees its own stop reported as
    // WriteError.
    EXPECT_EQ(archive.readChunks(archive.find("stored-32768.bin"), [&](const char*, std::size_t) { return ++calls > 1; }),
              ErrorCode::WriteError)
        << "a sink that says stop";
    EXPECT_EQ(calls, 1);
    const auto ignore = [](const char*, std::size_t) { return true; };
    EXPECT_EQ(archive.readChunks(archive.end(), ignore), ErrorCode::InvalidArgument);
    ASSERT_EQ(archive.add("new", Buffer::createFromString("new")), ErrorCode::NoError);
    EXPECT_EQ(archive.readChunks(archive.find("new"), ignore), ErrorCode::EntryChanged);
    ASSERT_EQ(archive.close(), ErrorCode::NoError);
    EXPECT_EQ(archive.readChunks(archive.begin(), ignore), ErrorCode::ArchiveClosed);

    Archive bad;
    ASSERT_EQ(bad.open(copyOfFixture("bad-crc.zip"), false), ErrorCode::NoError);
    // A checksum can be compared only after the last byte, so the sink gets all 100 bytes before
    // the error is known. Unlike read, which empties its buffer, readChunks cannot take them back:
    // a caller must discard what it received unless the result is NoError.
    std::size_t delivered = 0;
    EXPECT_EQ(bad.readChunks(bad.find("bad.bin"),
                             [&](const char*, std::size_t size) {
                                 delivered += size;
                                 return true;
                             }),
              ErrorCode::CrcError);
    EXPECT_EQ(delivered, 100u) << "every byte came before the checksum failed";
}
