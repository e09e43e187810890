/*
 * Checks the buffers that supply an archive's content, held in memory or backed by a file. A
 * file-backed buffer knows its size from the moment it is made, while data() loads the bytes and
 * loads them again once the file has changed. Copies share one record, so a load through one
 * handle shows in the others, and addresses given out earlier stay readable while that record
 * lives. A failed load gives null and sets the error passed in; a successful one leaves that error
 * alone.
 */
#include "zip/Buffer.h"

#include <stdexcept>
#include <string>

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "TestSupport.h"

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
    EXPECT_EQ(buffer.size(), 16) << "the file's size is known when the buffer is made";

    ErrorCode error(ErrorCode::CrcError);
    const char* bytes = buffer.data(error);
    ASSERT_NE(bytes, nullptr);
    EXPECT_EQ(std::string(bytes, static_cast<std::size_t>(buffer.size())), first);
    EXPECT_EQ(error, ErrorCode::CrcError) << "success leaves the error alone";
    EXPECT_EQ(copy.size(), 16) << "copies share the loaded bytes";

    // The file goes from 16 to 70000 bytes and then to none. Each data() call must notice the
    // change, and size() must follow the latest load.
    const std::string second = patternBytes(70000);
    writeFile(path("f.bin"), second);
    EXPECT_EQ(std::string(buffer.data(), 70000), second);
    EXPECT_EQ(buffer.size(), 70000);

    writeFile(path("f.bin"), "");
    // An empty file loads successfully, so the address is not null although the size is 0.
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

// The length and the bytes agree whichever a caller takes first, as in
// std::string(b.data(), b.size()), whose arguments C++ evaluates in either
// order.
TEST_F(BufferTest, AFileBufferKnowsItsSizeBeforeItsBytes) {
    const std::string content = patternBytes(5000);
    writeFile(path("f.bin"), content);
    const struct {
        const char* what;
        bool sizeFirst;
    } cases[] = {{"size first", true}, {"bytes first", false}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // Each order needs a fresh buffer, since the first data() call loads the bytes and would
        // hide a size that was wrong before it.
        const Buffer buffer = Buffer::createFromFile(path("f.bin"));
        EXPECT_FALSE(buffer.isEmpty());
        EXPECT_EQ(buffer.length(), content.size());
        std::size_t size = 0;
        const char* bytes = nullptr;
        if (c.sizeFirst) {
            size = static_cast<std::size_t>(buffer.size());
            bytes = buffer.data();
        } else {
            bytes = buffer.data();
            size = static_cast<std::size_t>(buffer.size());
        }
        ASSERT_NE(bytes, nullptr);
        EXPECT_TRUE(std::string(bytes, size) == content);
    }
    // Size alone gives no error for a missing file; it is simply 0, and data() has to be asked for
    // the reason.
    EXPECT_EQ(Buffer::createFromFile(path("missing")).size(), 0);
}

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

    // The size taken is 3000 and the file then shrinks to 5 bytes. Reading 3000 bytes at the new
    // address must give "short" and 2995 zeros, so the new storage has to be as long as the
    // earlier one.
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
    // Because the reported size is 0, the load has to read until the end of the file, and size()
    // must then give the number of bytes found.
    ASSERT_NE(status.data(error), nullptr);
    EXPECT_GT(status.size(), 0);
    EXPECT_NE(std::string(status.data(), status.length()).find("Name:"), std::string::npos);
}
#endif
