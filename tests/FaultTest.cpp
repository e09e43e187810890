// Faults and hostile inputs: full disks, truncated archives, lying headers and
// paths that are not archive files. Each checks that nothing already held is
// lost and that no call crashes or hangs.
#include "zip/Archive.h"

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <new>
#include <sstream>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>
#if !defined(_WIN32)
#include <fcntl.h>
#include <sys/file.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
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
// Allocations above this fail, so a test can see what a memory limit does.
std::atomic<std::size_t> failAbove{SIZE_MAX};
} // namespace

void* operator new(std::size_t size) {
    std::size_t seen = largestAllocation.load();
    while (size > seen && !largestAllocation.compare_exchange_weak(seen, size)) {
    }
    if (size > failAbove.load()) {
        throw std::bad_alloc();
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

// Entries whose records declare 1000 bytes while the data goes on: deflated
// to 256 MiB, or stored with 64 KiB. No read path hands on a byte beyond the
// declared size, and the first byte beyond it is the error.
TEST_F(FaultTest, TheDeclaredSizeLimitsEveryReadPath) {
    using Read = ErrorCode (*)(const Archive&, const ArchiveIterator&, std::size_t&);
    const std::pair<const char*, Read> paths[] = {
        {"read", [](const Archive& archive, const ArchiveIterator& it, std::size_t& received) {
             Buffer content = Buffer::createFromString("previous");
             const ErrorCode error = archive.read(it, content);
             received = content.isEmpty() ? 0 : static_cast<std::size_t>(content.size());
             return error;
         }},
        {"createFromLibZipFile", [](const Archive& archive, const ArchiveIterator& it, std::size_t& received) {
             ErrorCode error;
             const Buffer content = Buffer::createFromLibZipFile(archive, it, error);
             received = content.isEmpty() ? 0 : static_cast<std::size_t>(content.size());
             return error;
         }},
        {"readChunks", [](const Archive& archive, const ArchiveIterator& it, std::size_t& received) {
             return archive.readChunks(it, [&received](const char*, std::size_t size) {
                 received += size;
                 return true;
             });
         }},
        {"readChunks with a password", [](const Archive& archive, const ArchiveIterator& it, std::size_t& received) {
             return archive.readChunks(
                 it,
                 [&received](const char*, std::size_t size) {
                     received += size;
                     return true;
                 },
                 "unused");
         }},
    };
    for (const char* name : {"overlong-deflated.zip", "overlong-stored.zip"}) {
        Archive archive;
        ASSERT_EQ(archive.open(testing_support::fixture(name), false), ErrorCode::NoError);
        for (const auto& [how, read] : paths) {
            SCOPED_TRACE(std::string(name) + ", " + how);
            std::size_t received = 0;
            EXPECT_EQ(read(archive, archive.find("bomb.txt"), received), ErrorCode::Inconsistent);
            EXPECT_LE(received, 1000u);
            EXPECT_EQ(archive.getErrorReason(), "the content is longer than the 1000 bytes its entry declares");
            EXPECT_EQ(archive.getLibzipError(), ZIP_ER_INCONS);
        }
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

namespace {

// The gigabyte tests take turns across test processes: CTest runs them side
// by side, and two at once can exhaust the machine's memory, where the kernel
// kills a process instead of failing its allocation.
class GigabyteTurn {
public:
    GigabyteTurn() {
#if !defined(_WIN32)
        const std::filesystem::path lock =
            std::filesystem::temp_directory_path() / "zipkit-tests-gigabytes.lock";
        descriptor = ::open(lock.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
        if (descriptor >= 0) {
            ::flock(descriptor, LOCK_EX);
        }
#endif
    }
    ~GigabyteTurn() {
#if !defined(_WIN32)
        if (descriptor >= 0) {
            ::close(descriptor);
        }
#endif
    }
    GigabyteTurn(const GigabyteTurn&) = delete;
    GigabyteTurn& operator=(const GigabyteTurn&) = delete;

private:
    int descriptor = -1;
};

// Whether a test may hold bytes of its own in memory here: a machine with
// less free memory would kill the process instead of failing the allocation,
// and ThreadSanitizer's shadow memory would multiply it.
bool mayHold(std::size_t bytes, std::string& reason) {
#if defined(__SANITIZE_THREAD__)
    reason = "ThreadSanitizer's shadow memory for so many bytes";
    return false;
#elif defined(_WIN32)
    reason = "the Windows build runs under wine, where gigabytes take minutes";
    return false;
#elif defined(_SC_AVPHYS_PAGES)
    const long pages = sysconf(_SC_AVPHYS_PAGES);
    const long pageSize = sysconf(_SC_PAGESIZE);
    const double available = static_cast<double>(pages) * static_cast<double>(pageSize);
    if (pages > 0 && pageSize > 0 && available < static_cast<double>(bytes) * 1.5) {
        reason = "less than 1.5 times " + std::to_string(bytes) + " bytes of memory free";
        return false;
    }
    return true;
#else
    (void)bytes;
    return true;
#endif
}

} // namespace

TEST_F(FaultTest, MemoryBuffersOfTwoGibibytesOrMoreAreAddedWhole) {
    // What libzip is told about pending content: stat reports the source's
    // size, so nothing needs to be written to see a cut length.
    const GigabyteTurn turn;
    for (const std::size_t length : {(std::size_t{1} << 31) + 5, (std::size_t{1} << 32) + 3}) {
        SCOPED_TRACE(length);
        std::string reason;
        if (!mayHold(length, reason)) {
            GTEST_SKIP() << reason;
        }
        Buffer big;
        try {
            big = Buffer::createFromString(std::string(length, 'z'));
        } catch (const std::bad_alloc&) {
            GTEST_SKIP() << "cannot hold " << length << " bytes here";
        }
        EXPECT_EQ(big.length(), length);
        EXPECT_EQ(big.size(), -1) << "size() cannot count it";
        EXPECT_FALSE(big.isEmpty());
        Archive archive;
        ASSERT_EQ(archive.open(path("big.zip"), true), ErrorCode::NoError);
        ASSERT_EQ(archive.add("big", big), ErrorCode::NoError);
        Zip::EntryInfo info;
        ASSERT_EQ(archive.stat(archive.find("big"), info), ErrorCode::NoError);
        EXPECT_EQ(info.size, length);
        ASSERT_EQ(archive.unchangeAll(), ErrorCode::NoError);
    }
}

TEST_F(FaultTest, AMemoryBufferOverTwoGibibytesIsWrittenWhole) {
    const GigabyteTurn turn;
    const std::size_t length = (std::size_t{1} << 31) + 5;
    std::string reason;
    if (!mayHold(length, reason)) {
        GTEST_SKIP() << reason;
    }
    Buffer big;
    try {
        big = Buffer::createFromString(std::string(length, '\0'));
    } catch (const std::bad_alloc&) {
        GTEST_SKIP() << "cannot hold " << length << " bytes here";
    }
    const std::string zipPath = path("big.zip");
    Archive archive;
    ASSERT_EQ(archive.open(zipPath, true), ErrorCode::NoError);
    ASSERT_EQ(archive.add("big", big), ErrorCode::NoError);
    ASSERT_EQ(archive.close(), ErrorCode::NoError);
    big = Buffer();

    ASSERT_EQ(archive.open(zipPath, false), ErrorCode::NoError);
    std::size_t delivered = 0;
    bool allZero = true;
    ASSERT_EQ(archive.readChunks(archive.find("big"),
                                 [&](const char* bytes, std::size_t size) {
                                     delivered += size;
                                     allZero = allZero && std::all_of(bytes, bytes + size, [](char c) { return c == 0; });
                                     return true;
                                 }),
              ErrorCode::NoError);
    EXPECT_EQ(delivered, length);
    EXPECT_TRUE(allZero);
}

TEST_F(FaultTest, NamesLibzipCannotHoldAreRefused) {
    const std::string zipPath = copyOfFixture("five.zip");
    Archive archive;
    ASSERT_EQ(archive.open(zipPath, false), ErrorCode::NoError);
    const std::string longest(65535, 'n');
    ASSERT_EQ(archive.add(longest, Buffer::createFromString("longest")), ErrorCode::NoError);
    EXPECT_TRUE(archive.exists(longest));

    for (const std::string& name : {std::string(65536, 'n'), std::string(65536 + 3, 'x'), std::string(1 << 17, 'e'),
                                    std::string("e1.txt\0zzz", 10), std::string("\0", 1)}) {
        SCOPED_TRACE(name.size());
        EXPECT_EQ(archive.add(name, Buffer::createFromString("cut")), ErrorCode::InvalidArgument);
        EXPECT_EQ(archive.rename(archive.find("e0.txt"), name), ErrorCode::InvalidArgument);
        EXPECT_FALSE(archive.exists(name));
        EXPECT_EQ(static_cast<int>(archive.find(name)), -1);
    }
    EXPECT_EQ(archive.size(), 6u);
    EXPECT_TRUE(archive.exists("e0.txt"));
    // A name cut at its zero byte used to find this entry.
    EXPECT_TRUE(archive.exists("e1.txt"));

    // Comments: the stored form is limited to 65535 bytes, and a zero byte
    // would cut the text when it is read back.
    const ArchiveIterator e2 = archive.find("e2.txt");
    ASSERT_EQ(archive.setComment(e2, "kept"), ErrorCode::NoError);
    ASSERT_EQ(archive.setArchiveComment("kept too"), ErrorCode::NoError);
    for (const std::string& text : {std::string(65535, 'c'), std::string(1 << 17, 'c'), std::string("ab\0cd", 5)}) {
        SCOPED_TRACE(text.size());
        EXPECT_EQ(archive.setComment(e2, text), ErrorCode::InvalidArgument);
        EXPECT_EQ(archive.setArchiveComment(text), ErrorCode::InvalidArgument);
    }
    EXPECT_EQ(archive.getComment(e2), "kept");
    EXPECT_EQ(archive.getArchiveComment(), "kept too");
    ASSERT_EQ(archive.close(), ErrorCode::NoError);

    const auto stored = readStored(zipPath);
    ASSERT_EQ(stored.entries.size(), 6u);
    EXPECT_EQ(stored.entries[5].name, longest);
    EXPECT_EQ(stored.entries[5].data, "longest");
}

TEST_F(FaultTest, UnchangeAllAfterTheFileChangedOrVanished) {
#if defined(_WIN32)
    GTEST_SKIP() << "Windows lets nobody replace or remove a file libzip holds open";
#endif
    // Another program rewrites the file, or removes it, while the archive is
    // open with added entries; unchangeAll must not take up the other
    // program's archive, and the archive stays writable.
    enum class Meanwhile { Rewritten, Removed };
    for (const Meanwhile meanwhile : {Meanwhile::Rewritten, Meanwhile::Removed}) {
        SCOPED_TRACE(meanwhile == Meanwhile::Rewritten ? "rewritten" : "removed");
        const std::string zipPath = copyOfFixture("five.zip");
        Archive archive;
        ASSERT_EQ(archive.open(zipPath, false), ErrorCode::NoError);
        ASSERT_EQ(archive.add("added.txt", Buffer::createFromString("added")), ErrorCode::NoError);
        ASSERT_EQ(archive.remove(archive.find("e0.txt")), ErrorCode::NoError);
        ASSERT_EQ(archive.rename(archive.find("e1.txt"), "e2.txt.old"), ErrorCode::NoError);
        ASSERT_EQ(archive.rename(archive.find("e2.txt"), "e1.txt"), ErrorCode::NoError);
        ASSERT_EQ(archive.rename(archive.find("e2.txt.old"), "e2.txt"), ErrorCode::NoError);
        ASSERT_EQ(archive.setComment(archive.find("e3.txt"), "changed"), ErrorCode::NoError);
        ASSERT_EQ(archive.replace(archive.find("e4.txt"), Buffer::createFromString("new e4")), ErrorCode::NoError);
        ASSERT_EQ(archive.setArchiveComment("changed"), ErrorCode::NoError);

        if (meanwhile == Meanwhile::Rewritten) {
            Archive other;
            ASSERT_EQ(other.open(zipPath, false), ErrorCode::NoError);
            ASSERT_EQ(other.add("other.txt", Buffer::createFromString("the other writer's")), ErrorCode::NoError);
            ASSERT_EQ(other.close(), ErrorCode::NoError);
        } else {
            fs::remove(zipPath);
        }

        ASSERT_EQ(archive.unchangeAll(), ErrorCode::NoError);
        EXPECT_EQ(archive.size(), 5u);
        EXPECT_FALSE(archive.exists("added.txt"));
        EXPECT_FALSE(archive.exists("other.txt")) << "the other writer's archive was taken up";
        for (int i = 0; i < 5; ++i) {
            const std::string name = "e" + std::to_string(i) + ".txt";
            ArchiveIterator it = archive.find(name);
            ASSERT_TRUE(it.isValid()) << name;
            EXPECT_EQ(static_cast<int>(it), i);
            Buffer content;
            EXPECT_EQ(archive.read(it, content), ErrorCode::NoError) << name;
            EXPECT_EQ(std::string(content.data(), content.length()), name);
            EXPECT_EQ(archive.getComment(it), "");
        }
        EXPECT_EQ(archive.getArchiveComment(), "");

        // Closes answer for what happened on disk, not InternalError: a new
        // change is refused, since the file is not the one opened, and with
        // the changes dropped the close writes nothing.
        ASSERT_EQ(archive.add("later.txt", Buffer::createFromString("later")), ErrorCode::NoError);
        EXPECT_EQ(archive.close(), ErrorCode::Inconsistent);
        ASSERT_EQ(archive.unchangeAll(), ErrorCode::NoError);
        EXPECT_EQ(archive.close(), ErrorCode::NoError);
        if (meanwhile == Meanwhile::Rewritten) {
            EXPECT_EQ(readStored(zipPath).entries.size(), 6u) << "the other writer's archive stays";
        } else {
            EXPECT_FALSE(fs::exists(zipPath));
        }
    }
}

TEST_F(FaultTest, ASinkThatThrowsLeaksNothing) {
    Archive archive;
    ASSERT_EQ(archive.open(copyOfFixture("sizes.zip"), false), ErrorCode::NoError);
    for (int i = 0; i < 3; ++i) {
        EXPECT_THROW(archive.readChunks(archive.find("deflated-32768.bin"),
                                        [](const char*, std::size_t) -> bool { throw std::runtime_error("sink"); }),
                     std::runtime_error);
    }
    // The entry is closed again: reading it once more works.
    Buffer content;
    EXPECT_EQ(archive.read(archive.find("deflated-32768.bin"), content), ErrorCode::NoError);
    EXPECT_EQ(content.size(), 32768);
}

TEST_F(FaultTest, TwoWritersOfOneFile) {
#if defined(_WIN32)
    GTEST_SKIP() << "Windows lets nobody replace or remove a file libzip holds open";
#endif
    const std::string zipPath = copyOfFixture("five.zip");
    Archive first;
    Archive second;
    ASSERT_EQ(first.open(zipPath, false), ErrorCode::NoError);
    ASSERT_EQ(second.open(zipPath, false), ErrorCode::NoError);
    ASSERT_EQ(first.add("first.txt", Buffer::createFromString("first")), ErrorCode::NoError);
    ASSERT_EQ(second.add("second.txt", Buffer::createFromString("second")), ErrorCode::NoError);
    ASSERT_EQ(first.close(), ErrorCode::NoError);
    const std::string written = readFile(zipPath);

    // The second writer would drop the first one's entry: refused, with its
    // changes kept.
    EXPECT_EQ(second.close(), ErrorCode::Inconsistent);
    EXPECT_EQ(second.getErrorReason(), "the file changed on disk since it was opened");
    EXPECT_TRUE(second.isOpened());
    EXPECT_TRUE(second.exists("second.txt"));
    EXPECT_EQ(readFile(zipPath), written);
    EXPECT_EQ(second.close(), ErrorCode::Inconsistent) << "and again";

    // Nothing to write: a reader's close is not refused.
    Archive reader;
    ASSERT_EQ(reader.open(zipPath, false), ErrorCode::NoError);
    writeFile(zipPath + ".copy", written);
    fs::rename(zipPath + ".copy", zipPath);
    EXPECT_EQ(reader.close(), ErrorCode::NoError);

    // A file created by someone else after an archive was created for it, and
    // a file removed since it was opened, count as changed too.
    const std::string fresh = path("fresh.zip");
    Archive creator;
    ASSERT_EQ(creator.open(fresh, true), ErrorCode::NoError);
    ASSERT_EQ(creator.add("mine.txt", Buffer::createFromString("mine")), ErrorCode::NoError);
    writeFile(fresh, written);
    EXPECT_EQ(creator.close(), ErrorCode::Inconsistent);
    EXPECT_EQ(readFile(fresh), written);
    ASSERT_EQ(creator.unchangeAll(), ErrorCode::NoError);
    ASSERT_EQ(creator.close(), ErrorCode::NoError);

    Archive vanished;
    ASSERT_EQ(vanished.open(fresh, false), ErrorCode::NoError);
    ASSERT_EQ(vanished.remove(vanished.begin()), ErrorCode::NoError);
    fs::remove(fresh);
    EXPECT_EQ(vanished.close(), ErrorCode::Inconsistent);
    EXPECT_FALSE(fs::exists(fresh));
    ASSERT_EQ(vanished.unchangeAll(), ErrorCode::NoError);
}

#if !defined(_WIN32)
TEST_F(FaultTest, ASymbolicLinkIsWrittenThroughToItsTarget) {
    const std::string target = copyOfFixture("five.zip");
    fs::create_directory(path("links"));
    const std::string relative = path("links/relative.zip");
    const std::string chained = path("chained.zip");
    fs::create_symlink("../five.zip", relative);
    fs::create_symlink("links/relative.zip", chained);
    for (const std::string& link : {relative, chained}) {
        SCOPED_TRACE(link);
        Archive archive;
        ASSERT_EQ(archive.open(link, false), ErrorCode::NoError);
        EXPECT_EQ(archive.getArchiveFilePath(), link);
        ASSERT_EQ(archive.add(fs::path(link).filename().string(), Buffer::createFromString("through")),
                  ErrorCode::NoError);
        ASSERT_EQ(archive.close(), ErrorCode::NoError);
        EXPECT_TRUE(fs::is_symlink(link)) << "the link stays a link";
    }
    EXPECT_EQ(readStored(target).entries.size(), 7u);
    EXPECT_EQ(fs::read_symlink(relative), "../five.zip");

    // A dangling link: a new archive is created where it points.
    const std::string dangling = path("dangling.zip");
    fs::create_symlink("made-through-a-link.zip", dangling);
    Archive archive;
    ASSERT_EQ(archive.open(dangling, true), ErrorCode::NoError);
    ASSERT_EQ(archive.add("new.txt", Buffer::createFromString("new")), ErrorCode::NoError);
    ASSERT_EQ(archive.close(), ErrorCode::NoError);
    EXPECT_TRUE(fs::is_symlink(dangling));
    EXPECT_EQ(readStored(path("made-through-a-link.zip")).entries.size(), 1u);

    // A loop of links is no archive.
    fs::create_symlink("loop-b", path("loop-a"));
    fs::create_symlink("loop-a", path("loop-b"));
    EXPECT_NE(archive.open(path("loop-a"), true), ErrorCode::NoError);
    EXPECT_TRUE(archive.isClosed());
}
#endif

namespace {

// Fails every allocation above the limit, as a process under a memory limit
// would.
struct AllocationLimit {
    explicit AllocationLimit(std::size_t bytes) { failAbove = bytes; }
    ~AllocationLimit() { failAbove = SIZE_MAX; }
};

// An entry of size bytes from a deflated, incompressible content, whose
// headers then claim declared bytes.
std::string lyingDeflatedEntry(const std::string& folder, std::size_t size, std::uint32_t declared) {
    const std::string honest = folder + "/honest.zip";
    {
        Archive archive;
        archive.open(honest, true);
        archive.add("liar", Buffer::createFromString(patternBytes(size)));
        EXPECT_EQ(archive.close(), ErrorCode::NoError);
    }
    std::string bytes = readFile(honest);
    auto patch = [&](const char* signature, std::size_t offset) {
        const std::size_t at = bytes.find(signature);
        for (int i = 0; i < 4; ++i) {
            bytes[at + offset + static_cast<std::size_t>(i)] = static_cast<char>((declared >> (8 * i)) & 0xFF);
        }
    };
    patch("PK\x03\x04", 22);
    patch("PK\x01\x02", 24);
    const std::string liar = folder + "/liar.zip";
    writeFile(liar, bytes);
    return liar;
}

} // namespace

TEST_F(FaultTest, ALyingHeaderReservesLittleAndRunningOutOfMemoryIsAnError) {
#if defined(_WIN32)
    GTEST_SKIP() << "the test's operator new does not reach a DLL's allocations";
#endif
    const std::string liar = lyingDeflatedEntry(dir, 2 << 20, 0x7FFFFFFFu);
    Archive archive;
    ASSERT_EQ(archive.open(liar, false), ErrorCode::NoError);
    {
        largestAllocation = 0;
        AllocationLimit limit(std::size_t{1} << 30);
        Buffer content;
        ErrorCode error;
        EXPECT_NO_THROW(error = archive.read(archive.find("liar"), content));
        EXPECT_LT(largestAllocation.load(), std::size_t{64} << 20) << "reserved from the declared size";
        EXPECT_NE(error, ErrorCode::OutOfMemory);
    }
    {
        // Too little memory for the real content.
        AllocationLimit limit(std::size_t{1} << 20);
        Buffer content = Buffer::createFromString("previous");
        ErrorCode error;
        EXPECT_NO_THROW(error = archive.read(archive.find("liar"), content));
        EXPECT_EQ(error, ErrorCode::OutOfMemory);
        EXPECT_TRUE(content.isEmpty());
        ErrorCode direct;
        EXPECT_NO_THROW(Buffer::createFromLibZipFile(archive, archive.find("liar"), direct));
        EXPECT_EQ(direct, ErrorCode::OutOfMemory);
    }
}

// Memory that runs out while close deflates content never throws through
// libzip: an entry deflated whole (the window reads it whole, then deflates
// it) is left to libzip's own deflate, which needs little; where that or
// the chunks of a larger entry run out, close answers OutOfMemory with every
// change kept.
TEST_F(FaultTest, RunningOutOfMemoryWhileDeflatingKeepsEveryChange) {
#if defined(_WIN32)
    GTEST_SKIP() << "the test's operator new does not reach a DLL's allocations";
#endif
    const struct {
        const char* what;
        unsigned threads;
        std::size_t limit;
        // Content from streams, deflated in chunks as it is read.
        bool streamed;
    } cases[] = {
        {"entries larger than the limit, one thread", 1, std::size_t{512} << 10, false},
        {"entries larger than the limit, four threads", 4, std::size_t{512} << 10, false},
        {"next to no memory, four threads", 4, 64, false},
        {"streamed, next to no memory", 4, 64, true},
    };
    // Two deflated whole, one in chunks.
    const std::size_t sizes[] = {std::size_t{900} << 10, std::size_t{1000} << 10, std::size_t{6} << 20};
    std::vector<std::string> contents;
    for (unsigned i = 0; i < 3; ++i) {
        std::string text;
        while (text.size() < sizes[i]) {
            text += "row " + std::to_string(text.size() * (i + 1)) + " of a large text\n";
        }
        contents.push_back(text);
    }
    int round = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string zipPath = path("oom" + std::to_string(round++) + ".zip");
        Archive archive;
        ASSERT_EQ(archive.open(zipPath, true), ErrorCode::NoError);
        archive.setCompressionThreads(c.threads);
        for (std::size_t i = 0; i < contents.size(); ++i) {
            const std::string name = "text" + std::to_string(i);
            ASSERT_EQ(c.streamed ? archive.add(name, std::make_unique<std::istringstream>(contents[i]))
                                 : archive.add(name, Buffer::createFromString(contents[i])),
                      ErrorCode::NoError);
        }
        ErrorCode closed = ErrorCode::InternalError;
        {
            AllocationLimit limit(c.limit);
            EXPECT_NO_THROW(closed = archive.close());
        }
        if (closed != ErrorCode::NoError) {
            EXPECT_EQ(closed, ErrorCode::OutOfMemory) << archive.getErrorReason();
            ASSERT_TRUE(archive.isOpened());
            EXPECT_EQ(archive.size(), 3u);
            ASSERT_EQ(archive.close(), ErrorCode::NoError);
        }
        Archive reopened;
        ASSERT_EQ(reopened.open(zipPath, false), ErrorCode::NoError);
        for (std::size_t i = 0; i < contents.size(); ++i) {
            Buffer content;
            ASSERT_EQ(reopened.read(reopened.find("text" + std::to_string(i)), content), ErrorCode::NoError);
            EXPECT_TRUE(std::string(content.data(), content.length()) == contents[i]) << i;
            Zip::EntryInfo info;
            ASSERT_EQ(reopened.stat(reopened.find("text" + std::to_string(i)), info), ErrorCode::NoError);
            EXPECT_EQ(info.compressionMethod, 8);
        }
    }
}

#if !defined(_WIN32)
TEST_F(FaultTest, RunningOutOfMemoryWhileAJournalWaitsThrowsNothingAndTheNextCloseAppends) {
    // A directory of over a megabyte, which the journal of an append saves.
    const std::string archivePath = path("many.zip");
    {
        Archive archive;
        ASSERT_EQ(archive.open(archivePath, true), ErrorCode::NoError);
        for (int i = 0; i < 20000; ++i) {
            ASSERT_EQ(archive.add("entry number " + std::to_string(i), Buffer::createFromString("x")),
                      ErrorCode::NoError);
        }
        ASSERT_EQ(archive.close(), ErrorCode::NoError);
    }
    // An append dies half written.
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        Archive archive;
        int asked = 0;
        archive.setCancelCallback([&asked] {
            if (++asked == 100) {
                _exit(0);
            }
            return false;
        });
        archive.setDefaultCompression(Zip::CompressionMethod::Store);
        if (archive.open(archivePath, false) == ErrorCode::NoError) {
            (void)archive.add("large.bin", Buffer::createFromString(patternBytes(4 << 20)));
            (void)archive.close();
        }
        _exit(3);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    const std::string killed = readFile(archivePath);
    const std::string journal = readFile(archivePath + "-journal");
    ASSERT_GT(journal.size(), std::size_t{1} << 20);
    {
        AllocationLimit limit(std::size_t{512} << 10);
        Archive archive;
        ErrorCode opened = ErrorCode::NoError;
        EXPECT_NO_THROW(opened = archive.open(archivePath, false));
        if (opened == ErrorCode::NoError) {
            EXPECT_NO_THROW((void)archive.close());
        }
    }
    EXPECT_EQ(readFile(archivePath), killed);
    Archive archive;
    ASSERT_EQ(archive.open(archivePath, false), ErrorCode::NoError);
    EXPECT_NE(archive.openNote(), "");
    ASSERT_EQ(archive.add("added.txt", Buffer::createFromString("added")), ErrorCode::NoError);
    {
        AllocationLimit limit(std::size_t{512} << 10);
        ErrorCode closed = ErrorCode::NoError;
        EXPECT_NO_THROW(closed = archive.close());
        EXPECT_EQ(closed, ErrorCode::OutOfMemory);
    }
    EXPECT_EQ(readFile(archivePath), killed);
    EXPECT_EQ(readFile(archivePath + "-journal"), journal);
    ASSERT_EQ(archive.close(), ErrorCode::NoError) << archive.getErrorMessage();
    EXPECT_EQ(archive.lastWriteDescription(),
              "put back the archive an interrupted append had left; appended 1 entry in place");
    Archive reopened;
    ASSERT_EQ(reopened.open(archivePath, false), ErrorCode::NoError);
    EXPECT_EQ(reopened.size(), 20001u);
    EXPECT_TRUE(reopened.exists("added.txt"));
}
#endif
