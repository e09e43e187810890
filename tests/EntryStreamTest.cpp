// Reading an entry by pulling: read() in pieces of any size and the
// std::istream over it give what readChunks gives, with its checks (CRC-32,
// the declared size, passwords) and its failures, on archives of Info-ZIP,
// Python and 7-Zip (Deflate64 included); the stream keeps its archive, and a
// close under it ends the reads safely.
#include "zip/EntryStream.h"

#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "TestSupport.h"

using testing_support::fixture;
using testing_support::TempDirTest;
using Zip::Archive;
using Zip::ArchiveIterator;
using Zip::Buffer;
using Zip::EntryStream;
using Zip::ErrorCode;

namespace {

using EntryStreamTest = TempDirTest;

// The tables of two tests use this for both encrypted Deflate64 fixtures, so it changes in step
// with them.
const char* const deflate64Password = "s3cret pass";

// What readChunks gives of an entry, and how it ended.
struct Chunked {
    // After a failure this still holds the bytes handed over before it, so a case can compare
    // partial content too.
    std::string content;
    ErrorCode error;
    std::string reason;
};

// The reference the other reads are measured against. The callback accepts each piece by returning
// true, so an error recorded here comes from readChunks and not from the callback giving up.
Chunked readChunked(const Archive& archive, const ArchiveIterator& it) {
    Chunked read;
    read.error = archive.readChunks(it, [&](const char* bytes, std::size_t size) {
        read.content.append(bytes, size);
        return true;
    });
    // Taken straight after the read, since the reason belongs to the archive and a later call on
    // it, such as a read by the stream under test, can replace it.
    read.reason = archive.getErrorReason();
    return read;
}

// Everything read() gives in pieces of size, and the error that ended it.
std::pair<std::string, ErrorCode> readAll(EntryStream& entry, std::size_t size) {
    std::string content;
    // size must be at least 1: a read of no bytes answers 0, which the loop below takes for the
    // end of the entry.
    std::vector<char> piece(size);
    for (;;) {
        // A positive answer is a count of bytes and may be less than asked for, 0 is the end and a
        // negative one a failure.
        const std::ptrdiff_t n = entry.read(piece.data(), piece.size());
        if (n <= 0) {
            // Both ways of ending are checked in one comparison: a negative answer must come with
            // an error set, and 0 with NoError. A 0 that hides an error, or a -1 without one,
            // fails the calling test.
            EXPECT_EQ(n < 0, entry.error() != ErrorCode::NoError);
            return {content, entry.error()};
        }
        // n is above 0 here, so the cast to an unsigned type cannot turn a -1 into a huge count.
        EXPECT_LE(static_cast<std::size_t>(n), size);
        content.append(piece.data(), static_cast<std::size_t>(n));
    }
}

// Gives no sign of how the reading ended: a failure stops the loop just as the end does, so
// callers look at bad(), eof() or error() afterwards.
std::string readThroughStream(EntryStream& entry) {
    std::string content;
    char piece[4096];
    std::istream& in = entry.stream();
    // A last piece shorter than the buffer sets eofbit and failbit, so the read counts as false
    // although bytes arrived; gcount() keeps them. With 5000 bytes the first read gives 4096, the
    // second is false with a gcount of 904 and is still appended, and the third gives 0 and ends
    // the loop.
    while (in.read(piece, sizeof piece) || in.gcount() > 0) {
        content.append(piece, static_cast<std::size_t>(in.gcount()));
    }
    return content;
}

// Splits as std::getline does, to give the expected lines without a stream: "a\n\nb" gives "a", ""
// and "b", while "a\n" gives "a" alone, since start then equals the size and no empty line follows
// the last newline. Empty content gives no lines.
std::vector<std::string> linesOf(const std::string& content) {
    std::vector<std::string> lines;
    std::size_t start = 0;
    while (start < content.size()) {
        const std::size_t end = content.find('\n', start);
        if (end == std::string::npos) {
            lines.push_back(content.substr(start));
            break;
        }
        lines.push_back(content.substr(start, end - start));
        start = end + 1;
    }
    return lines;
}

// A last line without a newline is still returned, as getline then sets eofbit only; the call
// after it extracts nothing, fails and ends the loop.
std::vector<std::string> linesThroughGetline(EntryStream& entry) {
    std::vector<std::string> lines;
    std::string line;
    while (std::getline(entry.stream(), line)) {
        lines.push_back(line);
    }
    return lines;
}

// Small, odd and large pieces, around libzip's and the istream's own.
const std::size_t pieceSizes[] = {1, 7, 4093, 65536, std::size_t{1} << 20};

// Each entry is read once by readChunks, then by a fresh stream for each piece size, then twice
// through the istream of one more stream: in blocks, and after a second open by lines. All of them
// must agree with the first.
TEST_F(EntryStreamTest, GivesWhatReadChunksGivesInPiecesOfAnySize) {
    const struct {
        const char* fixture;
        const char* password;
    } archives[] = {
        {"sizes.zip", ""}, // Python: deflated and stored, 0 to 32768 bytes
        {"infozip-tree.zip", ""}, // Info-ZIP: folders, an empty file, a deflated one
        {"infozip-streamed.zip", ""}, // Info-ZIP to a pipe: data descriptors
        {"7zip-unix.zip", ""}, // 7-Zip: links and small stored files
        {"encrypted.zip", "password"}, // Info-ZIP traditional encryption
        {"deflate64.zip", ""}, // 7-Zip Deflate64, entries up to 201000 bytes
        {"deflate64-zipcrypto.zip", deflate64Password},
        {"deflate64-aes.zip", deflate64Password}, // AE-2, CRC field 0
    };
    for (const auto& a : archives) {
        SCOPED_TRACE(a.fixture);
        // AES may be absent from the libzip in use, and its archive could then not be read at all.
        // The other encrypted archives are still tested.
        if (std::string(a.fixture) == "deflate64-aes.zip" &&
            !Archive::isEncryptionSupported(Zip::EncryptionMethod::Aes256)) {
            continue;
        }
        Archive archive;
        ASSERT_EQ(archive.open(fixture(a.fixture), false), ErrorCode::NoError);
        // Used by readChunks and by the open() that takes no password, so it has to be set before
        // either. An empty one stands for no password.
        archive.setDefaultPassword(a.password);
        // An archive without entries would let the loop below pass with nothing compared.
        ASSERT_GT(archive.size(), 0u);
        for (auto it = archive.begin(); it != archive.end(); ++it) {
            SCOPED_TRACE(archive.getName(it));
            const Chunked expected = readChunked(archive, it);
            // Folders and empty files count as well: they have to read without an error, giving no
            // bytes.
            ASSERT_EQ(expected.error, ErrorCode::NoError);
            for (const std::size_t size : pieceSizes) {
                SCOPED_TRACE("pieces of " + std::to_string(size));
                EntryStream entry;
                ASSERT_EQ(entry.open(archive, it), ErrorCode::NoError);
                EXPECT_TRUE(entry.isOpen());
                const auto [content, error] = readAll(entry, size);
                EXPECT_EQ(error, ErrorCode::NoError);
                // Comparing inside EXPECT_TRUE keeps a mismatch from printing both contents, which
                // run to 201000 bytes here.
                EXPECT_TRUE(content == expected.content);
                // Once at the end, asking for nothing with a null pointer answers 0 and is no
                // error.
                EXPECT_EQ(entry.read(nullptr, 0), 0);
                // Reaching the end does not close the stream; it stays open until close(), a
                // failed open() or a move away from it.
                EXPECT_TRUE(entry.isOpen());
            }
            EntryStream entry;
            ASSERT_EQ(entry.open(archive, it), ErrorCode::NoError);
            EXPECT_TRUE(readThroughStream(entry) == expected.content);
            // badbit marks a failed read. failbit is no use here, as the last short block sets it
            // on a good entry too.
            EXPECT_FALSE(entry.stream().bad());
            EXPECT_TRUE(entry.stream().eof());
            ASSERT_EQ(entry.open(archive, it), ErrorCode::NoError) << "opened again, from the first byte";
            // The read to the end left eofbit and failbit set; unless open() cleared them, getline
            // would give no line at all.
            EXPECT_TRUE(entry.stream().good());
            EXPECT_TRUE(linesThroughGetline(entry) == linesOf(expected.content));
        }
    }
}

// One stream is opened on entries in turn, each time before the earlier one is read to its end, to
// show that neither bytes nor state flags carry over.
TEST_F(EntryStreamTest, AnotherOpenStartsTheIstreamAfresh) {
    Archive archive;
    ASSERT_EQ(archive.open(fixture("deflate64.zip"), false), ErrorCode::NoError);
    const std::string repeats = readChunked(archive, archive.find("repeats.bin")).content;
    EntryStream entry;
    ASSERT_EQ(entry.open(archive, archive.find("runs.bin")), ErrorCode::NoError);
    char some[10];
    // Only ten bytes are taken, so any others the istream has read ahead from runs.bin would turn
    // up at the front of repeats.bin after the next open.
    ASSERT_TRUE(entry.stream().read(some, sizeof some));
    EXPECT_EQ(std::string(some, sizeof some), "xxxxxxxxxx");
    ASSERT_EQ(entry.open(archive, archive.find("repeats.bin")), ErrorCode::NoError);
    EXPECT_TRUE(readThroughStream(entry) == repeats) << "nothing of runs.bin is left in the istream";
    ASSERT_EQ(entry.open(archive, archive.find("runs.bin")), ErrorCode::NoError);
    ASSERT_TRUE(entry.stream().read(some, sizeof some));
    entry.close();
    // The istream may still be used after close(), but bytes buffered from runs.bin are no longer
    // given.
    EXPECT_EQ(entry.stream().get(), std::char_traits<char>::eof());
    EXPECT_TRUE(entry.stream().bad()) << "open on nothing";
}

// The rows are 25 to 34 bytes long and come to about 650000 bytes, so their ends fall at shifting
// places in whatever blocks the stream reads, and a row cut by a block's end must be joined again.
TEST_F(EntryStreamTest, GetlineReadsRowsAcrossPieces) {
    std::string rows;
    for (int row = 0; row < 20000; ++row) {
        rows += std::to_string(row) + ",name " + std::to_string(row * 7) + ",\"quoted, field\"\n";
    }
    // Ends the entry in the middle of a line, which makes 20001 lines out of 20000 newlines.
    rows += "last row without a newline";
    {
        Archive archive;
        ASSERT_EQ(archive.open(path("rows.zip"), true), ErrorCode::NoError);
        ASSERT_EQ(archive.add("rows.csv", Buffer::createFromString(rows)), ErrorCode::NoError);
        ASSERT_EQ(archive.close(), ErrorCode::NoError);
    }
    Archive archive;
    ASSERT_EQ(archive.open(path("rows.zip"), false), ErrorCode::NoError);
    EntryStream entry;
    ASSERT_EQ(entry.open(archive, archive.find("rows.csv")), ErrorCode::NoError);
    const std::vector<std::string> lines = linesThroughGetline(entry);
    // Stops the test on a wrong count, since the fixed indexes below would otherwise reach outside
    // the vector.
    ASSERT_EQ(lines.size(), 20001u);
    EXPECT_EQ(lines[0], "0,name 0,\"quoted, field\"");
    EXPECT_EQ(lines[19999], "19999,name 139993,\"quoted, field\"");
    EXPECT_EQ(lines[20000], "last row without a newline");
    EXPECT_TRUE(linesOf(rows) == lines);
    EXPECT_FALSE(entry.stream().bad());
    // getline stops in the same way at a failure and at the end; this and bad() show that it was
    // the end.
    EXPECT_EQ(entry.error(), ErrorCode::NoError);
}

// Each damaged archive is read by readChunks first, to settle the error and its reason, and then
// by the stream in several piece sizes and through the istream, which must fail with the same
// error.
TEST_F(EntryStreamTest, FailsAsReadChunksFails) {
    const struct {
        const char* fixture;
        const char* entry;
        ErrorCode::Value error;
        // The most bytes any read may give before the failure.
        std::size_t mostBytes;
    } cases[] = {
        {"bad-crc.zip", "bad.bin", ErrorCode::CrcError, 100},
        {"bad-deflate.zip", "broken.txt", ErrorCode::ZlibError, 0},
        {"overlong-deflated.zip", "bomb.txt", ErrorCode::Inconsistent, 1000},
        {"overlong-stored.zip", "bomb.txt", ErrorCode::Inconsistent, 1000},
        {"deflate64-damaged.zip", "far.bin", ErrorCode::ZlibError, 0},
        {"deflate64-truncated.zip", "far.bin", ErrorCode::PrematureEof, 100000},
        {"deflate64-crc.zip", "far.bin", ErrorCode::CrcError, 100000},
        {"deflate64-size.zip", "far.bin", ErrorCode::Inconsistent, 99999},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.fixture);
        Archive archive;
        ASSERT_EQ(archive.open(fixture(c.fixture), false), ErrorCode::NoError);
        const ArchiveIterator it = archive.find(c.entry);
        // A missing entry would be refused as an invalid argument, which says nothing about the
        // damage under test.
        ASSERT_NE(it, archive.end());
        const Chunked expected = readChunked(archive, it);
        // Checked against the table as well, so that the two ways of reading cannot agree on a
        // wrong error.
        ASSERT_EQ(expected.error, c.error);
        // 999 and 1000 lie on either side of the limit of the overlong entries: with 1000 declared
        // bytes, pieces of 999 leave one byte for a second read, while pieces of 1000 can end
        // exactly where the surplus begins. 65536 asks for more than is declared at once.
        for (const std::size_t size : {std::size_t{1}, std::size_t{999}, std::size_t{1000}, std::size_t{65536}}) {
            SCOPED_TRACE("pieces of " + std::to_string(size));
            EntryStream entry;
            ASSERT_EQ(entry.open(archive, it), ErrorCode::NoError);
            const auto [content, error] = readAll(entry, size);
            EXPECT_EQ(error, c.error);
            EXPECT_LE(content.size(), c.mostBytes);
            // A failed read of the stream is recorded on its archive as well, where the reason and
            // the message are found; the stream itself gives the code.
            EXPECT_EQ(archive.getErrorReason(), expected.reason);
            EXPECT_NE(archive.getErrorMessage().find(c.entry), std::string::npos) << archive.getErrorMessage();
            char byte = 0;
            EXPECT_EQ(entry.read(&byte, 1), -1) << "every later read fails too";
            EXPECT_EQ(entry.error(), c.error);
        }
        EntryStream entry;
        ASSERT_EQ(entry.open(archive, it), ErrorCode::NoError);
        // Only an upper bound, as the istream need not hand on the bytes that came just before a
        // failure.
        EXPECT_LE(readThroughStream(entry).size(), c.mostBytes);
        EXPECT_TRUE(entry.stream().bad()) << "a failure never passes for the end";
        EXPECT_EQ(entry.error(), c.error);
    }
}

// The failure cases above only bound the bytes given; here the count must be exact. Content that
// runs past its declared size is given up to that size, whatever the pieces, and only then does a
// read fail.
TEST_F(EntryStreamTest, TheDeclaredSizeIsALimitAndEveryDeclaredByteComesFirst) {
    for (const std::string name : {"overlong-deflated.zip", "overlong-stored.zip", "deflate64-size.zip"}) {
        SCOPED_TRACE(name);
        Archive archive;
        ASSERT_EQ(archive.open(fixture(name), false), ErrorCode::NoError);
        // The Deflate64 archive names its entry differently from the other two.
        const ArchiveIterator it = name == "deflate64-size.zip" ? archive.find("far.bin") : archive.find("bomb.txt");
        Zip::EntryInfo info;
        // The size comes from the archive's own record of the entry, so the expected count and the
        // number in the message need no constants here.
        ASSERT_EQ(archive.stat(it, info), ErrorCode::NoError);
        for (const std::size_t size : pieceSizes) {
            SCOPED_TRACE("pieces of " + std::to_string(size));
            EntryStream entry;
            ASSERT_EQ(entry.open(archive, it), ErrorCode::NoError);
            const auto [content, error] = readAll(entry, size);
            EXPECT_EQ(error, ErrorCode::Inconsistent);
            EXPECT_EQ(content.size(), info.size);
            EXPECT_EQ(archive.getErrorReason(),
                      "the content is longer than the " + std::to_string(info.size) + " bytes its entry declares");
        }
    }
}

// Every case sets a default password and may give another to open(). A given one wins even when it
// is wrong or empty, and a password that does not fit is refused by open(), before any read.
TEST_F(EntryStreamTest, DecryptsWithTheDefaultPasswordOrOneGiven) {
    struct Archived {
        const char* fixture;
        const char* entry;
        const char* password;
    };
    const Archived archives[] = {
        {"encrypted.zip", "secret.txt", "password"},
        {"deflate64-zipcrypto.zip", "far.bin", deflate64Password},
        {"deflate64-aes.zip", "runs.bin", deflate64Password},
    };
    struct Case {
        const char* what;
        // "right" stands for the archive's password.
        const char* defaultPassword;
        // Null: opened with the default.
        const char* given;
        // 0 for a case that opens. Otherwise this tells a missing password from a wrong one, for
        // which open() gives the same code.
        int libzipError;
    };
    // "wrong" is tried on traditional encryption too, which checks a password against very little
    // data, so another word put here could happen to pass at open() and fail only later.
    const Case cases[] = {
        {"none at all", "", nullptr, ZIP_ER_NOPASSWD},
        {"a wrong default", "wrong", nullptr, ZIP_ER_WRONGPASSWD},
        {"a wrong one given over the right default", "right", "wrong", ZIP_ER_WRONGPASSWD},
        {"none given over the right default", "right", "", ZIP_ER_NOPASSWD},
        {"the right default", "right", nullptr, 0},
        {"the right one given over a wrong default", "wrong", "right", 0},
    };
    for (const Archived& a : archives) {
        SCOPED_TRACE(a.fixture);
        if (std::string(a.fixture) == "deflate64-aes.zip" &&
            !Archive::isEncryptionSupported(Zip::EncryptionMethod::Aes256)) {
            continue;
        }
        // Turns "right" into the password of the archive at hand and leaves other words as they
        // are, the empty one included, so one table serves all the archives.
        const auto password = [&a](const char* named) {
            return std::string(named) == "right" ? std::string(a.password) : std::string(named);
        };
        Archive archive;
        ASSERT_EQ(archive.open(fixture(a.fixture), false), ErrorCode::NoError);
        archive.setDefaultPassword(a.password);
        const ArchiveIterator it = archive.find(a.entry);
        // Read while the right default is set; the cases below replace it on the same archive.
        const Chunked expected = readChunked(archive, it);
        ASSERT_EQ(expected.error, ErrorCode::NoError);
        for (const Case& c : cases) {
            SCOPED_TRACE(c.what);
            archive.setDefaultPassword(password(c.defaultPassword));
            EntryStream entry;
            // The two overloads are kept apart because null and "" mean different things: null
            // leaves the choice to the default, while "" is given as no password and does not fall
            // back on it. A null must not reach the lambda either, as it builds a std::string from
            // its argument.
            const ErrorCode opened =
                c.given != nullptr ? entry.open(archive, it, password(c.given)) : entry.open(archive, it);
            if (c.libzipError != 0) {
                EXPECT_EQ(opened, ErrorCode::CompressionNotSupported);
                EXPECT_EQ(archive.getLibzipError(), c.libzipError);
                EXPECT_FALSE(entry.isOpen());
                char byte = 0;
                EXPECT_EQ(entry.read(&byte, 1), -1);
                continue;
            }
            ASSERT_EQ(opened, ErrorCode::NoError);
            EXPECT_TRUE(readAll(entry, 4093).first == expected.content);
        }
    }
}

// Covers a stream that was never opened, an archive that is not open, and entries that have
// nothing to read; for the entries, readChunks must answer with the same code.
TEST_F(EntryStreamTest, RefusesWhatReadChunksRefuses) {
    const std::string archivePath = path("refusals.zip");
    {
        Archive archive;
        ASSERT_EQ(archive.open(archivePath, true), ErrorCode::NoError);
        ASSERT_EQ(archive.add("kept", Buffer::createFromString("kept content")), ErrorCode::NoError);
        ASSERT_EQ(archive.add("gone", Buffer::createFromString("removed")), ErrorCode::NoError);
        ASSERT_EQ(archive.close(), ErrorCode::NoError);
    }
    EntryStream entry;
    char byte = 0;
    EXPECT_EQ(entry.read(&byte, 1), -1) << "open on nothing";
    EXPECT_EQ(entry.error(), ErrorCode::InvalidArgument);
    EXPECT_FALSE(entry.isOpen());
    // Closing a stream that has nothing open is allowed, and the same stream is opened further
    // down.
    entry.close();

    Archive closed;
    EXPECT_EQ(entry.open(closed, closed.begin()), ErrorCode::ArchiveClosed);

    Archive archive;
    ASSERT_EQ(archive.open(archivePath, false), ErrorCode::NoError);
    // Found before the removal and kept, so that it still points at the entry once it is removed.
    const ArchiveIterator gone = archive.find("gone");
    ASSERT_EQ(archive.remove(gone), ErrorCode::NoError);
    // The archive is not closed after this, so the content is only pending and the file holds none
    // of it yet.
    ASSERT_EQ(archive.add("new", Buffer::createFromString("pending")), ErrorCode::NoError);
    const struct {
        const char* what;
        ArchiveIterator it;
        ErrorCode::Value error;
    } cases[] = {
        {"an index outside the table", ArchiveIterator(99, archive, false), ErrorCode::InvalidArgument},
        {"no entry", archive.find("missing"), ErrorCode::InvalidArgument},
        {"a removed entry", gone, ErrorCode::EntryDeleted},
        {"content not yet written", archive.find("new"), ErrorCode::EntryChanged},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // Opened anew in each round, so that the failed open that follows has something to close.
        ASSERT_EQ(entry.open(archive, archive.find("kept")), ErrorCode::NoError);
        EXPECT_EQ(entry.open(archive, c.it), c.error);
        EXPECT_EQ(readChunked(archive, c.it).error, c.error);
        EXPECT_FALSE(entry.isOpen()) << "a failed open closes what was open";
        EXPECT_EQ(entry.read(&byte, 1), -1);
    }
}

// Two questions of lifetime: what the stream keeps alive when the caller's archive goes away, and
// what becomes of its reads when the archive is closed explicitly.
TEST_F(EntryStreamTest, KeepsItsArchiveAndEndsSafelyWhenItIsClosed) {
    const std::string archivePath = copyOfFixture("deflate64.zip");
    EntryStream entry;
    {
        Archive archive;
        ASSERT_EQ(archive.open(archivePath, false), ErrorCode::NoError);
        ASSERT_EQ(entry.open(archive, archive.find("runs.bin")), ErrorCode::NoError);
    }
    // The last caller's handle went with the block; the stream's keeps the
    // archive open, and moves with the stream.
    EntryStream moved(std::move(entry));
    EXPECT_FALSE(entry.isOpen());
    // Held across the move below: the istream itself goes along with the stream, so a reference a
    // caller already has stays good.
    std::istream& shown = moved.stream();
    EntryStream assigned;
    assigned = std::move(moved);
    EXPECT_EQ(&assigned.stream(), &shown);
    // A move onto itself must leave the entry open; releasing the target's state first would lose
    // it, and the read below would fail.
    assigned = std::move(assigned);
    EXPECT_TRUE(assigned.isOpen());
    const std::string runs = readThroughStream(assigned);
    // 200000 times 'x' and 1000 bytes more, so the whole entry is read after its caller's archive
    // has gone.
    EXPECT_EQ(runs.size(), 201000u);
    EXPECT_EQ(runs.substr(0, 200000), std::string(200000, 'x'));
    // Its archive goes with it: on Windows the file open beneath would keep
    // the writes below from renaming over it.
    assigned.close();

    // libzip writes no archive while an entry is open on it: a close with a
    // change answers InternalError (ZIP_ER_INUSE) and keeps the change, and
    // the stream reads on. A close without changes, and one that opens the
    // archive again, end the stream's reads with ZipClosed; closing the
    // stream afterwards frees nothing twice (the ASan build checks).
    {
        Archive archive;
        ASSERT_EQ(archive.open(archivePath, false), ErrorCode::NoError);
        // 5000 bytes, so that the two reads of 1000 further down leave some unread.
        ASSERT_EQ(archive.add("stored.txt", Buffer::createFromString(std::string(5000, 's'))), ErrorCode::NoError);
        ASSERT_EQ(archive.setCompression(archive.find("stored.txt"), Zip::CompressionMethod::Store),
                  ErrorCode::NoError);
        ASSERT_EQ(archive.close(), ErrorCode::NoError);
    }
    // One entry is Deflate64 and the other stored, so the closes are tried with and without a
    // decompressor at work.
    for (const char* name : {"far.bin", "stored.txt"}) {
        for (const bool openAgain : {false, true}) {
            SCOPED_TRACE(std::string(name) + (openAgain ? ", opened again" : ", closed"));
            Archive archive;
            ASSERT_EQ(archive.open(archivePath, false), ErrorCode::NoError);
            // Read before the stream opens and before any change, to compare with both the
            // stream's second piece and the final read.
            const Chunked expected = readChunked(archive, archive.find(name));
            EntryStream stream;
            ASSERT_EQ(stream.open(archive, archive.find(name)), ErrorCode::NoError);
            std::vector<char> some(1000);
            // Bytes 0 to 999. The stream is left in the middle of the entry, where the refused
            // close must not move it.
            ASSERT_EQ(stream.read(some.data(), some.size()), 1000);
            ASSERT_EQ(archive.add("later.txt", Buffer::createFromString("added while a stream was open")),
                      ErrorCode::NoError);
            EXPECT_EQ(archive.close(), ErrorCode::InternalError);
            EXPECT_EQ(archive.getLibzipError(), ZIP_ER_INUSE);
            ASSERT_FALSE(archive.isClosed());
            EXPECT_NE(archive.find("later.txt"), archive.end()) << "the change is kept";
            ASSERT_EQ(stream.read(some.data(), some.size()), 1000);
            // Bytes 1000 to 1999: the stream went on from its place, neither starting over nor
            // skipping.
            EXPECT_TRUE(std::string(some.data(), some.size()) == expected.content.substr(1000, 1000));
            // With the change dropped there is nothing to write, so the close below succeeds
            // although the entry is still open. It also leaves the file as it was for the next
            // round.
            ASSERT_EQ(archive.unchangeAll(), ErrorCode::NoError);
            ASSERT_EQ(archive.close(), ErrorCode::NoError);
            if (openAgain) {
                ASSERT_EQ(archive.open(archivePath, false), ErrorCode::NoError);
            }
            // Entry data remains, so -1 is due to the close and is not the end. Opening the same
            // archive again does not revive the stream.
            EXPECT_EQ(stream.read(some.data(), some.size()), -1);
            EXPECT_EQ(stream.error(), ErrorCode::ZipClosed);
            // Failed reads do not close the stream either; that is left to the call below.
            EXPECT_TRUE(stream.isOpen());
            stream.close();
            EXPECT_FALSE(stream.isOpen());
            EXPECT_EQ(stream.read(some.data(), some.size()), -1);
            if (openAgain) {
                // Closing the old stream must not disturb what the archive opened since.
                EXPECT_TRUE(readChunked(archive, archive.find(name)).content == expected.content);
            }
        }
    }
    // With no stream open, the change is written.
    Archive archive;
    ASSERT_EQ(archive.open(archivePath, false), ErrorCode::NoError);
    // The stream closed earlier is used again, now on an archive that is about to be changed.
    ASSERT_EQ(assigned.open(archive, archive.find("far.bin")), ErrorCode::NoError);
    // Has to come before the archive's close, which would otherwise answer InternalError as in the
    // rounds above.
    assigned.close();
    ASSERT_EQ(archive.add("later.txt", Buffer::createFromString("added")), ErrorCode::NoError);
    EXPECT_EQ(archive.close(), ErrorCode::NoError);
}

} // namespace
