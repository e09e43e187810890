#include "zip/Buffer.h"

#include <cstdlib>
#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "TestSupport.h"
#include "zip/Archive.h"

using testing_support::patternBytes;
using testing_support::readFile;
using testing_support::TempDirTest;
using testing_support::writeFile;
using Zip::Buffer;
using Zip::ErrorCode;

using BufferTest = TempDirTest;

TEST(Buffer, DefaultIsEmptyAndZeroTerminated) {
    Buffer buffer;
    // Starting from an unrelated code shows the difference between an error left alone and one
    // reset to NoError.
    ErrorCode error(ErrorCode::CrcError);
    EXPECT_EQ(buffer.size(), 0);
    EXPECT_TRUE(buffer.isEmpty());
    EXPECT_EQ(buffer.filename(), "");
    // Even an empty buffer gives an address with a terminator, which keeps null free to mean that
    // loading failed.
    ASSERT_NE(buffer.data(), nullptr);
    EXPECT_EQ(*buffer.data(), '\0');
    EXPECT_EQ(buffer.data(error), buffer.data());
    EXPECT_EQ(error, ErrorCode::CrcError);
}

TEST(Buffer, FromStringKeepsEveryByte) {
    // The explicit length is needed because the literal has a zero byte at index 1, where a plain
    // C string would end.
    const std::string bytes("a\0b\0\xff", 5);
    for (const Buffer& buffer : {Buffer::createFromString(bytes), Buffer::createFromString(bytes.data(), 5)}) {
        EXPECT_EQ(buffer.size(), 5);
        EXPECT_EQ(std::string(buffer.data(), 5), bytes);
        // The terminator lies just past the content and is not counted in size().
        EXPECT_EQ(buffer.data()[5], '\0');
    }
    EXPECT_TRUE(Buffer::createFromString(nullptr, 0).isEmpty());
    // Null is accepted with length 0, but a negative length must throw and not turn into a huge
    // unsigned size.
    EXPECT_THROW(Buffer::createFromString("x", -1), std::length_error);
}

TEST(Buffer, CopiesShareBytes) {
    Buffer original = Buffer::createFromString("shared");
    Buffer copy(original);
    Buffer assigned;
    assigned = original;
    // Equal addresses prove shared storage; equal text alone would also fit a deep copy.
    EXPECT_EQ(copy.data(), original.data());
    EXPECT_EQ(assigned.data(), original.data());
    // Assigning a buffer to itself, and then to another handle on the same bytes, must not free
    // what both still use.
    assigned = assigned;
    assigned = copy;
    EXPECT_EQ(std::string(assigned.data()), "shared");
}

TEST(Buffer, EmptyPathIsAnInMemoryBuffer) {
    // An empty path does not name a missing file: it gives an ordinary empty buffer, whose data()
    // is not null.
    Buffer buffer = Buffer::createFromFile("");
    EXPECT_EQ(buffer.filename(), "");
    ASSERT_NE(buffer.data(), nullptr);
    EXPECT_TRUE(buffer.isEmpty());
}

TEST_F(BufferTest, MissingFileGivesNullAndNoSuchFile) {
    Buffer buffer = Buffer::createFromFile(path("missing.txt"));
    EXPECT_TRUE(buffer.isEmpty());
    EXPECT_EQ(buffer.filename(), path("missing.txt"));
    ErrorCode error;
    EXPECT_EQ(buffer.data(error), nullptr);
    EXPECT_EQ(error, ErrorCode::NoSuchFile);
    EXPECT_EQ(buffer.data(), nullptr);
}

TEST_F(BufferTest, DirectoryIsNotAFile) {
    ErrorCode error;
    // A folder is reported with the same code as a missing file.
    EXPECT_EQ(Buffer::createFromFile(dir).data(error), nullptr);
    EXPECT_EQ(error, ErrorCode::NoSuchFile);
}

TEST_F(BufferTest, FileIsReadByteExactOnEveryCall) {
    // Line ends, the DOS end-of-file byte and zero bytes, which a text-mode
    // read would change or stop at.
    const std::string first("line\r\nnext\x1a\0tail", 16);
    writeFile(path("f.bin"), first);
    Buffer buffer = Buffer::createFromFile(path("f.bin"));
    Buffer copy = buffer;
    EXPECT_EQ(buffer.size(), 0) << "nothing is read before data()";

    ErrorCode error(ErrorCode::CrcError);
    const char* bytes = buffer.data(error);
    ASSERT_NE(bytes, nullptr);
    EXPECT_EQ(std::string(bytes, static_cast<std::size_t>(buffer.size())), first);
    EXPECT_EQ(error, ErrorCode::CrcError) << "success leaves the error alone";
    EXPECT_EQ(copy.size(), 16) << "copies share the loaded bytes";

    const std::string second = patternBytes(70000);
    writeFile(path("f.bin"), second);
    EXPECT_EQ(std::string(buffer.data(), 70000), second);
    EXPECT_EQ(buffer.size(), 70000);

    writeFile(path("f.bin"), "");
    ASSERT_NE(buffer.data(error), nullptr);
    EXPECT_EQ(buffer.size(), 0);
}

TEST_F(BufferTest, UnreadableFileKeepsTheBytesLoadedBefore) {
    writeFile(path("f.txt"), "kept");
    Buffer buffer = Buffer::createFromFile(path("f.txt"));
    ASSERT_NE(buffer.data(), nullptr);
    std::filesystem::remove(path("f.txt"));
    EXPECT_EQ(buffer.data(), nullptr);
    // The failed reload leaves the earlier size in place, so a size above zero does not promise
    // that data() gives an address.
    EXPECT_EQ(buffer.size(), 4);
}

// What a file buffer answers before and after its first load: size() counts
// the bytes in memory, so 0 (and isEmpty()) tells a caller that the file was
// never read, whatever the file holds; a load through one copy is seen
// through the other, and view() gives the bytes with their count.
TEST_F(BufferTest, AFileBufferCountsOnlyTheBytesItLoaded) {
    const struct {
        const char* what;
        std::optional<std::string> content; // none: no file at the path
        ErrorCode loadError; // NoError: the load succeeds
    } cases[] = {
        {"a file of 5000 bytes", patternBytes(5000), ErrorCode::NoError},
        {"a file of one byte", std::string("x"), ErrorCode::NoError},
        {"zero bytes and line ends", std::string("\0\r\n\0\x1a", 5), ErrorCode::NoError},
        {"an empty file", std::string(), ErrorCode::NoError},
        {"a missing file", std::nullopt, ErrorCode::NoSuchFile},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string file = path("f.bin");
        std::filesystem::remove(file);
        if (c.content) {
            writeFile(file, *c.content);
        }
        const Buffer buffer = Buffer::createFromFile(file);
        const Buffer copy = buffer;
        EXPECT_EQ(buffer.filename(), file);
        EXPECT_EQ(buffer.size(), 0);
        EXPECT_EQ(buffer.length(), 0u);
        EXPECT_TRUE(buffer.isEmpty());

        ErrorCode error(ErrorCode::CrcError);
        const std::string_view bytes = copy.view(error);
        if (c.loadError != ErrorCode::NoError) {
            EXPECT_EQ(error, c.loadError);
            EXPECT_EQ(bytes.data(), nullptr);
            EXPECT_EQ(buffer.size(), 0);
            EXPECT_TRUE(buffer.isEmpty());
            continue;
        }
        EXPECT_EQ(error, ErrorCode::CrcError) << "success leaves the error alone";
        ASSERT_NE(bytes.data(), nullptr);
        EXPECT_TRUE(bytes == *c.content);
        EXPECT_EQ(bytes.data()[bytes.size()], '\0');
        EXPECT_EQ(buffer.size(), static_cast<int>(c.content->size())) << "the other copy sees the load";
        EXPECT_EQ(buffer.length(), c.content->size());
        EXPECT_EQ(buffer.isEmpty(), c.content->empty());
        EXPECT_EQ(buffer.data(), bytes.data()) << "the same bytes are not loaded again";
    }
}

// Every load sets the count that every copy answers, the file growing or
// shrinking between loads, and the bytes each load gave stay as they were.
TEST_F(BufferTest, EachLoadSetsTheSizeOfEveryCopy) {
    const struct {
        const char* what;
        std::vector<std::string> contents; // the file's bytes at each load
    } cases[] = {
        {"grows", {"a", patternBytes(1000, 2), patternBytes(70000, 3)}},
        {"shrinks", {patternBytes(70000, 4), "short", ""}},
        {"shrinks to nothing, then grows", {patternBytes(4096, 5), "", patternBytes(5000, 6)}},
        {"stays the same", {"same", "same"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const Buffer buffer = Buffer::createFromFile(path(std::string(c.what) + ".bin"));
        const Buffer copy = buffer;
        std::vector<std::string_view> loads;
        for (const std::string& content : c.contents) {
            writeFile(buffer.filename(), content);
            loads.push_back(buffer.view());
            EXPECT_TRUE(loads.back() == content);
            EXPECT_EQ(copy.size(), static_cast<int>(content.size()));
            EXPECT_EQ(copy.isEmpty(), content.empty());
        }
        for (std::size_t i = 0; i < loads.size(); ++i) {
            EXPECT_TRUE(loads[i] == c.contents[i]) << "load " << i << " changed under a later one";
        }
    }
}

// A file buffer given to an archive is read by libzip when the archive is
// written, never loaded into the buffer: it stays empty through add or
// replace and the close, while the entry holds the file.
TEST_F(BufferTest, AFileBufferGivenToAnArchiveIsNeverLoaded) {
    const std::string content = patternBytes(20000, 7);
    writeFile(path("f.bin"), content);
    const struct {
        const char* what;
        bool replace;
    } cases[] = {{"add", false}, {"replace", true}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string zipPath = path(std::string(c.what) + ".zip");
        const Buffer buffer = Buffer::createFromFile(path("f.bin"));
        {
            Zip::Archive archive;
            ASSERT_EQ(archive.open(zipPath, true), ErrorCode::NoError);
            ASSERT_EQ(archive.add("f.bin", c.replace ? Buffer::createFromString("old") : buffer), ErrorCode::NoError);
            if (c.replace) {
                ASSERT_EQ(archive.close(), ErrorCode::NoError);
                ASSERT_EQ(archive.open(zipPath, false), ErrorCode::NoError);
                ASSERT_EQ(archive.replace(archive.find("f.bin"), buffer), ErrorCode::NoError);
            }
            EXPECT_EQ(buffer.size(), 0);
            ASSERT_EQ(archive.close(), ErrorCode::NoError);
        }
        EXPECT_EQ(buffer.size(), 0);
        EXPECT_TRUE(buffer.isEmpty());
        const auto stored = testing_support::readStored(zipPath);
        ASSERT_EQ(stored.entries.size(), 1u);
        EXPECT_TRUE(stored.entries[0].data == content);
    }
}

#if defined(__linux__)
// createFromFile does not look at its path at all (no stat, no open): strace,
// which sees every call that takes a path, sees only the file that data()
// loads. The test runs itself under strace for that, with the two paths in
// ZIPKIT_BUFFER_PATHS (and no leak check, which cannot run under ptrace).
TEST_F(BufferTest, MakingAFileBufferTouchesNoFile) {
    if (const char* paths = std::getenv("ZIPKIT_BUFFER_PATHS")) {
        const std::string both(paths);
        const std::size_t split = both.find('\n');
        const Buffer named = Buffer::createFromFile(both.substr(0, split));
        const Buffer loaded = Buffer::createFromFile(both.substr(split + 1));
        EXPECT_EQ(loaded.view(), "read");
        EXPECT_EQ(named.size(), 0);
        return;
    }
    if (testing_support::run("command -v strace").empty()) {
        GTEST_SKIP() << "needs strace";
    }
    writeFile(path("named.txt"), "named");
    writeFile(path("read.txt"), "read");
    const std::string self = std::filesystem::read_symlink("/proc/self/exe").string();
    int status = -1;
    testing_support::run(
        "ZIPKIT_BUFFER_PATHS='" + path("named.txt") + "\n" + path("read.txt") +
            "' ASAN_OPTIONS=\"${ASAN_OPTIONS:+$ASAN_OPTIONS:}detect_leaks=0\" strace -f -qq -e trace=%file -o '" +
            path("trace") + "' '" + self + "' --gtest_filter=BufferTest.MakingAFileBufferTouchesNoFile >/dev/null 2>&1",
        &status);
    ASSERT_EQ(status, 0);
    const std::string trace = readFile(path("trace"));
    EXPECT_NE(trace.find(path("read.txt")), std::string::npos) << trace;
    EXPECT_EQ(trace.find(path("named.txt")), std::string::npos) << trace;
}
#endif

// Any handle may still hold the address an earlier data() gave: those bytes
// stay as they were while the record lives, and a length taken before the
// file shrank can still be read (as zeros past its new end).
TEST_F(BufferTest, EarlierBytesStayWhileTheRecordLives) {
    const std::string first = patternBytes(3000, 1);
    writeFile(path("f.bin"), first);
    const Buffer buffer = Buffer::createFromFile(path("f.bin"));
    const Buffer copy = buffer;
    const char* firstBytes = buffer.data();
    ASSERT_NE(firstBytes, nullptr);
    EXPECT_EQ(copy.data(), firstBytes) << "the same content is not loaded again";

    const std::size_t sizeTakenEarlier = static_cast<std::size_t>(copy.size());
    writeFile(path("f.bin"), "short");
    const char* secondBytes = copy.data();
    ASSERT_NE(secondBytes, nullptr);
    EXPECT_EQ(buffer.size(), 5);
    EXPECT_TRUE(std::string(firstBytes, first.size()) == first);
    EXPECT_TRUE(std::string(secondBytes, sizeTakenEarlier) == "short" + std::string(sizeTakenEarlier - 5, '\0'));
}

#if defined(__linux__)
TEST(Buffer, AFileWhoseStatusSaysEmptyIsReadToItsEnd) {
    // /proc files report size 0 and still hold bytes.
    const Buffer status = Buffer::createFromFile("/proc/self/status");
    ErrorCode error;
    ASSERT_NE(status.data(error), nullptr);
    EXPECT_GT(status.size(), 0);
    EXPECT_NE(status.view().find("Name:"), std::string::npos);
}
#endif
