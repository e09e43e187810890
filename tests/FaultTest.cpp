// Faults and hostile inputs: full disks, truncated archives, lying headers and
// paths that are not archive files. Each checks that nothing already held is
// lost and that no call crashes or hangs.
#include "zip/Archive.h"

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <new>
#include <string>

#include <gtest/gtest.h>
#if !defined(_WIN32)
#include <sys/mount.h>
#include <sys/stat.h>
#endif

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

// The largest single allocation, so a test can see that a declared size was
// not trusted. The global operator new is replaced because the library's own
// buffers allocate through it: a program's definition stands for the whole
// process wherever the loader resolves the library's calls to it (ELF shared
// objects), so nothing in the library needs a hook for the test.
namespace {
std::atomic<std::size_t> largestAllocation{0};
} // namespace

void* operator new(std::size_t size) {
    std::size_t seen = largestAllocation.load();
    while (size > seen && !largestAllocation.compare_exchange_weak(seen, size)) {
    }
    if (void* memory = std::malloc(size == 0 ? 1 : size)) {
        return memory;
    }
    throw std::bad_alloc();
}

void operator delete(void* memory) noexcept {
    std::free(memory);
}

void operator delete(void* memory, std::size_t) noexcept {
    std::free(memory);
}

namespace {

using FaultTest = TempDirTest;

// Reads everything an opened archive shows; nothing may crash.
void walkEverything(Archive& archive) {
    unsigned live = 0;
    for (ArchiveIterator it = archive.begin(); it != archive.end(); ++it) {
        ++live;
        Buffer content;
        Zip::EntryInfo info;
        archive.read(it, content);
        archive.stat(it, info);
        archive.getComment(it);
        archive.getName(it);
    }
    EXPECT_EQ(live, archive.size());
    for (ArchiveIterator it = archive.rbegin(); it != archive.rend(); ++it) {
        archive.getName(it);
    }
    archive.getArchiveComment();
}

} // namespace

#if !defined(_WIN32)
TEST_F(FaultTest, FullDiskKeepsTheOldArchive) {
    const std::string mountPoint = path("small");
    fs::create_directory(mountPoint);
    if (mount("zipkit-test", mountPoint.c_str(), "tmpfs", 0, "size=256k") != 0) {
        GTEST_SKIP() << "cannot mount a small tmpfs here: " << std::strerror(errno);
    }
    struct Unmount {
        std::string at;
        ~Unmount() { umount2(at.c_str(), MNT_DETACH); }
    } unmount{mountPoint};

    const std::string zipPath = mountPoint + "/a.zip";
    {
        Archive archive;
        ASSERT_EQ(archive.open(zipPath, true), ErrorCode::NoError);
        ASSERT_EQ(archive.add("small.txt", Buffer::createFromString("fits")), ErrorCode::NoError);
        ASSERT_EQ(archive.close(), ErrorCode::NoError);
    }
    const std::string before = readFile(zipPath);

    Archive archive;
    ASSERT_EQ(archive.open(zipPath, false), ErrorCode::NoError);
    // Incompressible bytes, more than the file system holds.
    ASSERT_EQ(archive.add("big.bin", Buffer::createFromString(patternBytes(1 << 20))), ErrorCode::NoError);
    EXPECT_EQ(archive.close(), ErrorCode::WriteError);
    EXPECT_TRUE(archive.isOpened());
    EXPECT_EQ(readFile(zipPath), before);
    EXPECT_EQ(leftoverTemporaryFile(zipPath), "") << "no temporary file is left behind";

    ASSERT_EQ(archive.remove(archive.find("big.bin")), ErrorCode::NoError);
    ASSERT_EQ(archive.add("medium.txt", Buffer::createFromString("still fits")), ErrorCode::NoError);
    ASSERT_EQ(archive.close(), ErrorCode::NoError);
    EXPECT_EQ(readStored(zipPath).entries.size(), 2u);
}
#endif

TEST_F(FaultTest, FailedCloseLeavesNoTemporaryFile) {
    const std::string zipPath = copyOfFixture("sizes.zip");
    const std::string before = readFile(zipPath);
    writeFile(path("late.txt"), "gone before close");
    Archive archive;
    ASSERT_EQ(archive.open(zipPath, false), ErrorCode::NoError);
    // Big entries first, so the temporary file has been written to when the
    // missing file stops the write.
    ASSERT_EQ(archive.add("first.bin", Buffer::createFromString(patternBytes(300000))), ErrorCode::NoError);
    ASSERT_EQ(archive.add("late.txt", Buffer::createFromFile(path("late.txt"))), ErrorCode::NoError);
    fs::remove(path("late.txt"));
    EXPECT_NE(archive.close(), ErrorCode::NoError);
    EXPECT_EQ(readFile(zipPath), before);
    EXPECT_EQ(leftoverTemporaryFile(zipPath), "");
    EXPECT_TRUE(archive.isOpened());
    EXPECT_EQ(archive.size(), 12u);

    // The changes are all still there: the next close writes them.
    writeFile(path("late.txt"), "back again");
    ASSERT_EQ(archive.close(), ErrorCode::NoError);
    const auto stored = readStored(zipPath);
    ASSERT_EQ(stored.entries.size(), 12u);
    EXPECT_EQ(stored.entries[10].data, patternBytes(300000));
    EXPECT_EQ(stored.entries[11].data, "back again");
}

TEST_F(FaultTest, TruncatedArchivesNeverCrash) {
    const std::string whole = path("whole.zip");
    {
        Archive archive;
        ASSERT_EQ(archive.open(whole, true), ErrorCode::NoError);
        ASSERT_EQ(archive.add("text.txt", Buffer::createFromString(std::string(3000, 't'))), ErrorCode::NoError);
        ASSERT_EQ(archive.add("noise.bin", Buffer::createFromString(patternBytes(700))), ErrorCode::NoError);
        ASSERT_EQ(archive.add("folder/", Buffer()), ErrorCode::NoError);
        ASSERT_EQ(archive.setComment(archive.find("noise.bin"), "entry comment"), ErrorCode::NoError);
        ASSERT_EQ(archive.setArchiveComment("archive comment"), ErrorCode::NoError);
        ASSERT_EQ(archive.close(), ErrorCode::NoError);
    }
    const std::string bytes = readFile(whole);
    const std::string cut = path("cut.zip");
    int opened = 0;
    for (std::size_t length = 0; length <= bytes.size(); ++length) {
        writeFile(cut, bytes.substr(0, length));
        Archive archive;
        if (archive.open(cut, false) == ErrorCode::NoError) {
            ++opened;
            walkEverything(archive);
        }
        EXPECT_TRUE(fs::exists(cut)) << "reading never deletes: " << length;
    }
    EXPECT_GE(opened, 1) << "the whole archive opens";
}

// libzip 1.11 tells a file that starts like an archive but has lost its
// central directory apart from other files; both are no zip archive.
TEST_F(FaultTest, ArchiveCutBeforeItsDirectoryIsNotAZipArchive) {
    const std::string whole = path("whole.zip");
    {
        Archive archive;
        ASSERT_EQ(archive.open(whole, true), ErrorCode::NoError);
        ASSERT_EQ(archive.add("text.txt", Buffer::createFromString(std::string(3000, 't'))), ErrorCode::NoError);
        ASSERT_EQ(archive.close(), ErrorCode::NoError);
    }
    const std::string bytes = readFile(whole);
    // The end-of-directory record is 22 bytes without a comment.
    for (const std::size_t length : {std::size_t{4}, bytes.size() / 2, bytes.size() - 22}) {
        SCOPED_TRACE(length);
        const std::string cut = path("cut.zip");
        writeFile(cut, bytes.substr(0, length));
        Archive archive;
        ErrorCode opened = archive.open(cut, false);
        EXPECT_EQ(opened, ErrorCode::NotZipArchive);
        EXPECT_EQ(opened.toString(), "Not a zip archive");
        EXPECT_FALSE(archive.isOpened());
    }
}

TEST_F(FaultTest, DeclaredSizesAreNotTrusted) {
    // A stored entry of five real bytes whose records claim far more.
    const std::string original = path("honest.zip");
    {
        Archive archive;
        ASSERT_EQ(archive.open(original, true), ErrorCode::NoError);
        ASSERT_EQ(archive.add("liar", Buffer::createFromString("hello")), ErrorCode::NoError);
        ASSERT_EQ(archive.close(), ErrorCode::NoError);
    }
    const std::string bytes = readFile(original);
    for (const std::uint32_t declared : {0xFFFFFFF0u, 0x7FFFFFF0u, 2000000000u, 100000u}) {
        SCOPED_TRACE(declared);
        std::string patched = bytes;
        auto patch = [&](const char* signature, std::size_t offset) {
            const std::size_t at = patched.find(signature);
            ASSERT_NE(at, std::string::npos);
            for (int i = 0; i < 4; ++i) {
                patched[at + offset + static_cast<std::size_t>(i)] = static_cast<char>((declared >> (8 * i)) & 0xFF);
            }
        };
        patch("PK\x03\x04", 22);
        patch("PK\x01\x02", 24);
        const std::string liar = path("liar.zip");
        writeFile(liar, patched);

        Archive archive;
        ASSERT_EQ(archive.open(liar, false), ErrorCode::NoError);
        largestAllocation = 0;
        Buffer content = Buffer::createFromString("previous");
        const ErrorCode error = archive.read(archive.find("liar"), content);
        EXPECT_NE(error, ErrorCode::NoError);
        EXPECT_TRUE(content.isEmpty());
        EXPECT_LT(largestAllocation.load(), std::size_t{1} << 20) << "the declared size was allocated up front";
    }
}

#if !defined(_WIN32)
TEST_F(FaultTest, PathsThatAreNotArchivesAnswerAtOnce) {
    const std::string fifo = path("fifo");
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    for (const std::string& special : {dir, dir + "/", fifo, std::string("/dev/zero"), std::string(""),
                                       path("missing/"), path("missing.zip/")}) {
        for (const bool create : {false, true}) {
            SCOPED_TRACE(special + (create ? " create" : ""));
            Archive archive;
            EXPECT_NE(archive.open(special, create), ErrorCode::NoError);
            EXPECT_TRUE(archive.isClosed());
        }
        ErrorCode error;
        if (!special.empty()) {
            EXPECT_EQ(Buffer::createFromFile(special).data(error), nullptr);
        }
    }
    // A FIFO never blocks an add or a close either.
    Archive archive;
    ASSERT_EQ(archive.open(path("a.zip"), true), ErrorCode::NoError);
    EXPECT_EQ(archive.add("fifo", Buffer::createFromFile(fifo)), ErrorCode::InvalidArgument);
    EXPECT_EQ(archive.add("zero", Buffer::createFromFile("/dev/zero")), ErrorCode::InvalidArgument);
}
#endif
