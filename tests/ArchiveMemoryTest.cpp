// Archives opened from bytes in memory are read, changed and written as
// archives on disk are: the same changes give the same bytes, and the
// lifecycle rules (failed closes, discarded changes, emptied archives) hold.
#include <cstdint>
#include <functional>
#include <string>

#include "TestSupport.h"

namespace {

using namespace testing_support;
using Zip::Archive;
using Zip::ArchiveIterator;
using Zip::Buffer;
using Zip::ErrorCode;

using ArchiveMemory = TempDirTest;

// A fixed time, so that entries added to two archives come out alike.
constexpr std::time_t someTime = 1700000000;

void addAt(Archive& archive, const std::string& name, const std::string& content) {
    ASSERT_EQ(archive.add(name, Buffer::createFromString(content)), ErrorCode::NoError);
    ASSERT_EQ(archive.setModified(archive.find(name), someTime), ErrorCode::NoError);
}

// Changes of every kind, made the same way on any archive holding "a", "b"
// and "c".
void change(Archive& archive) {
    addAt(archive, "new/entry.txt", patternBytes(30000, 4));
    ASSERT_EQ(archive.replace(archive.find("a"), Buffer::createFromString("replaced")), ErrorCode::NoError);
    ASSERT_EQ(archive.setModified(archive.find("a"), someTime), ErrorCode::NoError);
    ASSERT_EQ(archive.rename(archive.find("b"), "b-renamed"), ErrorCode::NoError);
    ASSERT_EQ(archive.setComment(archive.find("b-renamed"), "a comment"), ErrorCode::NoError);
    ASSERT_EQ(archive.remove(archive.find("c")), ErrorCode::NoError);
    ASSERT_EQ(archive.setArchiveComment("archive comment"), ErrorCode::NoError);
}

TEST_F(ArchiveMemory, ChangesGiveTheSameBytesAsOnAFile) {
    const std::string filePath = path("file.zip");
    {
        Archive archive;
        ASSERT_EQ(archive.open(filePath, true), ErrorCode::NoError);
        addAt(archive, "a", std::string(5000, 'a'));
        addAt(archive, "b", patternBytes(20000, 2));
        addAt(archive, "c", "cc");
        ASSERT_EQ(archive.close(), ErrorCode::NoError);
    }
    const std::string original = readFile(filePath);

    Archive memory;
    ASSERT_EQ(memory.openFromMemory(original), ErrorCode::NoError);
    EXPECT_EQ(memory.size(), 3u);
    EXPECT_EQ(memory.getArchiveFilePath(), "");
    Buffer read;
    ASSERT_EQ(memory.read(memory.find("b"), read), ErrorCode::NoError);
    EXPECT_TRUE(std::string(read.data(), read.size()) == patternBytes(20000, 2));
    change(memory);
    EXPECT_EQ(memory.getArchiveBytes(), "");
    ASSERT_EQ(memory.close(), ErrorCode::NoError);

    Archive file;
    ASSERT_EQ(file.open(filePath, false), ErrorCode::NoError);
    change(file);
    ASSERT_EQ(file.close(), ErrorCode::NoError);

    const std::string written = memory.getArchiveBytes();
    EXPECT_TRUE(written == readFile(filePath));
    std::string pieces;
    ASSERT_EQ(memory.writeArchiveBytes([&pieces](const char* bytes, std::size_t size) {
        pieces.append(bytes, size);
        return true;
    }),
              ErrorCode::NoError);
    EXPECT_TRUE(pieces == written);
    const std::string copyPath = path("copy.zip");
    writeFile(copyPath, written);
    if (ZIPKIT_HOST_TOOLS) {
        EXPECT_EQ(pythonTestZip(copyPath), "ok\n");
        int status = -1;
        run("unzip -tqq '" + copyPath + "'", &status);
        EXPECT_EQ(status, 0);
    }
    // The written bytes open again, with the changes in them.
    Archive again;
    ASSERT_EQ(again.openFromMemory(written.data(), written.size()), ErrorCode::NoError);
    EXPECT_EQ(again.size(), 3u);
    EXPECT_TRUE(again.exists("b-renamed"));
    EXPECT_EQ(again.getArchiveComment(), "archive comment");
    // Closing without changes leaves the bytes as they were.
    ASSERT_EQ(again.close(), ErrorCode::NoError);
    EXPECT_TRUE(again.getArchiveBytes() == written);
}

// Entries added in memory, where libzip keeps the unchanged bytes and writes
// the new entries after them, give the bytes an append in place to a file
// gives.
TEST_F(ArchiveMemory, AnAppendGivesTheBytesOfTheAppendToAFile) {
    const std::string filePath = copyOfFixture("five.zip");
    const std::string original = readFile(filePath);
    const auto append = [](Archive& archive) {
        addAt(archive, "new", patternBytes(3000, 4));
        ASSERT_EQ(archive.setArchiveComment("appended"), ErrorCode::NoError);
    };
    Archive memory;
    ASSERT_EQ(memory.openFromMemory(original), ErrorCode::NoError);
    append(memory);
    ASSERT_EQ(memory.close(), ErrorCode::NoError);
    EXPECT_FALSE(memory.appendedInPlace());
    EXPECT_EQ(memory.lastWriteDescription(), "wrote the archive in memory");

    Archive file;
    ASSERT_EQ(file.open(filePath, false), ErrorCode::NoError);
    append(file);
    ASSERT_EQ(file.close(), ErrorCode::NoError);
#if defined(_WIN32)
    EXPECT_FALSE(file.appendedInPlace());
    EXPECT_EQ(file.lastWriteDescription(), "rewrote the whole archive, as appends in place are not made on this system");
#else
    EXPECT_TRUE(file.appendedInPlace());
    EXPECT_EQ(file.lastWriteDescription(), "appended 1 entry in place");
#endif
    EXPECT_TRUE(memory.getArchiveBytes() == readFile(filePath));
    Archive checked;
    ASSERT_EQ(checked.open(filePath, false, Archive::OpenCheck::LocalHeaders), ErrorCode::NoError);
    EXPECT_EQ(checked.size(), 6u);
    if (ZIPKIT_HOST_TOOLS) {
        EXPECT_EQ(pythonTestZip(filePath), "ok\n");
    }
}

TEST_F(ArchiveMemory, Lifecycle) {
    // Empty bytes give an empty archive.
    Archive archive;
    ASSERT_EQ(archive.openFromMemory(std::string()), ErrorCode::NoError);
    EXPECT_EQ(archive.size(), 0u);
    EXPECT_EQ(archive.openFromMemory(std::string()), ErrorCode::ArchiveAlreadyOpened);
    EXPECT_EQ(archive.open(path("other.zip"), true), ErrorCode::ArchiveAlreadyOpened);
    EXPECT_EQ(archive.writeArchiveBytes([](const char*, std::size_t) { return true; }), ErrorCode::InvalidArgument);

    // A file buffer that cannot be read fails the close, which keeps every
    // change; discarding them goes back to the bytes as opened.
    const std::string source = path("source.txt");
    writeFile(source, "from a file");
    addAt(archive, "kept", "kept bytes");
    ASSERT_EQ(archive.add("from-file", Buffer::createFromFile(source)), ErrorCode::NoError);
    fs::remove(fs::u8path(source));
    EXPECT_NE(archive.close(), ErrorCode::NoError);
    EXPECT_TRUE(archive.isOpened());
    EXPECT_EQ(archive.size(), 2u);
    ASSERT_EQ(archive.unchangeAll(), ErrorCode::NoError);
    EXPECT_EQ(archive.size(), 0u);
    addAt(archive, "kept", "kept bytes");
    ASSERT_EQ(archive.close(), ErrorCode::NoError);
    const std::string oneEntry = archive.getArchiveBytes();
    writeFile(path("one.zip"), oneEntry);
    EXPECT_EQ(readStored(path("one.zip")).entries.size(), 1u);

    // An archive that lost every entry is gone: no bytes.
    ASSERT_EQ(archive.openFromMemory(oneEntry), ErrorCode::NoError);
    ASSERT_EQ(archive.remove(archive.find("kept")), ErrorCode::NoError);
    ASSERT_EQ(archive.close(), ErrorCode::NoError);
    EXPECT_EQ(archive.getArchiveBytes(), "");

    // An archive without entries whose comment changed keeps the comment.
    ASSERT_EQ(archive.openFromMemory(std::string()), ErrorCode::NoError);
    ASSERT_EQ(archive.setArchiveComment("only a comment"), ErrorCode::NoError);
    ASSERT_EQ(archive.close(), ErrorCode::NoError);
    const std::string commentOnly = archive.getArchiveBytes();
    EXPECT_EQ(commentOnly.size(), 22u + 14u);
    ASSERT_EQ(archive.openFromMemory(commentOnly), ErrorCode::NoError);
    EXPECT_EQ(archive.getArchiveComment(), "only a comment");
    ASSERT_EQ(archive.close(), ErrorCode::NoError);

    // A sink may stop; an archive from a file has no bytes to give.
    EXPECT_EQ(archive.writeArchiveBytes([](const char*, std::size_t) { return false; }), ErrorCode::WriteError);
    ASSERT_EQ(archive.open(path("file.zip"), true), ErrorCode::NoError);
    addAt(archive, "x", "x");
    ASSERT_EQ(archive.close(), ErrorCode::NoError);
    EXPECT_EQ(archive.getArchiveBytes(), "");
    EXPECT_EQ(archive.writeArchiveBytes([](const char*, std::size_t) { return true; }), ErrorCode::InvalidArgument);
}

TEST_F(ArchiveMemory, BytesThatAreNoArchiveLeaveItClosed) {
    struct Case {
        const char* what;
        std::string bytes;
        ErrorCode expected;
    };
    const std::vector<Case> cases = {
        {"text", "this is not a zip archive at all, only text", ErrorCode::NotZipArchive},
        {"end record cut short", std::string("PK\x05\x06\0\0\0\0", 8), ErrorCode::NotZipArchive},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Archive archive;
        EXPECT_EQ(archive.openFromMemory(c.bytes), c.expected);
        EXPECT_TRUE(archive.isClosed());
        EXPECT_EQ(archive.add("x", Buffer::createFromString("x")), ErrorCode::ArchiveClosed);
    }
}

} // namespace
