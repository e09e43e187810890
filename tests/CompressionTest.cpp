// New content is compressed with libdeflate at close, on as many threads as
// the archive is given; the archive must come out the same whatever their
// number, readable by other tools, with each entry stored when deflating it
// saves nothing.
#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "TestSupport.h"

namespace {

using namespace testing_support;
using Zip::Archive;
using Zip::Buffer;
using Zip::ErrorCode;

using Compression = TempDirTest;

// What libzip records for an entry, with its bytes as stored.
struct WrittenEntry {
    std::string name;
    zip_uint16_t method = 0;
    zip_uint64_t size = 0;
    zip_uint32_t crc = 0;
    // Comparing the stored bytes is stricter than comparing the content: two archives can hold the
    // same text and still have been deflated differently.
    std::string compressed;
    std::string content;
    time_t modified = 0;
    zip_uint32_t attributes = 0;

    // A field added to this struct must be added here as well, or the comparisons between thread
    // counts will pass over it.
    bool operator==(const WrittenEntry& other) const {
        return name == other.name && method == other.method && size == other.size && crc == other.crc &&
               compressed == other.compressed && content == other.content && modified == other.modified &&
               attributes == other.attributes;
    }
};

// Takes over the open file and closes it. A failed read ends the loop just as the end of the data
// does, but libzip keeps the error in the handle and returns it from zip_fclose, so the check
// there catches both a bad read and a wrong checksum.
std::string readAll(zip_file_t* file) {
    std::string bytes;
    char chunk[65536];
    zip_int64_t n;
    while ((n = zip_fread(file, chunk, sizeof chunk)) > 0) {
        bytes.append(chunk, static_cast<std::size_t>(n));
    }
    EXPECT_EQ(zip_fclose(file), 0);
    return bytes;
}

// Reads the archive with libzip directly, not through the library under test, so that a mistake
// made in both writing and reading cannot cancel itself out. Entries come back in archive order,
// which the tests use as indexes.
std::vector<WrittenEntry> writtenEntries(const std::string& path) {
    std::vector<WrittenEntry> entries;
    int error = 0;
    zip_t* za = zip_open(path.c_str(), ZIP_RDONLY, &error);
    if (za == nullptr) {
        // ASSERT cannot be used in a function that returns a value, so the failure is recorded and
        // an empty list returned.
        ADD_FAILURE() << "cannot open " << path;
        return entries;
    }
    for (zip_uint64_t i = 0; i < static_cast<zip_uint64_t>(zip_get_num_entries(za, 0)); ++i) {
        zip_stat_t stat;
        EXPECT_EQ(zip_stat_index(za, i, 0, &stat), 0);
        WrittenEntry entry;
        entry.name = stat.name;
        entry.method = stat.comp_method;
        entry.size = stat.size;
        entry.crc = stat.crc;
        entry.modified = stat.mtime;
        zip_uint8_t system = 0;
        zip_file_get_external_attributes(za, i, 0, &system, &entry.attributes);
        // The first opening gives the bytes as they lie in the archive, without inflating them;
        // the second inflates them and has libzip check the CRC.
        entry.compressed = readAll(zip_fopen_index(za, i, ZIP_FL_COMPRESSED));
        entry.content = readAll(zip_fopen_index(za, i, 0));
        entries.push_back(entry);
    }
    // Frees the archive without writing, as nothing in it was changed.
    zip_discard(za);
    return entries;
}

// Text-like content that deflates well.
std::string words(std::size_t size, unsigned seed) {
    static const char* const vocabulary[] = {"archive ", "entry ", "deflate ", "buffer ", "stream ", "index\n"};
    std::string text;
    unsigned state = seed;
    while (text.size() < size) {
        // A linear congruential generator whose unsigned arithmetic wraps by definition. Its low
        // bits repeat after short periods, so the word is picked from the bits above the
        // sixteenth.
        state = state * 1103515245u + 12345u;
        text += vocabulary[(state >> 16) % 6];
    }
    text.resize(size);
    return text;
}

TEST_F(Compression, SameArchiveWhateverTheThreadsAndStoredWhenNothingIsSaved) {
    // Memory and file content, empty, tiny, incompressible and compressible,
    // and one large enough to take a while.
    struct Content {
        std::string name;
        std::string bytes;
        bool fromFile;
        zip_uint16_t method;
    };
    // The method is what the close is expected to choose. An empty entry, a single byte and noise
    // get no smaller by deflating and are stored; the texts shrink and are deflated, wherever
    // their bytes come from.
    const std::vector<Content> contents = {
        {"empty", "", false, ZIP_CM_STORE},
        {"one-byte", "x", false, ZIP_CM_STORE},
        {"noise", patternBytes(70000, 3), false, ZIP_CM_STORE},
        {"text", words(100000, 1), false, ZIP_CM_DEFLATE},
        {"file-noise", patternBytes(5000, 9), true, ZIP_CM_STORE},
        {"file-text", words(300000, 2), true, ZIP_CM_DEFLATE},
        {"large-text", words(6u << 20, 5), true, ZIP_CM_DEFLATE},
    };
    for (const Content& content : contents) {
        // The files are written once, before the runs, so that their modification times are the
        // same in each archive compared below.
        if (content.fromFile) {
            writeFile(path(content.name), content.bytes);
        }
    }
    std::vector<std::vector<WrittenEntry>> written;
    for (const unsigned threads : {1u, 4u, 0u}) {
        SCOPED_TRACE(threads);
        const std::string archivePath = path("threads-" + std::to_string(threads) + ".zip");
        Archive archive;
        // Set while the archive is still closed, so the setting must survive the open. The value 0
        // is read back as 0 and not as a number of threads worked out from it.
        archive.setCompressionThreads(threads);
        EXPECT_EQ(archive.compressionThreads(), threads);
        ASSERT_EQ(archive.open(archivePath, true), ErrorCode::NoError);
        for (const Content& content : contents) {
            const Buffer buffer = content.fromFile ? Buffer::createFromFile(path(content.name))
                                                   : Buffer::createFromString(content.bytes);
            ASSERT_EQ(archive.add(content.name, buffer), ErrorCode::NoError);
        }
        ASSERT_EQ(archive.close(), ErrorCode::NoError);
        // Each run's entries are kept until the end, because the runs are compared with one
        // another as well as with the expected content.
        written.push_back(writtenEntries(archivePath));
        ASSERT_EQ(written.back().size(), contents.size());
        for (std::size_t i = 0; i < contents.size(); ++i) {
            SCOPED_TRACE(contents[i].name);
            EXPECT_EQ(written.back()[i].method, contents[i].method);
            EXPECT_TRUE(written.back()[i].content == contents[i].bytes);
        }
        if (ZIPKIT_HOST_TOOLS) {
            EXPECT_EQ(pythonTestZip(archivePath), "ok\n");
            int status = -1;
            // With -t, unzip checks the entries without extracting them, and an exit status of 0
            // means that it found no error.
            run("unzip -tqq '" + archivePath + "'", &status);
            EXPECT_EQ(status, 0);
        }
    }
    // Memory buffers take their time from the moment they are added, so only
    // the file entries are compared whole; the others by everything else.
    for (std::size_t run = 1; run < written.size(); ++run) {
        for (std::size_t i = 0; i < contents.size(); ++i) {
            SCOPED_TRACE(contents[i].name);
            // A copy, so that aligning the time changes neither run's record. For a memory entry
            // the time is taken over from the other run, and the remaining fields must then match
            // by themselves.
            WrittenEntry first = written[0][i];
            if (!contents[i].fromFile) {
                first.modified = written[run][i].modified;
            }
            EXPECT_TRUE(first == written[run][i]);
        }
    }
}

TEST_F(Compression, ReplacedContentAndTheLastHolderWriteCompressed) {
    const std::string archivePath = path("replaced.zip");
    {
        Archive archive;
        ASSERT_EQ(archive.open(archivePath, true), ErrorCode::NoError);
        ASSERT_EQ(archive.add("first", Buffer::createFromString(words(50000, 1))), ErrorCode::NoError);
        ASSERT_EQ(archive.add("second", Buffer::createFromString("short")), ErrorCode::NoError);
        ASSERT_EQ(archive.close(), ErrorCode::NoError);
    }
    const std::string replacement = words(80000, 7);
    {
        Archive archive;
        archive.setCompressionThreads(3);
        ASSERT_EQ(archive.open(archivePath, false), ErrorCode::NoError);
        // Replacing keeps the entry's index, so first is still entry 0 when the file is read back.
        ASSERT_EQ(archive.replace(archive.find("first"), Buffer::createFromString(replacement)), ErrorCode::NoError);
        // No close: the last holder writes the archive.
    }
    const std::vector<WrittenEntry> entries = writtenEntries(archivePath);
    ASSERT_EQ(entries.size(), 2u);
    EXPECT_EQ(entries[0].method, ZIP_CM_DEFLATE);
    // The replacement has 80000 bytes, so fewer than 40000 may be stored. That shows real
    // compression and not just the method number.
    EXPECT_LT(entries[0].compressed.size(), replacement.size() / 2);
    EXPECT_TRUE(entries[0].content == replacement);
    // The entry that was not touched has to survive the rewriting of the archive around it.
    EXPECT_EQ(entries[1].content, "short");
}

TEST_F(Compression, ContentThatCannotBeReadFailsTheCloseAndKeepsEveryChange) {
    const std::string archivePath = path("failing.zip");
    const std::string source = path("source.txt");
    writeFile(source, words(20000, 4));
    Archive archive;
    archive.setCompressionThreads(2);
    ASSERT_EQ(archive.open(archivePath, true), ErrorCode::NoError);
    ASSERT_EQ(archive.add("kept", Buffer::createFromString(words(40000, 8))), ErrorCode::NoError);
    ASSERT_EQ(archive.add("vanishing", Buffer::createFromFile(source)), ErrorCode::NoError);
    // The buffer has been added but its file is read again at the close, so removing the file now
    // makes the close fail and not the add.
    fs::remove(fs::u8path(source));
    EXPECT_NE(archive.close(), ErrorCode::NoError);
    EXPECT_TRUE(archive.isOpened());
    // The compressed entry survives the failed close; the file comes back.
    writeFile(source, "back again");
    // The same pending changes are written without being made again. The file now has 10 bytes
    // where it had 20000 when added, so the close has to go by the present content and not by the
    // earlier size.
    ASSERT_EQ(archive.close(), ErrorCode::NoError);
    const std::vector<WrittenEntry> entries = writtenEntries(archivePath);
    ASSERT_EQ(entries.size(), 2u);
    EXPECT_EQ(entries[0].method, ZIP_CM_DEFLATE);
    EXPECT_TRUE(entries[0].content == words(40000, 8));
    EXPECT_EQ(entries[1].content, "back again");
}

TEST_F(Compression, ManyEntriesThroughAFewThreadsComeOutAsOnOne) {
    // More entries than the threads hold ahead of the write, small and
    // large, compressible and not, from memory and from files.
    struct Content {
        std::string name;
        std::string bytes;
        bool fromFile;
    };
    std::vector<Content> contents;
    for (unsigned i = 0; i < 120; ++i) {
        // Every ninth entry has 1572864 bytes plus its index, well over a MiB. The others grow
        // with the index from 1700 bytes for entry 1 to 84300 for entry 119, so neighbours differ
        // in length and finish at different times.
        const std::size_t size = i % 9 == 0 ? (3u << 19) + i : 1000u + 700u * i;
        // One entry in four is noise and one in three comes from a file. Multiples of nine are
        // also multiples of three, so the large entries all come from files; entry 27 is large,
        // noise and from a file at once.
        Content content{"entry" + std::to_string(i), i % 4 == 3 ? patternBytes(size, i) : words(size, i), i % 3 == 0};
        if (content.fromFile) {
            writeFile(path(content.name), content.bytes);
        }
        contents.push_back(std::move(content));
    }
    std::vector<std::vector<WrittenEntry>> written;
    for (const unsigned threads : {1u, 2u, 3u}) {
        SCOPED_TRACE(threads);
        const std::string archivePath = path("many-" + std::to_string(threads) + ".zip");
        Archive archive;
        archive.setCompressionThreads(threads);
        ASSERT_EQ(archive.open(archivePath, true), ErrorCode::NoError);
        for (const Content& content : contents) {
            const Buffer buffer = content.fromFile ? Buffer::createFromFile(path(content.name))
                                                   : Buffer::createFromString(content.bytes);
            ASSERT_EQ(archive.add(content.name, buffer), ErrorCode::NoError);
        }
        ASSERT_EQ(archive.close(), ErrorCode::NoError);
        written.push_back(writtenEntries(archivePath));
        ASSERT_EQ(written.back().size(), contents.size());
        for (std::size_t i = 0; i < contents.size(); ++i) {
            SCOPED_TRACE(contents[i].name);
            // Noise is stored, but over a MiB it is deflated in chunks as it
            // is written, and stays deflated.
            const bool stored = i % 4 == 3 && contents[i].bytes.size() <= (1u << 20);
            // Entry 3 is noise of 3100 bytes and must be stored. Entry 27 is noise too, but with
            // 1572891 bytes it exceeds 1048576 and must stay deflated.
            EXPECT_EQ(written.back()[i].method, stored ? ZIP_CM_STORE : ZIP_CM_DEFLATE);
            EXPECT_TRUE(written.back()[i].content == contents[i].bytes);
            // The first run, on one thread, is the reference and has nothing to be compared with.
            // Later runs must match it in the stored bytes too, not only in the content.
            if (written.size() > 1) {
                WrittenEntry first = written[0][i];
                if (!contents[i].fromFile) {
                    first.modified = written.back()[i].modified;
                }
                EXPECT_TRUE(first == written.back()[i]);
            }
        }
    }
}

// Whether two files hold the same bytes, read a piece at a time.
bool sameFiles(const std::string& one, const std::string& other) {
    std::ifstream a(fs::u8path(one), std::ios::binary);
    std::ifstream b(fs::u8path(other), std::ios::binary);
    std::vector<char> pieceA(1 << 20);
    std::vector<char> pieceB(1 << 20);
    // A read that comes up short puts its stream in a failed state, so the loop ends after the
    // last piece. When a file's length is a whole number of pieces, one more read returns nothing,
    // and two such empty pieces compare equal.
    while (a && b) {
        a.read(pieceA.data(), static_cast<std::streamsize>(pieceA.size()));
        b.read(pieceB.data(), static_cast<std::streamsize>(pieceB.size()));
        // The counts are compared first, so the byte comparison runs over the same length in both
        // pieces and ignores what an earlier, longer read left behind them.
        if (a.gcount() != b.gcount() ||
            !std::equal(pieceA.begin(), pieceA.begin() + a.gcount(), pieceB.begin())) {
            return false;
        }
    }
    // Both must have ended together; a file that still has bytes to give is longer than the other.
    return !a && !b;
}

TEST_F(Compression, ContentLargerThanAChunkIsDeflatedInChunksTheSameOnAnyThreads) {
    // Over a MiB, from a file: numbered blocks of text, further apart than
    // deflate looks back, so a chunk joined wrongly shows.
    const std::size_t blockSize = 65536;
    // This is 25362509 bytes: 387 whole blocks and 77 bytes more. It is no multiple of a block or
    // of a MiB, so the last piece of the entry is a short one.
    const std::size_t size = (std::size_t{24} << 20) + 3 * blockSize + 77;
    const std::string block = words(blockSize, 11);
    // Any block can be made again from its number alone, so the large content need not be kept in
    // memory for the comparison.
    const auto blockAt = [&](std::size_t number) {
        std::string bytes = block;
        const std::string label = "block " + std::to_string(number) + "\n";
        // The label replaces as many bytes as it has, which keeps the block's length. Its place
        // moves with the number: block 10 carries its 9 bytes at offset 10. Blocks thus differ,
        // and deflate, which looks back 32768 bytes, cannot reach the same place in the block
        // before.
        bytes.replace(number % (blockSize - label.size()), label.size(), label);
        return bytes;
    };
    const std::string source = path("large.txt");
    {
        std::ofstream out(fs::u8path(source), std::ios::binary);
        for (std::size_t written = 0, number = 0; written < size; written += blockSize, ++number) {
            const std::string bytes = blockAt(number);
            // The last block is cut to what is left of the size, here 77 bytes.
            out.write(bytes.data(), static_cast<std::streamsize>(std::min(blockSize, size - written)));
        }
        ASSERT_TRUE(out.good());
    }
    const std::string smallSource = path("small.txt");
    writeFile(smallSource, words(5000, 3));
    const auto archivePath = [&](unsigned threads) { return path("large-" + std::to_string(threads) + ".zip"); };
    for (const unsigned threads : {1u, 4u}) {
        SCOPED_TRACE(threads);
        Archive archive;
        archive.setCompressionThreads(threads);
        // Chosen before the open, so the default must carry over to the entries added afterwards.
        ASSERT_EQ(archive.setDefaultCompression(Zip::CompressionMethod::Deflate, 1), ErrorCode::NoError);
        ASSERT_EQ(archive.open(archivePath(threads), true), ErrorCode::NoError);
        ASSERT_EQ(archive.add("large.txt", Buffer::createFromFile(source)), ErrorCode::NoError);
        // One deflated whole after it; from a file too, for its time.
        ASSERT_EQ(archive.add("small.txt", Buffer::createFromFile(smallSource)), ErrorCode::NoError);
        // Cancelled within the entry, with its threads deflating ahead:
        // nothing written, every change kept for the next close.
        int asked = 0;
        // The first three questions are answered with no and the fourth with yes, so the close is
        // stopped after it has begun and not at its start.
        archive.setCancelCallback([&] { return ++asked > 3; });
        // A cancelled close is reported as a plain WriteError; libzip's own code, asked for next,
        // tells the cancelling apart from other write failures.
        EXPECT_EQ(archive.close(), ErrorCode::WriteError);
        EXPECT_EQ(archive.getLibzipError(), ZIP_ER_CANCELLED);
        EXPECT_FALSE(fs::exists(fs::u8path(archivePath(threads))));
        EXPECT_EQ(archive.size(), 2u);
        // The counter stays above 3, so with the callback still set the next close would be
        // cancelled at its first question.
        archive.setCancelCallback(nullptr);
        // The large entry is the first half of the write, reported on as it
        // is deflated; libzip 1.7.3 counts its progress in written bytes,
        // which only reach a fraction of it.
        double passedWithin = 0.0;
        int reportsWithin = 0;
        // Just the reports strictly between 0 and one half are counted, which leaves out the start
        // and the small entry's half.
        archive.setProgressCallback([&](double done) {
            if (done > 0.0 && done < 0.5) {
                passedWithin = std::max(passedWithin, done);
                ++reportsWithin;
            }
        });
        ASSERT_EQ(archive.close(), ErrorCode::NoError);
        EXPECT_GT(reportsWithin, 20) << "progress within the entry";
        // Searching backwards from position 0 can match at the beginning alone, so this asks
        // whether the version starts with "1.7.".
        if (std::string(zip_libzip_version()).rfind("1.7.", 0) != 0) {
            EXPECT_GT(passedWithin, 0.4) << "progress within the entry";
        }
    }
    // The whole files can be compared because both entries come from files and carry the files'
    // times. A memory buffer would bring in the moment of its adding and make the archives differ.
    EXPECT_TRUE(sameFiles(archivePath(1), archivePath(4))) << "the archive depends on the threads";

    // A header without zip64: the entry is well under 4 GiB.
    const std::string head = readFile(archivePath(1)).substr(0, 64);
    // Header numbers are stored with the low byte first. The cast to unsigned char is needed
    // because a plain char may be signed and would spread its sign over the upper bits.
    const auto field = [&](std::size_t at) {
        return static_cast<std::size_t>(static_cast<unsigned char>(head[at])) |
               static_cast<std::size_t>(static_cast<unsigned char>(head[at + 1])) << 8;
    };
    // Offset 8 holds the compression method, and method 8 is deflate.
    EXPECT_EQ(field(8), 8u) << "deflated";
    // Offsets 26 and 28 hold the lengths of the name and of the extra fields, so the walk starts
    // at 39 for a name of 9 bytes. Each extra field has two bytes of id, two of length and then
    // its data; hence the step of 4 plus the length. Id 1 marks zip64.
    for (std::size_t at = 30 + field(26), end = at + field(28); at + 4 <= end; at += 4 + field(at + 2)) {
        EXPECT_NE(field(at), 1u) << "a zip64 field in the local header";
    }

    Archive reopened;
    ASSERT_EQ(reopened.open(archivePath(1), false), ErrorCode::NoError);
    std::size_t read = 0;
    std::size_t mismatches = 0;
    std::string expected;
    // Reading in chunks avoids holding the 24 MiB entry in memory. The counters live outside the
    // callback because a chunk continues where the previous one stopped.
    ASSERT_EQ(reopened.readChunks(reopened.find("large.txt"),
                                  [&](const char* bytes, std::size_t length) {
                                      while (length > 0) {
                                          // Chunks need not line up with the blocks. A chunk of
                                          // 100000 bytes at the start is compared as 65536 bytes
                                          // of block 0 and 34464 of block 1; the next one goes on
                                          // at offset 34464 with the expected block kept from
                                          // before.
                                          const std::size_t at = read % blockSize;
                                          if (at == 0) {
                                              expected = blockAt(read / blockSize);
                                          }
                                          const std::size_t n = std::min(length, blockSize - at);
                                          // Mismatches are counted, not asserted one by one, so a
                                          // shifted stream gives one failure instead of hundreds.
                                          mismatches += expected.compare(at, n, bytes, n) != 0 ? 1 : 0;
                                          bytes += n;
                                          length -= n;
                                          read += n;
                                      }
                                      return true;
                                  }),
              ErrorCode::NoError);
    // The total has to be checked as well, since a stream that ended early could match perfectly
    // up to its end.
    EXPECT_EQ(read, size);
    EXPECT_EQ(mismatches, 0u);
    if (ZIPKIT_HOST_TOOLS) {
        int status = -1;
        run("unzip -tqq '" + archivePath(4) + "'", &status);
        EXPECT_EQ(status, 0);
        // zlib's inflate, as Python uses it, reads the chunks as one stream too.
        EXPECT_EQ(pythonTestZip(archivePath(4)), "ok\n");
    }
}

TEST_F(Compression, NewContentOfAStoredEntryIsStoredWhenNothingIsSaved) {
    // Entries stored and deflated in the file, given new content that
    // deflates well or not at all.
    const std::string archivePath = path("restored.zip");
    {
        Archive archive;
        ASSERT_EQ(archive.open(archivePath, true), ErrorCode::NoError);
        for (const char* name : {"stored-then-noise", "stored-then-text", "renamed-stored-then-noise"}) {
            ASSERT_EQ(archive.add(name, Buffer::createFromString(words(30000, 1))), ErrorCode::NoError);
            // The text would deflate well, so it is this choice alone that makes the entry stored.
            ASSERT_EQ(archive.setCompression(archive.find(name), Zip::CompressionMethod::Store), ErrorCode::NoError);
        }
        ASSERT_EQ(archive.add("deflated-then-noise", Buffer::createFromString(words(30000, 4))), ErrorCode::NoError);
        ASSERT_EQ(archive.close(), ErrorCode::NoError);
    }
    // Confirms the starting point: without a stored entry in the file, the replacements below
    // would prove nothing.
    ASSERT_EQ(writtenEntries(archivePath)[2].method, ZIP_CM_STORE);
    for (const unsigned threads : {1u, 3u}) {
        SCOPED_TRACE(threads);
        const std::string copy = path("restored-" + std::to_string(threads) + ".zip");
        // Each thread count gets its own copy, because the close rewrites the file and the next
        // run needs the original methods.
        fs::copy_file(fs::u8path(archivePath), fs::u8path(copy));
        Archive archive;
        archive.setCompressionThreads(threads);
        ASSERT_EQ(archive.open(copy, false), ErrorCode::NoError);
        ASSERT_EQ(archive.replace(archive.find("stored-then-noise"), Buffer::createFromString(patternBytes(40000, 5))),
                  ErrorCode::NoError);
        // Being stored in the file is not a lasting choice: new content that shrinks is deflated.
        ASSERT_EQ(archive.replace(archive.find("stored-then-text"), Buffer::createFromString(words(40000, 6))),
                  ErrorCode::NoError);
        ASSERT_EQ(archive.replace(archive.find("renamed-stored-then-noise"),
                                  Buffer::createFromString(patternBytes(40000, 7))),
                  ErrorCode::NoError);
        // A rename after the replacement must not disturb the method chosen for the new content,
        // nor the entry's position.
        ASSERT_EQ(archive.rename(archive.find("renamed-stored-then-noise"), "renamed"), ErrorCode::NoError);
        ASSERT_EQ(archive.replace(archive.find("deflated-then-noise"), Buffer::createFromString(patternBytes(40000, 8))),
                  ErrorCode::NoError);
        ASSERT_EQ(archive.close(), ErrorCode::NoError);
        const std::vector<WrittenEntry> entries = writtenEntries(copy);
        ASSERT_EQ(entries.size(), 4u);
        // In index order. The first and third were stored and get noise, the second was stored and
        // gets text, and the fourth was deflated and gets noise, which must bring it back to
        // stored.
        const zip_uint16_t methods[] = {ZIP_CM_STORE, ZIP_CM_DEFLATE, ZIP_CM_STORE, ZIP_CM_STORE};
        const std::string contents[] = {patternBytes(40000, 5), words(40000, 6), patternBytes(40000, 7),
                                        patternBytes(40000, 8)};
        for (std::size_t i = 0; i < entries.size(); ++i) {
            SCOPED_TRACE(entries[i].name);
            EXPECT_EQ(entries[i].method, methods[i]);
            EXPECT_TRUE(entries[i].content == contents[i]);
        }
        if (ZIPKIT_HOST_TOOLS) {
            EXPECT_EQ(pythonTestZip(copy), "ok\n");
        }
    }
}

TEST_F(Compression, ContentThatCannotBeReadAmidManyFailsTheCloseAndKeepsEveryChange) {
    // The unreadable content sits past what the threads take ahead at first.
    constexpr int entryCount = 40;
    constexpr int vanishing = 25;
    const std::string archivePath = path("amid.zip");
    {
        Archive original;
        // An archive already on disk is needed here, so that the failed close can be shown to
        // leave the old file as it was.
        ASSERT_EQ(original.open(archivePath, true), ErrorCode::NoError);
        ASSERT_EQ(original.add("old", Buffer::createFromString("written before")), ErrorCode::NoError);
        ASSERT_EQ(original.close(), ErrorCode::NoError);
    }
    const std::string before = readFile(archivePath);
    // Both length and seed depend on the index, so an entry given its neighbour's bytes would be
    // noticed. The text is made again when needed instead of being kept.
    const auto content = [](int i) { return words(300000 + static_cast<std::size_t>(i), static_cast<unsigned>(i)); };
    Archive archive;
    archive.setCompressionThreads(3);
    ASSERT_EQ(archive.open(archivePath, false), ErrorCode::NoError);
    for (int i = 0; i < entryCount; ++i) {
        const std::string file = path("source" + std::to_string(i));
        writeFile(file, content(i));
        ASSERT_EQ(archive.add("entry" + std::to_string(i), Buffer::createFromFile(file)), ErrorCode::NoError);
    }
    // Removed once everything has been added, so the failure turns up in the midst of the close,
    // with other entries before and after it.
    fs::remove(fs::u8path(path("source" + std::to_string(vanishing))));
    // The cause must come through from the thread that met it: the failure to open the file as the
    // code, and the system's own message for a missing file as the reason.
    EXPECT_EQ(archive.close(), ErrorCode::OpenFailed);
    EXPECT_EQ(archive.getErrorReason(), std::strerror(ENOENT));
    EXPECT_TRUE(archive.isOpened());
    // The old archive must be unchanged byte for byte, and no half-written temporary file may stay
    // beside it.
    EXPECT_EQ(readFile(archivePath), before);
    EXPECT_EQ(leftoverTemporaryFile(archivePath), "");

    writeFile(path("source" + std::to_string(vanishing)), content(vanishing));
    ASSERT_EQ(archive.close(), ErrorCode::NoError);
    const std::vector<WrittenEntry> entries = writtenEntries(archivePath);
    // The 40 added entries follow the old one, which makes 41 and puts entry i at index i + 1.
    ASSERT_EQ(entries.size(), static_cast<std::size_t>(entryCount + 1));
    EXPECT_EQ(entries[0].content, "written before");
    for (int i = 0; i < entryCount; ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(entries[static_cast<std::size_t>(i) + 1].method, ZIP_CM_DEFLATE);
        EXPECT_TRUE(entries[static_cast<std::size_t>(i) + 1].content == content(i));
    }
}

// Every method the linked libzip writes, at every level, read back by libzip
// and, for those they know, by Info-ZIP and Python.
TEST_F(Compression, EveryMethodAndLevelRoundTrips) {
    using Zip::CompressionMethod;
    struct Setting {
        CompressionMethod method;
        int level;
        bool otherReaders;
    };
    // Storing appears once with level 0, since a level given along with it is refused as an
    // invalid argument.
    std::vector<Setting> settings = {{CompressionMethod::Store, 0, true}};
    // Together with storing this makes 41 settings, ten levels for each of four methods. Zstd and
    // Xz are not handed to the other readers.
    for (int level = 0; level <= 9; ++level) {
        settings.push_back({CompressionMethod::Deflate, level, true});
        settings.push_back({CompressionMethod::Bzip2, level, true});
        settings.push_back({CompressionMethod::Zstd, level, false});
        settings.push_back({CompressionMethod::Xz, level, false});
    }
    const std::string text = words(200000, 11);
    for (const Setting& setting : settings) {
        const std::string name =
            std::to_string(static_cast<int>(setting.method)) + "-" + std::to_string(setting.level);
        SCOPED_TRACE(name);
        const std::string archivePath = path(name + ".zip");
        Archive archive;
        ASSERT_EQ(archive.open(archivePath, true), ErrorCode::NoError);
        ASSERT_EQ(archive.add("text", Buffer::createFromString(text)), ErrorCode::NoError);
        ASSERT_EQ(archive.add("empty", Buffer::createFromString("")), ErrorCode::NoError);
        // The result is kept, not asserted, because support for a method depends on how the linked
        // libzip was built. Where it is lacking, the refusal itself is the expected outcome and
        // the rest of the round is skipped.
        const ErrorCode chosen = archive.setCompression(archive.find("text"), setting.method, setting.level);
        if (!Archive::isCompressionSupported(setting.method)) {
            EXPECT_EQ(chosen, ErrorCode::CompressionNotSupported);
            continue;
        }
        ASSERT_EQ(chosen, ErrorCode::NoError);
        // The empty entry gets the same setting, to show that a compressor with no input still
        // gives a readable entry.
        ASSERT_EQ(archive.setCompression(archive.find("empty"), setting.method, setting.level), ErrorCode::NoError);
        ASSERT_EQ(archive.close(), ErrorCode::NoError);
        const std::vector<WrittenEntry> entries = writtenEntries(archivePath);
        ASSERT_EQ(entries.size(), 2u);
        // The enumerators carry the zip format's own method numbers, so a cast is enough to
        // compare them.
        EXPECT_EQ(entries[0].method, static_cast<zip_uint16_t>(setting.method));
        EXPECT_TRUE(entries[0].content == text);
        EXPECT_EQ(entries[1].content, "");
        if (setting.method != CompressionMethod::Store) {
            EXPECT_LT(entries[0].compressed.size(), text.size() / 2);
        }
        // The second reading goes through the library itself, on the same handle, to check that it
        // can also decompress what it wrote.
        ASSERT_EQ(archive.open(archivePath, false), ErrorCode::NoError);
        Zip::EntryInfo info;
        ASSERT_EQ(archive.stat(archive.find("text"), info), ErrorCode::NoError);
        EXPECT_EQ(info.compressionMethod, static_cast<std::uint16_t>(setting.method));
        Buffer read;
        ASSERT_EQ(archive.read(archive.find("text"), read), ErrorCode::NoError);
        EXPECT_TRUE(std::string(read.data(), read.size()) == text);
        ASSERT_EQ(archive.close(), ErrorCode::NoError);
        if (ZIPKIT_HOST_TOOLS && setting.otherReaders) {
            EXPECT_EQ(pythonTestZip(archivePath), "ok\n");
            int status = -1;
            run("unzip -tqq '" + archivePath + "'", &status);
            EXPECT_EQ(status, 0);
        }
    }
}

TEST_F(Compression, ArchiveDefaultAndEntryChoices) {
    using Zip::CompressionMethod;
    const std::string text = words(100000, 12);
    // Builds an archive of two entries with the same text and lets the caller choose after the
    // adds and before the close. The choices must therefore reach entries that were already added.
    // EXPECT is used because the lambda returns a value.
    const auto written = [&](const std::string& name, const std::function<void(Archive&)>& choose) {
        const std::string archivePath = path(name + ".zip");
        Archive archive;
        EXPECT_EQ(archive.open(archivePath, true), ErrorCode::NoError);
        EXPECT_EQ(archive.add("a", Buffer::createFromString(text)), ErrorCode::NoError);
        EXPECT_EQ(archive.add("b", Buffer::createFromString(text)), ErrorCode::NoError);
        choose(archive);
        EXPECT_EQ(archive.close(), ErrorCode::NoError);
        return writtenEntries(archivePath);
    };
    Archive fresh;
    EXPECT_EQ(fresh.defaultCompressionMethod(), CompressionMethod::Deflate);
    // Level 0 means that no level was chosen, not a deflate without compression.
    EXPECT_EQ(fresh.defaultCompressionLevel(), 0);
    // Nothing chosen is deflate at level 6.
    const auto unchosen = written("unchosen", [](Archive&) {});
    const auto six = written("six", [](Archive& archive) {
        EXPECT_EQ(archive.setDefaultCompression(CompressionMethod::Deflate, 6), ErrorCode::NoError);
    });
    const auto one = written("one", [](Archive& archive) {
        EXPECT_EQ(archive.setDefaultCompression(CompressionMethod::Deflate, 1), ErrorCode::NoError);
    });
    ASSERT_EQ(unchosen.size(), 2u);
    EXPECT_EQ(unchosen[0].method, ZIP_CM_DEFLATE);
    EXPECT_TRUE(unchosen[0].compressed == six[0].compressed);
    // Level 1 must give other bytes, or the equality with level 6 just above would say nothing
    // about the level used.
    EXPECT_FALSE(unchosen[0].compressed == one[0].compressed);
    // The default applies to every entry without its own choice, kept across
    // open and close; an entry's own choice wins.
    const auto mixed = written("mixed", [](Archive& archive) {
        EXPECT_EQ(archive.setDefaultCompression(CompressionMethod::Store), ErrorCode::NoError);
        EXPECT_EQ(archive.setCompression(archive.find("b"), CompressionMethod::Deflate, 1), ErrorCode::NoError);
    });
    ASSERT_EQ(mixed.size(), 2u);
    EXPECT_EQ(mixed[0].method, ZIP_CM_STORE);
    EXPECT_EQ(mixed[1].method, ZIP_CM_DEFLATE);
    // Equal bytes show that the entry's own level was used too, and not only its method.
    EXPECT_TRUE(mixed[1].compressed == one[0].compressed);
    Archive kept;
    // The default is set while the handle is closed and has to hold through the open, the add and
    // the close, and still be there to be asked for afterwards.
    ASSERT_EQ(kept.setDefaultCompression(CompressionMethod::Store), ErrorCode::NoError);
    ASSERT_EQ(kept.open(path("kept.zip"), true), ErrorCode::NoError);
    ASSERT_EQ(kept.add("a", Buffer::createFromString(text)), ErrorCode::NoError);
    ASSERT_EQ(kept.close(), ErrorCode::NoError);
    EXPECT_EQ(kept.defaultCompressionMethod(), CompressionMethod::Store);
    EXPECT_EQ(kept.defaultCompressionLevel(), 0);
    EXPECT_EQ(writtenEntries(path("kept.zip"))[0].method, ZIP_CM_STORE);
}

TEST_F(Compression, EntryReadFromTheFileIsCompressedAgain) {
    const std::string archivePath = path("again.zip");
    const std::string text = words(100000, 13);
    Archive archive;
    ASSERT_EQ(archive.setDefaultCompression(Zip::CompressionMethod::Store), ErrorCode::NoError);
    ASSERT_EQ(archive.open(archivePath, true), ErrorCode::NoError);
    ASSERT_EQ(archive.add("text", Buffer::createFromString(text)), ErrorCode::NoError);
    ASSERT_EQ(archive.add("other", Buffer::createFromString(text)), ErrorCode::NoError);
    ASSERT_EQ(archive.close(), ErrorCode::NoError);
    ASSERT_EQ(archive.open(archivePath, false), ErrorCode::NoError);
    // No new content is given, so the close has to take the stored bytes from the file and deflate
    // them. The handle's default is still Store, which the entry's own choice overrides.
    ASSERT_EQ(archive.setCompression(archive.find("text"), Zip::CompressionMethod::Deflate, 9), ErrorCode::NoError);
    ASSERT_EQ(archive.close(), ErrorCode::NoError);
    const std::vector<WrittenEntry> entries = writtenEntries(archivePath);
    ASSERT_EQ(entries.size(), 2u);
    EXPECT_EQ(entries[0].method, ZIP_CM_DEFLATE);
    EXPECT_LT(entries[0].compressed.size(), text.size() / 2);
    EXPECT_TRUE(entries[0].content == text);
    // The neighbour without a choice of its own stays as it was, so compressing one entry again
    // does not touch the rest.
    EXPECT_EQ(entries[1].method, ZIP_CM_STORE);
}

TEST_F(Compression, RefusedChoicesChangeNothing) {
    using Zip::CompressionMethod;
    // Each case is refused by the archive's default and by the entry's own setting alike, with the
    // same code.
    struct Case {
        const char* what;
        CompressionMethod method;
        int level;
        ErrorCode expected;
    };
    const std::vector<Case> cases = {
        {"negative level", CompressionMethod::Deflate, -1, ErrorCode::InvalidArgument},
        {"level 10", CompressionMethod::Bzip2, 10, ErrorCode::InvalidArgument},
        {"stored with a level", CompressionMethod::Store, 3, ErrorCode::InvalidArgument},
        {"unnamed method", static_cast<CompressionMethod>(14), 0, ErrorCode::InvalidArgument},
        {"unnamed method 99", static_cast<CompressionMethod>(99), 0, ErrorCode::InvalidArgument},
    };
    Archive archive;
    ASSERT_EQ(archive.open(path("refused.zip"), true), ErrorCode::NoError);
    ASSERT_EQ(archive.add("a", Buffer::createFromString(words(5000, 1))), ErrorCode::NoError);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(archive.setDefaultCompression(c.method, c.level), c.expected);
        EXPECT_EQ(archive.setCompression(archive.find("a"), c.method, c.level), c.expected);
        // Asked after each refusal, so that a setter which stored the method before checking the
        // level would be caught.
        EXPECT_EQ(archive.defaultCompressionMethod(), CompressionMethod::Deflate);
        EXPECT_EQ(archive.defaultCompressionLevel(), 0);
    }
    for (const CompressionMethod method : {CompressionMethod::Zstd, CompressionMethod::Xz}) {
        if (!Archive::isCompressionSupported(method)) {
            // A method that has a name but that the linked libzip cannot write gets a code of its
            // own, unlike a number that names no method.
            EXPECT_EQ(archive.setDefaultCompression(method), ErrorCode::CompressionNotSupported);
        }
    }
    // Looking up a name that is not there gives an iterator that stands on no entry, and this is
    // refused as a wrong argument.
    EXPECT_EQ(archive.setCompression(archive.find("missing"), CompressionMethod::Store), ErrorCode::InvalidArgument);
    ASSERT_EQ(archive.add("removed", Buffer::createFromString("x")), ErrorCode::NoError);
    // Taken before the removal and used after it: the iterator stays on the slot of the deleted
    // entry, which is what lets the refusal say EntryDeleted.
    const Zip::ArchiveIterator removed = archive.find("removed");
    ASSERT_EQ(archive.remove(removed), ErrorCode::NoError);
    EXPECT_EQ(archive.setCompression(removed, CompressionMethod::Store), ErrorCode::EntryDeleted);
    ASSERT_EQ(archive.close(), ErrorCode::NoError);
    // None of the refused choices may have left a trace, so the entry is still deflated by
    // default.
    EXPECT_EQ(writtenEntries(path("refused.zip"))[0].method, ZIP_CM_DEFLATE);
    EXPECT_EQ(archive.setCompression(archive.begin(), CompressionMethod::Store), ErrorCode::ArchiveClosed);
}

TEST_F(Compression, SupportedMethodsAreThoseOfTheLinkedLibzip) {
    using Zip::CompressionMethod;
    using Zip::EncryptionMethod;
    // These two are expected from any build, while the methods below depend on the libraries
    // libzip was linked with and are compared with its own answer.
    EXPECT_TRUE(Archive::isCompressionSupported(CompressionMethod::Store));
    EXPECT_TRUE(Archive::isCompressionSupported(CompressionMethod::Deflate));
    for (const CompressionMethod method : {CompressionMethod::Bzip2, CompressionMethod::Zstd, CompressionMethod::Xz}) {
        SCOPED_TRACE(static_cast<int>(method));
        // The argument 1 asks about compressing; libzip may be able to read a method without being
        // able to write it.
        EXPECT_EQ(Archive::isCompressionSupported(method),
                  zip_compression_method_supported(static_cast<zip_int32_t>(method), 1) != 0);
    }
    EXPECT_FALSE(Archive::isCompressionSupported(static_cast<CompressionMethod>(14)));
    for (const EncryptionMethod method : {EncryptionMethod::Aes128, EncryptionMethod::Aes192, EncryptionMethod::Aes256}) {
        SCOPED_TRACE(static_cast<int>(method));
        // Here too 1 asks about writing, that is about encrypting. AES depends on the crypto
        // library libzip was built with.
        EXPECT_EQ(Archive::isEncryptionSupported(method),
                  zip_encryption_method_supported(static_cast<zip_uint16_t>(method), 1) != 0);
    }
    EXPECT_TRUE(Archive::isEncryptionSupported(EncryptionMethod::Traditional));
    // None stands for the absence of encryption and does not count as a supported method.
    EXPECT_FALSE(Archive::isEncryptionSupported(EncryptionMethod::None));
}

} // namespace
