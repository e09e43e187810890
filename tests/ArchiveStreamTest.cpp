// Content streamed from a caller's reader or std::istream while the archive
// is written: of unknown size, compressed (deflate in chunks on the
// archive's threads) and encrypted as it is read, and read at most once unless the stream can go back to its start, so
// that a close after a failed or cancelled one never writes a short entry.
#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <ctime>
#include <functional>
#include <memory>
#include <sstream>
#include <stdexcept>
#include <streambuf>
#include <string>
#include <string_view>
#include <vector>

#include "TestSupport.h"

namespace {

using namespace testing_support;
using Zip::Archive;
using Zip::Buffer;
using Zip::CompressionMethod;
using Zip::EncryptionMethod;
using Zip::EntryInfo;
using Zip::ErrorCode;

using ArchiveStream = TempDirTest;

// Expected reason of a close that meets content already consumed. The tests compare the whole
// string, so a change to the library's wording must be made here as well.
const char* const readBefore = "the entry's content was read by an earlier write and cannot be read again";

// Compressible text and bytes of every value, so both the store and the
// deflate paths carry something that shows a lost or shifted byte.
std::string streamedContent(std::size_t size) {
    // The first half is numbered lines that compress well, the second half pattern bytes. Each
    // line carries the offset at which it starts, so lost or moved text no longer matches its own
    // numbers.
    std::string text;
    while (text.size() < size / 2) {
        text += "line " + std::to_string(text.size()) + " of streamed content\n";
    }
    // The loop stops only once it has reached or passed the half, so the last line is cut to fit.
    // An odd size gives its extra byte to the pattern: 3145745 makes 1572872 bytes of text and
    // 1572873 of pattern.
    text.resize(size / 2);
    return text + patternBytes(size - size / 2, 7);
}

// A one-shot reader handing out content in pieces no larger than step.
Archive::ContentReader readerOf(std::string content, std::size_t step = 100000) {
    // The position lives behind a shared pointer, so copies of the reader go on from one common
    // place. A copy never starts over, which is what makes the reader one-shot. It also lets the
    // lambda advance without being mutable.
    auto position = std::make_shared<std::size_t>(0);
    auto bytes = std::make_shared<std::string>(std::move(content));
    return [position, bytes, step](char* into, std::size_t room) -> std::ptrdiff_t {
        // The smallest of the three limits wins. For 250000 bytes, a large room and the default
        // step, the calls give 100000, 100000, 50000 and then 0, and that 0 ends the content.
        const std::size_t n = std::min({room, step, bytes->size() - *position});
        bytes->copy(into, n, *position);
        *position += n;
        return static_cast<std::ptrdiff_t>(n);
    };
}

// A stream buffer that serves bytes forwards only, like a pipe: it cannot
// tell its position. With failAfter set it throws once that many bytes were
// served, which the stream turns into its bad state.
class ForwardOnlyBuffer : public std::streambuf {
public:
    // The default npos is larger than any count of served bytes, so such a buffer ends with a
    // normal end of file and does not throw.
    explicit ForwardOnlyBuffer(std::string content, std::size_t failAfter = std::string::npos)
        : content_(std::move(content)), failAfter_(failAfter) {}

    // served_ grows by a whole block as soon as the block is exposed, so the part not yet taken is
    // subtracted. After one block of 4096 with 100 bytes consumed, 3996 remain and the answer is
    // 100.
    std::size_t served() const { return served_ - static_cast<std::size_t>(egptr() - gptr()); }

protected:
    // Runs when the current block is used up. No seek function is overridden, so the defaults of
    // std::streambuf answer that a position cannot be told or set.
    int_type underflow() override {
        // Checked only between blocks, so the failure comes at the first block edge at or past
        // failAfter_. With 200000, 48 blocks make 196608, one more is served, and the throw comes
        // after 200704 bytes.
        if (served_ >= failAfter_) {
            throw std::runtime_error("device gone");
        }
        if (served_ >= content_.size()) {
            return traits_type::eof();
        }
        const std::size_t n = std::min<std::size_t>(4096, content_.size() - served_);
        // The block points straight into content_ without a copy, so content_ must neither change
        // nor move while the stream is being read.
        char* begin = &content_[served_];
        setg(begin, begin, begin + n);
        served_ += n;
        // The byte is returned but not consumed: gptr still stands on it, as underflow must leave
        // it.
        return traits_type::to_int_type(*begin);
    }

private:
    std::string content_;
    std::size_t failAfter_;
    std::size_t served_ = 0;
};

// An istream that owns its forward-only buffer.
class ForwardOnlyStream : public std::istream {
public:
    // The base is built before buffer_ exists, so it starts with a null buffer, which puts the
    // stream in its bad state.
    explicit ForwardOnlyStream(std::string content, std::size_t failAfter = std::string::npos)
        : std::istream(nullptr), buffer_(std::move(content), failAfter) {
        // Attaching the buffer also clears the state bits, so the bad state left by the null
        // buffer goes away. Without this call each read would fail at once.
        rdbuf(&buffer_);
    }

    std::size_t served() const { return buffer_.served(); }

private:
    ForwardOnlyBuffer buffer_;
};

// Returns the bytes delivered, even when the read fails part way, and puts the outcome in result.
// Callers that need a full read must check both. A null password picks the overload that takes
// none.
std::string contentOf(const Archive& archive, const std::string& name, ErrorCode& result,
                      const std::string* password = nullptr) {
    std::string bytes;
    const auto sink = [&bytes](const char* piece, std::size_t size) {
        bytes.append(piece, size);
        return true;
    };
    result = password != nullptr ? archive.readChunks(archive.find(name), sink, *password)
                                 : archive.readChunks(archive.find(name), sink);
    return bytes;
}

// Does nothing when the host tools are not enabled, so a pass in such a build tells nothing about
// how other programs read the archive.
void expectOtherToolsAccept(const std::string& archivePath) {
    if (!ZIPKIT_HOST_TOOLS) {
        return;
    }
    EXPECT_EQ(pythonTestZip(archivePath), "ok\n");
    // Starts as a failure, so a run that sets no status cannot pass as a success.
    int status = -1;
    run("unzip -tqq '" + archivePath + "'", &status);
    EXPECT_EQ(status, 0);
}

// An archive on disk with one entry, for tests that check it stays as it was.
std::string writtenArchive(const std::string& archivePath) {
    // The checks here are EXPECT and not ASSERT, because a fatal assertion returns without a value
    // and so works only in void functions.
    Archive archive;
    EXPECT_EQ(archive.open(archivePath, true), ErrorCode::NoError);
    EXPECT_EQ(archive.add("old.txt", Buffer::createFromString("written before")), ErrorCode::NoError);
    EXPECT_EQ(archive.close(), ErrorCode::NoError);
    // These bytes are the baseline: tests compare the file with them after a failed, cancelled or
    // refused change.
    return readFile(archivePath);
}

// Takes each kind of source through add, close and reopen. Between add and close it also looks at
// the entry while its content is still unread.
TEST_F(ArchiveStream, RoundTripsAtEachMethodAndLevel) {
    struct Case {
        const char* what;
        bool fromStream;
        CompressionMethod method;
        int level;
        // The method number in the zip format: 0 for stored, 8 for deflate, 12 for bzip2.
        std::uint16_t written; // the method the entry is written with
        unsigned threads;
    };
    const Case cases[] = {
        {"reader, stored", false, CompressionMethod::Store, 0, 0, 1},
        {"reader, deflate 1", false, CompressionMethod::Deflate, 1, 8, 1},
        {"reader, default deflate, four threads", false, CompressionMethod::Deflate, 0, 8, 4},
        {"reader, deflate 9", false, CompressionMethod::Deflate, 9, 8, 1},
        {"reader, bzip2", false, CompressionMethod::Bzip2, 0, 12, 1},
        {"stream, stored", true, CompressionMethod::Store, 0, 0, 1},
        {"stream, deflate 6", true, CompressionMethod::Deflate, 6, 8, 4},
        {"stream, bzip2", true, CompressionMethod::Bzip2, 9, 12, 1},
    };
    // The extra 17 bytes keep the length off round block sizes, so a short last piece is covered.
    // In steps of 100000 the reader gives at most 31 full pieces before a last one of 45745.
    const std::string content = streamedContent((3 << 20) + 17);
    int round = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Bzip2 depends on how the linked libzip was built, so its cases are passed over where it
        // is absent.
        if (!Archive::isCompressionSupported(c.method)) {
            continue;
        }
        // Each case gets a file of its own, so no case can pass by reading the archive of the one
        // before.
        const std::string archivePath = path("a" + std::to_string(round++) + ".zip");
        Archive archive;
        archive.setCompressionThreads(c.threads);
        ASSERT_EQ(archive.setDefaultCompression(c.method, c.level), ErrorCode::NoError);
        ASSERT_EQ(archive.open(archivePath, true), ErrorCode::NoError);
        // Taken just before the add, as the reference for the entry's modification time checked
        // after the reopening.
        const std::time_t added = std::time(nullptr);
        const ErrorCode result = c.fromStream ? archive.add("streamed.bin", std::make_unique<std::istringstream>(content))
                                              : archive.add("streamed.bin", readerOf(content));
        ASSERT_EQ(result, ErrorCode::NoError);
        // A buffer beside it is still compressed ahead of the write.
        ASSERT_EQ(archive.add("buffer.txt", Buffer::createFromString(content.substr(0, 50000))), ErrorCode::NoError);

        EntryInfo pending;
        // Before the close the length of streamed content is unknown, so a pending entry reports a
        // size of 0.
        ASSERT_EQ(archive.stat(archive.find("streamed.bin"), pending), ErrorCode::NoError);
        EXPECT_TRUE(pending.pending);
        EXPECT_EQ(pending.size, 0u);
        ErrorCode readResult;
        // Reading the pending entry must be refused without touching its source. Had this call
        // taken bytes from the one-shot reader, the comparison after the reopening would find them
        // missing.
        contentOf(archive, "streamed.bin", readResult);
        EXPECT_EQ(readResult, ErrorCode::EntryChanged);

        ASSERT_EQ(archive.close(), ErrorCode::NoError);
        expectOtherToolsAccept(archivePath);

        Archive reopened;
        ASSERT_EQ(reopened.open(archivePath, false), ErrorCode::NoError);
        // Compared inside EXPECT_TRUE, so a mismatch does not print megabytes of binary content.
        EXPECT_TRUE(contentOf(reopened, "streamed.bin", readResult) == content);
        EXPECT_EQ(readResult, ErrorCode::NoError);
        EntryInfo info;
        ASSERT_EQ(reopened.stat(reopened.find("streamed.bin"), info), ErrorCode::NoError);
        EXPECT_EQ(info.size, content.size());
        EXPECT_EQ(info.compressionMethod, c.written);
        // Stored content gets no smaller, so only the compressing methods are checked. The text
        // half is repetitive enough to make the whole shrink.
        if (c.written != 0) {
            EXPECT_LT(info.compressedSize, content.size());
        }
        // A regular file that its owner may write and everyone may read, in Unix mode bits.
        EXPECT_EQ(info.mode, 0100644u);
        // The MS-DOS time counts in steps of 2 seconds.
        EXPECT_LE(std::abs(static_cast<long long>(info.modified - added)), 3);
        EXPECT_TRUE(contentOf(reopened, "buffer.txt", readResult) == content.substr(0, 50000));
    }
}

// A reader that writes only whole records (rows of a table, say) and cannot
// fit one in a smaller room: it must never be offered less than
// Archive::minimumReaderRoom, whatever reads it, or rows would be lost.
TEST_F(ArchiveStream, AReaderIsNeverOfferedLessThanTheLeastRoom) {
    struct Case {
        const char* what;
        // Length of one row with its line break. The reader below hands out only multiples of it.
        std::size_t record;
        CompressionMethod method;
        unsigned threads;
        bool encrypted;
    };
    // The case whose record is exactly minimumReaderRoom checks the limit itself: one byte less of
    // room and its reader could give nothing, which would look like the end of the content.
    const Case cases[] = {
        {"20-byte records, stored", 20, CompressionMethod::Store, 1, false},
        {"20-byte records, deflate in chunks", 20, CompressionMethod::Deflate, 1, false},
        {"1000-byte records, deflate on four threads", 1000, CompressionMethod::Deflate, 4, false},
        {"records of the least room, deflate", Archive::minimumReaderRoom, CompressionMethod::Deflate, 1, false},
        {"20-byte records, bzip2", 20, CompressionMethod::Bzip2, 1, false},
        {"20-byte records, deflate and AES", 20, CompressionMethod::Deflate, 1, true},
    };
    constexpr std::size_t contentSize = 3u << 20;
    int round = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        if (!Archive::isCompressionSupported(c.method) ||
            (c.encrypted && !Archive::isEncryptionSupported(EncryptionMethod::Aes256))) {
            continue;
        }
        // Rounded down, so the content is a whole number of rows: 157286 rows of 20 bytes make
        // 3145720, a little under contentSize.
        const std::size_t records = contentSize / c.record;
        std::string expected;
        for (std::size_t i = 0; i < records; ++i) {
            std::string row = "row " + std::to_string(i);
            // Pads to one byte less than the record, leaving space for the line break. The longest
            // label, "row 157285", has 10 characters and fits the 19 of the smallest record, so no
            // number is cut.
            row.resize(c.record - 1, ' ');
            expected += row + '\n';
        }
        std::size_t given = 0;
        // Starts at the top so that the first call lowers it. A reader that was never called would
        // leave it there and pass the check on the room, but the comparison of the content would
        // then fail.
        std::size_t leastRoom = SIZE_MAX;
        // Captures by reference, so given, leastRoom and expected must live until the close has
        // read the last row.
        auto rows = [&](char* bytes, std::size_t room) -> std::ptrdiff_t {
            leastRoom = std::min(leastRoom, room);
            // Rounds the room down to whole rows: 4096 with 20-byte rows gives 204 rows, or 4080
            // bytes. A room smaller than one row gives 0, which ends the entry early and shows up
            // below as missing rows.
            const std::size_t whole = std::min(room / c.record * c.record, expected.size() - given);
            expected.copy(bytes, whole, given);
            given += whole;
            return static_cast<std::ptrdiff_t>(whole);
        };
        const std::string archivePath = path("rows" + std::to_string(round++) + ".zip");
        const std::string password = "rows";
        Archive archive;
        ASSERT_EQ(archive.open(archivePath, true), ErrorCode::NoError);
        archive.setCompressionThreads(c.threads);
        ASSERT_EQ(archive.setDefaultCompression(c.method, 0), ErrorCode::NoError);
        ASSERT_EQ(archive.add("rows.txt", rows), ErrorCode::NoError);
        // Encryption is set on the pending entry, after the add that creates it and before the
        // close that reads its content.
        if (c.encrypted) {
            ASSERT_EQ(archive.setEncryption(archive.find("rows.txt"), EncryptionMethod::Aes256, password),
                      ErrorCode::NoError);
        }
        ASSERT_EQ(archive.close(), ErrorCode::NoError);
        EXPECT_GE(leastRoom, Archive::minimumReaderRoom);

        Archive reopened;
        ASSERT_EQ(reopened.open(archivePath, false), ErrorCode::NoError);
        ErrorCode result;
        const std::string written = contentOf(reopened, "rows.txt", result, c.encrypted ? &password : nullptr);
        EXPECT_EQ(result, ErrorCode::NoError);
        // The size is compared on its own first, so lost rows show as two numbers rather than only
        // as a false comparison.
        EXPECT_EQ(written.size(), expected.size());
        EXPECT_TRUE(written == expected);
    }
}

// A source that ends at its first read is no failure: the reader answers 0 at once and the stream
// has nothing to give, and both must become readable entries of no bytes.
TEST_F(ArchiveStream, WritesEmptyContent) {
    const std::string archivePath = path("empty.zip");
    Archive archive;
    ASSERT_EQ(archive.open(archivePath, true), ErrorCode::NoError);
    ASSERT_EQ(archive.add("reader", [](char*, std::size_t) { return 0; }), ErrorCode::NoError);
    ASSERT_EQ(archive.add("stream", std::make_unique<std::istringstream>("")), ErrorCode::NoError);
    ASSERT_EQ(archive.close(), ErrorCode::NoError);
    expectOtherToolsAccept(archivePath);

    Archive reopened;
    ASSERT_EQ(reopened.open(archivePath, false), ErrorCode::NoError);
    for (const char* name : {"reader", "stream"}) {
        SCOPED_TRACE(name);
        ErrorCode result;
        EXPECT_EQ(contentOf(reopened, name, result), "");
        EXPECT_EQ(result, ErrorCode::NoError);
    }
}

// Each source here is accepted by add and fails only when close reads it. The test then checks
// that the old file is unchanged, that the archive can still be used, that a second close refuses,
// and that replacing the entry lets a close succeed.
TEST_F(ArchiveStream, AFailingReaderFailsTheCloseAndWritesNothing) {
    struct Case {
        const char* what;
        std::function<ErrorCode(Archive&)> add;
        std::string reason;
    };
    const std::string failed = "the content reader failed";
    const std::string content = streamedContent(1 << 20);
    const std::vector<Case> cases = {
        {"answers a negative count",
         [&](Archive& a) {
             auto rest = readerOf(content);
             auto served = std::make_shared<std::size_t>(0);
             return a.add("s", [rest, served](char* into, std::size_t room) -> std::ptrdiff_t {
                 // Fails part way through the 1048576 bytes. With full pieces of 100000, three
                 // make exactly 300000, which is not yet over the limit, so a fourth is given and
                 // the fifth call answers -1.
                 if (*served > 300000) {
                     return -1;
                 }
                 const std::ptrdiff_t n = rest(into, room);
                 *served += static_cast<std::size_t>(n);
                 return n;
             });
         },
         failed},
        {"claims more than the room",
         [](Archive& a) {
             // Writes nothing and only claims one byte too many, so the count itself has to be
             // rejected before it is used as a length.
             return a.add("s", [](char*, std::size_t room) { return static_cast<std::ptrdiff_t>(room + 1); });
         },
         failed},
        {"throws",
         [](Archive& a) {
             return a.add(
                 "s", [](char*, std::size_t) -> std::ptrdiff_t { throw std::runtime_error("the database went away"); });
         },
         "the content reader threw: the database went away"},
        {"throws what is no std::exception",
         [](Archive& a) { return a.add("s", [](char*, std::size_t) -> std::ptrdiff_t { throw 42; }); },
         "the content reader threw"},
        {"a stream that goes bad",
         [&](Archive& a) { return a.add("s", std::make_unique<ForwardOnlyStream>(content, 200000)); }, failed},
        // The stream rethrows its buffer's exception.
        {"a stream that throws as it goes bad",
         [&](Archive& a) {
             // The exception mask has to be set while the test still owns the stream, so it is
             // built apart and then moved into the add.
             auto stream = std::make_unique<ForwardOnlyStream>(content, 200000);
             // Without this mask the stream swallows the exception and only sets its bad bit, and
             // the reason would be the plain "the content reader failed" of the case before.
             stream->exceptions(std::ios::badbit);
             return a.add("s", std::move(stream));
         },
         "the content reader threw: device gone"},
    };
    int round = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string archivePath = path("a" + std::to_string(round++) + ".zip");
        const std::string before = writtenArchive(archivePath);
        Archive archive;
        ASSERT_EQ(archive.open(archivePath, false), ErrorCode::NoError);
        // Adding succeeds even for a source that is bound to fail, because nothing is read before
        // the close.
        ASSERT_EQ(c.add(archive), ErrorCode::NoError);

        EXPECT_EQ(archive.close(), ErrorCode::ReadError);
        EXPECT_EQ(archive.getErrorReason(), c.reason);
        // The message names the archive, then the entry, then the kind of error, and ends with the
        // same reason that getErrorReason gives.
        EXPECT_EQ(archive.getErrorMessage(), archivePath + ": s: Read error: " + c.reason);
        EXPECT_TRUE(readFile(archivePath) == before);
        // An empty answer means that no half-written temporary file stayed beside the archive.
        EXPECT_EQ(leftoverTemporaryFile(archivePath), "");
        ASSERT_TRUE(archive.isOpened());
        // Both the old entry and the failed "s" are still there, so the caller can replace or drop
        // the change and close again.
        EXPECT_EQ(archive.size(), 2u);

        // Read in part: never again, so never short.
        EXPECT_EQ(archive.close(), ErrorCode::ReadError);
        // The reason is now the refusal to read again, not the first failure repeated. It holds
        // too for the readers that failed on their very first call and gave no byte.
        EXPECT_EQ(archive.getErrorReason(), readBefore);
        EXPECT_TRUE(readFile(archivePath) == before);

        // New content takes the place of the spent source, so the pending change can be written
        // after all.
        ASSERT_EQ(archive.replace(archive.find("s"), Buffer::createFromString("instead")), ErrorCode::NoError);
        ASSERT_EQ(archive.close(), ErrorCode::NoError);
        Archive reopened;
        ASSERT_EQ(reopened.open(archivePath, false), ErrorCode::NoError);
        ErrorCode result;
        EXPECT_EQ(contentOf(reopened, "s", result), "instead");
        EXPECT_EQ(contentOf(reopened, "old.txt", result), "written before");
    }
}

// The first close is cancelled at a chosen moment, and the second may write "s" only if its
// content can be had from the start: it was never touched, or its stream can go back. Otherwise
// the close must refuse until the entry is replaced.
TEST_F(ArchiveStream, ACloseAfterACancelledOneReadsContentOnlyFromItsStart) {
    enum class Cancel {
        HalfWayThroughTheContent, // asked before a piece of it
        AfterTheContent,          // at the entry written after it
        BeforeTheContent,         // within the entry written before it
    };
    // Adds entry "s" with content; readSoFar then tells how much of it was
    // read.
    using Add = std::function<ErrorCode(Archive&, const std::string&, std::function<std::size_t()>&)>;
    // The count is shared by the reader handed to the archive and by readSoFar, so the test can
    // watch progress from outside after the add.
    const Add oneShotReader = [](Archive& a, const std::string& content, std::function<std::size_t()>& readSoFar) {
        auto served = std::make_shared<std::size_t>(0);
        readSoFar = [served] { return *served; };
        auto rest = readerOf(content);
        return a.add("s", [rest, served](char* into, std::size_t room) {
            const std::ptrdiff_t n = rest(into, room);
            *served += static_cast<std::size_t>(n);
            return n;
        });
    };
    const Add seekableStream = [](Archive& a, const std::string& content, std::function<std::size_t()>& readSoFar) {
        // It starts past a prefix, so a rewind must go back there, not to 0.
        auto stream = std::make_unique<std::istringstream>("skipped" + content);
        // Skips the 7 characters of "skipped". The same 7 is taken off the position below, so
        // readSoFar counts content only.
        stream->seekg(7);
        // Moving the unique_ptr hands over ownership but leaves the stream at its address, so the
        // raw pointer stays usable for as long as the archive keeps the stream.
        std::istringstream* raw = stream.get();
        const std::size_t size = content.size();
        // Read to its end, the stream tells no position.
        readSoFar = [raw, size] {
            // The end is tested first because tellg then answers -1: less 7 that is -8, which as a
            // size_t would be a huge count.
            return raw->eof() ? size : static_cast<std::size_t>(static_cast<std::streamoff>(raw->tellg()) - 7);
        };
        return a.add("s", std::move(stream));
    };
    const Add forwardOnlyStream = [](Archive& a, const std::string& content,
                                     std::function<std::size_t()>& readSoFar) {
        auto stream = std::make_unique<ForwardOnlyStream>(content);
        ForwardOnlyStream* raw = stream.get();
        readSoFar = [raw] { return raw->served(); };
        return a.add("s", std::move(stream));
    };
    struct Case {
        const char* what;
        Add add;
        Cancel cancel;
        // True where the content was never reached or its stream can seek. Where false, the second
        // close must refuse and the entry is replaced first.
        bool secondCloseWrites;
    };
    const std::vector<Case> cases = {
        {"one-shot reader, half read", oneShotReader, Cancel::HalfWayThroughTheContent, false},
        {"one-shot reader, read whole", oneShotReader, Cancel::AfterTheContent, false},
        {"one-shot reader, never reached", oneShotReader, Cancel::BeforeTheContent, true},
        {"seekable stream, half read", seekableStream, Cancel::HalfWayThroughTheContent, true},
        {"seekable stream, read whole", seekableStream, Cancel::AfterTheContent, true},
        {"forward-only stream, half read", forwardOnlyStream, Cancel::HalfWayThroughTheContent, false},
        {"forward-only stream, read whole", forwardOnlyStream, Cancel::AfterTheContent, false},
    };
    const std::string content = streamedContent(2 << 20);
    // Large enough that writing "m" takes many steps, giving the cancel callback chances to be
    // asked while this entry is being written.
    const std::string big = patternBytes(4 << 20, 3);
    int round = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string archivePath = path("a" + std::to_string(round++) + ".zip");
        const std::string before = writtenArchive(archivePath);
        Archive archive;
        ASSERT_EQ(archive.open(archivePath, false), ErrorCode::NoError);
        std::function<std::size_t()> readSoFar;
        // The order of adding decides the order of writing. With "m" first, "s" comes last and is
        // still untouched when the close is cancelled; otherwise "s" is read before "m" is begun.
        if (c.cancel == Cancel::BeforeTheContent) {
            ASSERT_EQ(archive.add("m", Buffer::createFromString(big)), ErrorCode::NoError);
            ASSERT_EQ(c.add(archive, content, readSoFar), ErrorCode::NoError);
        } else {
            ASSERT_EQ(c.add(archive, content, readSoFar), ErrorCode::NoError);
            ASSERT_EQ(archive.add("m", Buffer::createFromString(big)), ErrorCode::NoError);
        }
        // Three entries, each a third of the progress: "m" is the last one
        // from 0.67, or the middle one from 0.33.
        double done = 0.0;
        std::size_t readAtCancel = 0;
        archive.setProgressCallback([&done](double fraction) { done = fraction; });
        archive.setCancelCallback([&] {
            // Half way is judged by the bytes taken from the source, the other two by the overall
            // progress. 0.4 lies within the middle third, so with "m" there the close stops before
            // "s" is read.
            const bool cancel = c.cancel == Cancel::HalfWayThroughTheContent ? readSoFar() >= content.size() / 2
                                : c.cancel == Cancel::AfterTheContent        ? done >= 0.6
                                                                             : done >= 0.4;
            if (cancel) {
                readAtCancel = readSoFar();
            }
            return cancel;
        });
        // A cancelled close is reported as a WriteError, and only the libzip code and the reason
        // tell it from a real failure to write.
        EXPECT_EQ(archive.close(), ErrorCode::WriteError);
        EXPECT_EQ(archive.getLibzipError(), ZIP_ER_CANCELLED);
        EXPECT_EQ(archive.getErrorReason(), "Operation cancelled");
        EXPECT_TRUE(readFile(archivePath) == before);
        switch (c.cancel) {
        case Cancel::HalfWayThroughTheContent:
            EXPECT_GE(readAtCancel, content.size() / 2);
            // Together with the check above this proves that the source really was left part way,
            // which is the state the second close has to deal with.
            EXPECT_LT(readAtCancel, content.size());
            break;
        case Cancel::AfterTheContent:
            EXPECT_EQ(readAtCancel, content.size());
            break;
        case Cancel::BeforeTheContent:
            // Nothing was taken from the source, which is why even a one-shot reader can be
            // written by the next close.
            EXPECT_EQ(readAtCancel, 0u);
            break;
        }
        // The conditions that cancelled the first close could be met again, so the callback must
        // go before the next one.
        archive.setCancelCallback(nullptr);

        if (!c.secondCloseWrites) {
            EXPECT_EQ(archive.close(), ErrorCode::ReadError);
            EXPECT_EQ(archive.getErrorReason(), readBefore);
            // The refusal does not come from libzip, and the cancelled code of the first close
            // must not linger here.
            EXPECT_EQ(archive.getLibzipError(), 0);
            EXPECT_TRUE(readFile(archivePath) == before);
            EXPECT_EQ(leftoverTemporaryFile(archivePath), "");
            ASSERT_TRUE(archive.isOpened());
            // A fresh reader with the same content, so the checks below are the same for each
            // case.
            ASSERT_EQ(archive.replace(archive.find("s"), readerOf(content)), ErrorCode::NoError);
        }
        // The second close for sources that could start over, the third for those that had to be
        // replaced.
        ASSERT_EQ(archive.close(), ErrorCode::NoError);
        expectOtherToolsAccept(archivePath);
        Archive reopened;
        ASSERT_EQ(reopened.open(archivePath, false), ErrorCode::NoError);
        EXPECT_EQ(reopened.size(), 3u);
        ErrorCode result;
        EXPECT_TRUE(contentOf(reopened, "s", result) == content);
        EXPECT_EQ(result, ErrorCode::NoError);
        EXPECT_TRUE(contentOf(reopened, "m", result) == big);
    }
}

// The password is set on the pending entry, so its content has to be compressed and encrypted in
// one pass as it is read.
TEST_F(ArchiveStream, EncryptsAStreamedEntry) {
    if (!Archive::isEncryptionSupported(EncryptionMethod::Aes256)) {
        GTEST_SKIP() << "the linked libzip has no AES";
    }
    const std::string archivePath = path("secret.zip");
    const std::string password = "stream pass";
    const std::string content = streamedContent(1 << 20);
    Archive archive;
    ASSERT_EQ(archive.open(archivePath, true), ErrorCode::NoError);
    ASSERT_EQ(archive.add("s", readerOf(content)), ErrorCode::NoError);
    ASSERT_EQ(archive.setEncryption(archive.find("s"), EncryptionMethod::Aes256, password), ErrorCode::NoError);
    ASSERT_EQ(archive.close(), ErrorCode::NoError);

    Archive reopened;
    ASSERT_EQ(reopened.open(archivePath, false), ErrorCode::NoError);
    EntryInfo info;
    ASSERT_EQ(reopened.stat(reopened.find("s"), info), ErrorCode::NoError);
    EXPECT_TRUE(info.encrypted);
    EXPECT_EQ(info.encryptionMethod, static_cast<std::uint16_t>(EncryptionMethod::Aes256));
    // The compression beneath the encryption is still reported as deflate, which is what the
    // archive uses here without any default being set.
    EXPECT_EQ(info.compressionMethod, 8);
    ErrorCode result;
    EXPECT_TRUE(contentOf(reopened, "s", result, &password) == content);
    EXPECT_EQ(result, ErrorCode::NoError);
    const std::string wrong = "wrong";
    contentOf(reopened, "s", result, &wrong);
    // A wrong password is answered with this code, so callers cannot tell the two conditions apart
    // by the code alone.
    EXPECT_EQ(result, ErrorCode::CompressionNotSupported);
    if (ZIPKIT_HOST_TOOLS) {
        int status = -1;
        // 7zz takes the password joined to -p without a space. The common unzip cannot decrypt
        // AES, so the shared check with the other tools is not used here.
        run("7zz t -p'" + password + "' '" + archivePath + "'", &status);
        EXPECT_EQ(status, 0);
    }
}

// Each refused call must give its own error code and leave no trace: after unchangeAll and a close
// the file still has its old bytes.
TEST_F(ArchiveStream, RefusesWhatAnAddOfABufferRefuses) {
    struct Case {
        const char* what;
        std::function<ErrorCode(Archive&)> change;
        ErrorCode expected;
    };
    // One reader serves several cases. What it returns does not matter, as the calls that take it
    // are refused.
    const auto reader = [](char*, std::size_t) { return 0; };
    const std::vector<Case> cases = {
        {"folder name", [&](Archive& a) { return a.add("folder/", reader); }, ErrorCode::InvalidArgument},
        {"folder name, stream",
         [](Archive& a) { return a.add("folder/", std::make_unique<std::istringstream>("")); },
         ErrorCode::InvalidArgument},
        {"zero byte in the name", [&](Archive& a) { return a.add(std::string("a\0b", 3), reader); },
         ErrorCode::InvalidArgument},
        {"name taken", [&](Archive& a) { return a.add("old.txt", reader); }, ErrorCode::FileExists},
        {"name taken, stream",
         [](Archive& a) { return a.add("old.txt", std::make_unique<std::istringstream>("x")); },
         ErrorCode::FileExists},
        {"empty reader", [](Archive& a) { return a.add("x", Archive::ContentReader()); }, ErrorCode::InvalidArgument},
        {"null stream", [](Archive& a) { return a.add("x", std::unique_ptr<std::istream>()); },
         ErrorCode::InvalidArgument},
        {"failed stream",
         [](Archive& a) {
             auto stream = std::make_unique<std::istringstream>("x");
             // The failure is set before the add, so the stream is refused at once instead of
             // failing the later close.
             stream->setstate(std::ios::failbit);
             return a.add("x", std::move(stream));
         },
         ErrorCode::InvalidArgument},
        {"replace at end()", [&](Archive& a) { return a.replace(a.end(), reader); }, ErrorCode::InvalidArgument},
        {"replace with an empty reader",
         [](Archive& a) { return a.replace(a.find("old.txt"), Archive::ContentReader()); },
         ErrorCode::InvalidArgument},
        {"replace a removed entry",
         [&](Archive& a) {
             // The iterator is taken before the removal and used after it. It then still names the
             // removed entry, and the answer is EntryDeleted, not InvalidArgument as for end().
             const auto it = a.find("old.txt");
             EXPECT_EQ(a.remove(it), ErrorCode::NoError);
             return a.replace(it, std::make_unique<std::istringstream>("x"));
         },
         ErrorCode::EntryDeleted},
    };
    int round = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string archivePath = path("a" + std::to_string(round++) + ".zip");
        const std::string before = writtenArchive(archivePath);
        Archive archive;
        ASSERT_EQ(archive.open(archivePath, false), ErrorCode::NoError);
        const unsigned entries = archive.size();
        EXPECT_EQ(c.change(archive), c.expected);
        // Not an equality, because the case that removes "old.txt" first may leave fewer entries.
        // A refused add must never leave more.
        EXPECT_LE(archive.size(), entries);
        // Undoes the removal made by the last case, so that the close has nothing to write.
        ASSERT_EQ(archive.unchangeAll(), ErrorCode::NoError);
        ASSERT_EQ(archive.close(), ErrorCode::NoError);
        EXPECT_TRUE(readFile(archivePath) == before);
    }
    // Never opened, so the closed state must be reported before the iterator or the content is
    // judged.
    Archive closed;
    EXPECT_EQ(closed.add("x", reader), ErrorCode::ArchiveClosed);
    EXPECT_EQ(closed.add("x", std::make_unique<std::istringstream>("x")), ErrorCode::ArchiveClosed);
    EXPECT_EQ(closed.replace(closed.begin(), reader), ErrorCode::ArchiveClosed);
    EXPECT_EQ(closed.replace(closed.begin(), std::make_unique<std::istringstream>("x")), ErrorCode::ArchiveClosed);
}

// A streamed change is a change: it is never lost on a file another writer
// changed since it was opened.
TEST_F(ArchiveStream, AStreamedChangeIsNeverDroppedOverAnotherWritersFile) {
#if defined(_WIN32)
    GTEST_SKIP() << "Windows lets nobody replace a file libzip holds open";
#endif
    const std::vector<std::pair<const char*, std::function<ErrorCode(Archive&)>>> changes = {
        {"add", [](Archive& a) { return a.add("new", readerOf("new content")); }},
        {"replace", [](Archive& a) {
             return a.replace(a.find("old.txt"), std::make_unique<std::istringstream>("new content"));
         }},
    };
    int round = 0;
    for (const auto& [what, change] : changes) {
        SCOPED_TRACE(what);
        const std::string archivePath = path("a" + std::to_string(round++) + ".zip");
        writtenArchive(archivePath);
        Archive archive;
        ASSERT_EQ(archive.open(archivePath, false), ErrorCode::NoError);
        // The streamed change is pending before the other writer starts, so the file changes
        // between this archive's open and its close.
        ASSERT_EQ(change(archive), ErrorCode::NoError);
        Archive other;
        ASSERT_EQ(other.open(archivePath, false), ErrorCode::NoError);
        ASSERT_EQ(other.add("other.txt", Buffer::createFromString("another writer")), ErrorCode::NoError);
        ASSERT_EQ(other.close(), ErrorCode::NoError);
        // Read after the other writer has closed, so it is that writer's result, not the original
        // file, that must survive.
        const std::string theirs = readFile(archivePath);
        // The close must report the conflict rather than answer NoError and drop the change, or
        // write over the other writer's entry.
        EXPECT_EQ(archive.close(), ErrorCode::Inconsistent);
        EXPECT_TRUE(readFile(archivePath) == theirs);
        // Once the streamed change is given up there is nothing left to write, so the same close
        // now succeeds.
        ASSERT_EQ(archive.unchangeAll(), ErrorCode::NoError);
        ASSERT_EQ(archive.close(), ErrorCode::NoError);
    }
}

// Every call form picks one member: a buffer (also as {}), a lambda, a
// function, a ContentReader, streams of any istream type, with a string
// literal, a const char*, a std::string or a std::string_view as the name.
std::ptrdiff_t readNothing(char*, std::size_t) {
    return 0;
}

// Much of this is checked by the compiler: an ambiguous call form would not build. The contents
// read back at the end show that each form also delivered its own bytes to its own entry.
TEST_F(ArchiveStream, EachCallFormPicksOneMember) {
    Archive archive;
    ASSERT_EQ(archive.open(path("forms.zip"), true), ErrorCode::NoError);
    // Set when the close calls the lambda. The entry is empty either way, so its content alone
    // would not show that the lambda was used.
    bool lambdaRead = false;
    const char* name = "from a const char*";
    const Archive::ContentReader reader = readerOf("reader");
    ASSERT_EQ(archive.add("buffer", Buffer::createFromString("buffer")), ErrorCode::NoError);
    // An empty buffer, so a folder may be made with it.
    ASSERT_EQ(archive.add("folder/", {}), ErrorCode::NoError);
    ASSERT_EQ(archive.add(name, [&lambdaRead](char*, std::size_t) {
        lambdaRead = true;
        return 0;
    }),
              ErrorCode::NoError);
    // Replaced before the close, so this checks only that a plain function is accepted as a
    // reader.
    ASSERT_EQ(archive.add(std::string("function"), readNothing), ErrorCode::NoError);
    ASSERT_EQ(archive.add("reader", reader), ErrorCode::NoError);
    // A unique_ptr to a derived stream has to convert to the istream form, while the next call
    // passes that type exactly.
    ASSERT_EQ(archive.add("istringstream", std::make_unique<std::istringstream>("istringstream")), ErrorCode::NoError);
    ASSERT_EQ(archive.add("istream", std::unique_ptr<std::istream>(new std::istringstream("istream"))),
              ErrorCode::NoError);
    ASSERT_EQ(archive.add(std::string_view("view reader"), readerOf("view reader")), ErrorCode::NoError);
    ASSERT_EQ(archive.add(std::string_view("view stream"), std::make_unique<std::istringstream>("view stream")),
              ErrorCode::NoError);
    ASSERT_EQ(archive.add(std::string_view("view buffer"), Buffer::createFromString("view buffer")),
              ErrorCode::NoError);
    ASSERT_EQ(archive.replace(archive.find("buffer"), Buffer::createFromString("buffer again")), ErrorCode::NoError);
    ASSERT_EQ(archive.replace(archive.find("function"), readerOf("function again")), ErrorCode::NoError);
    ASSERT_EQ(archive.replace(archive.find("istream"), std::make_unique<std::stringstream>("istream again")),
              ErrorCode::NoError);
    ASSERT_EQ(archive.close(), ErrorCode::NoError);
    EXPECT_TRUE(lambdaRead);

    Archive reopened;
    ASSERT_EQ(reopened.open(path("forms.zip"), false), ErrorCode::NoError);
    // The contents after the replacements: the three entries replaced above end in "again", and
    // the others keep what they were added with.
    const std::vector<std::pair<std::string, std::string>> expected = {
        {"buffer", "buffer again"}, {"folder/", ""}, {name, ""}, {"function", "function again"},
        {"reader", "reader"}, {"istringstream", "istringstream"}, {"istream", "istream again"},
        {"view reader", "view reader"}, {"view stream", "view stream"}, {"view buffer", "view buffer"},
    };
    for (const auto& [entry, bytes] : expected) {
        SCOPED_TRACE(entry);
        ErrorCode result;
        EXPECT_EQ(contentOf(reopened, entry, result), bytes);
        EXPECT_EQ(result, ErrorCode::NoError);
    }
    EntryInfo folder;
    ASSERT_EQ(reopened.stat(reopened.find("folder/"), folder), ErrorCode::NoError);
    // The name with its trailing slash and the empty buffer must come back as a folder, not as an
    // empty file.
    EXPECT_EQ(folder.kind, EntryInfo::Kind::Folder);
}

} // namespace
