// The compression window, with the deflate encoder, driven through real
// libzip sources in orders libzip's own write never uses: an entry asked for
// before the threads reach it is deflated on the asking thread, and content
// that cannot be read is read through as it is. And the chunked stream of
// content too large to hold whole, at chunk sizes small enough to cross many
// chunk boundaries.
#include "ParallelCompression.h"

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <libdeflate.h>
#include <zlib.h>

#include "ChunkedCompression.h"
#include "Encoders.h"

namespace {

using Zip::detail::ChunkedCompression;
using Zip::detail::CompressingEntry;
using Zip::detail::CompressionWindow;
using Zip::detail::makeCompressingSource;
using Zip::detail::MethodEncoder;

// One encoder serves the whole suite: jobs keep its address and ChunkedCompression takes it by
// reference, so it has to outlive every window made below.
const MethodEncoder& deflate = *Zip::detail::encoderFor(ZIP_CM_DEFLATE);

// Bytes from a linear congruential generator, the same for the same seed on every run since
// unsigned arithmetic wraps. Deflate finds nothing to shorten in them, which is what makes an
// entry end up stored. With seed 1 the first state is 1103527590, whose bits 16 to 23 give the
// byte 0xc6.
std::string noise(std::size_t size, unsigned seed) {
    std::string bytes(size, '\0');
    unsigned state = seed;
    for (auto& byte : bytes) {
        state = state * 1103515245u + 12345u;
        // The low bits of such a generator repeat after a few steps, so the byte is taken from
        // bits 16 to 23.
        byte = static_cast<char>(state >> 16);
    }
    return bytes;
}

// Content that deflates well: two words in an order drawn from the generator, one bit for six or
// seven bytes. Different seeds give different texts, so chunks or entries that change places do
// not go unnoticed. A size of 0 gives an empty string.
std::string text(std::size_t size, unsigned seed) {
    std::string bytes;
    unsigned state = seed;
    while (bytes.size() < size) {
        state = state * 1103515245u + 12345u;
        bytes += (state >> 16) % 2 == 0 ? "window " : "entry\n";
    }
    // The last word may run up to 6 bytes past the size; cutting it keeps sizes exact to the byte,
    // which the tests at chunk boundaries need.
    bytes.resize(size);
    return bytes;
}

// A source of 4096 bytes that fails to open, with EIO.
zip_int64_t failingToOpen(void* userdata, void* data, zip_uint64_t length, zip_source_cmd_t command) {
    // The error is the whole state of this source and belongs to the test, which initialises it
    // before the source is used.
    auto* error = static_cast<zip_error_t*>(userdata);
    switch (command) {
    case ZIP_SOURCE_STAT: {
        auto* stat = static_cast<zip_stat_t*>(data);
        stat->size = 4096;
        // libzip takes a stat field only when its valid bit is set, so the size and its bit go
        // together.
        stat->valid |= ZIP_STAT_SIZE;
        return 0;
    }
    case ZIP_SOURCE_OPEN:
        // The failure is only recorded here; libzip fetches it with ZIP_SOURCE_ERROR after seeing
        // the -1.
        zip_error_set(error, ZIP_ER_READ, EIO);
        return -1;
    case ZIP_SOURCE_ERROR:
        return zip_error_to_data(error, data, length);
    case ZIP_SOURCE_SUPPORTS:
        // The list ends at -1. Seeking is not in it, so libzip treats the source as one that can
        // only be read forward.
        return zip_source_make_command_bitmap(ZIP_SOURCE_OPEN, ZIP_SOURCE_READ, ZIP_SOURCE_CLOSE, ZIP_SOURCE_STAT,
                                              ZIP_SOURCE_ERROR, ZIP_SOURCE_FREE, -1);
    default:
        // This answers ZIP_SOURCE_FREE too, without touching the error: the fixture frees its
        // sources after the test's local variables are gone.
        return 0;
    }
}

// Content that serves its bytes, then fails with EIO; the size it claims is
// unknown, like a stream's, when negative.
struct FailingContent {
    std::string bytes;
    // Independent of how many bytes are really served: one test claims a single byte more, another
    // claims almost 4 GiB and has none.
    zip_int64_t claimedSize;
    // How much of the bytes this opening has served.
    std::size_t position = 0;
    // Has no initial value here, so a test must call zip_error_init before the first command and
    // zip_error_fini at the end.
    zip_error_t error;
};

zip_int64_t failingMidway(void* userdata, void* data, zip_uint64_t length, zip_source_cmd_t command) {
    auto& content = *static_cast<FailingContent*>(userdata);
    switch (command) {
    case ZIP_SOURCE_STAT: {
        auto* stat = static_cast<zip_stat_t*>(data);
        // With the size bit left unset, the reader has to take the size as unknown.
        if (content.claimedSize >= 0) {
            stat->size = static_cast<zip_uint64_t>(content.claimedSize);
            stat->valid |= ZIP_STAT_SIZE;
        }
        return 0;
    }
    case ZIP_SOURCE_OPEN:
        // Starting over on each open lets one FailingContent serve several sources in turn, as the
        // loop over thread counts does.
        content.position = 0;
        return 0;
    case ZIP_SOURCE_READ: {
        // Checked before copying, so the last bytes still arrive with a successful read and the
        // failure comes with the next one. There is never a 0 for a proper end, and with no bytes
        // at all the first read fails.
        if (content.position == content.bytes.size()) {
            zip_error_set(&content.error, ZIP_ER_READ, EIO);
            return -1;
        }
        const std::size_t n = std::min<std::size_t>(length, content.bytes.size() - content.position);
        std::copy_n(content.bytes.data() + content.position, n, static_cast<char*>(data));
        content.position += n;
        return static_cast<zip_int64_t>(n);
    }
    case ZIP_SOURCE_ERROR:
        return zip_error_to_data(&content.error, data, length);
    case ZIP_SOURCE_SUPPORTS:
        return zip_source_make_command_bitmap(ZIP_SOURCE_OPEN, ZIP_SOURCE_READ, ZIP_SOURCE_CLOSE, ZIP_SOURCE_STAT,
                                              ZIP_SOURCE_ERROR, ZIP_SOURCE_FREE, -1);
    default:
        return 0;
    }
}

// Raw deflate back to content with zlib, which must find the stream's end
// exactly at the end of the bytes.
std::string inflated(const std::string& deflated, std::size_t size) {
    // The spare byte shows a stream that holds more than it should as a longer result, and gives
    // inflate some room when the content is empty.
    std::string content(size + 1, '\0');
    z_stream stream{};
    // Negative window bits mean raw deflate without zlib's header and checksum, here with the full
    // 32 KiB window.
    EXPECT_EQ(inflateInit2(&stream, -15), Z_OK);
    stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(deflated.data()));
    stream.avail_in = static_cast<uInt>(deflated.size());
    stream.next_out = reinterpret_cast<Bytef*>(content.data());
    stream.avail_out = static_cast<uInt>(content.size());
    // All input and enough room are there from the start, so a single call with Z_FINISH must
    // reach the end. A stream that lacks its final block gives another result.
    EXPECT_EQ(inflate(&stream, Z_FINISH), Z_STREAM_END);
    // A chunk marked as the final block too early would end the stream there and leave the later
    // chunks unread.
    EXPECT_EQ(stream.avail_in, 0u) << "bytes after the stream's end";
    content.resize(stream.total_out);
    inflateEnd(&stream);
    return content;
}

// An archive in memory whose sources the test makes and reads.
class ParallelDeflate : public testing::Test {
protected:
    // Once zip_open_from_source succeeds the archive owns the memory source, so only the error is
    // left to clean up here.
    void SetUp() override {
        zip_error_t error;
        zip_error_init(&error);
        zip_source_t* memory = zip_source_buffer_create(nullptr, 0, 0, &error);
        ASSERT_NE(memory, nullptr);
        za = zip_open_from_source(memory, ZIP_TRUNCATE, &error);
        ASSERT_NE(za, nullptr);
        zip_error_fini(&error);
    }
    // The sources were never added to the archive, so they are still the fixture's to free.
    // zip_discard then drops the archive without writing anything.
    void TearDown() override {
        for (zip_source_t* source : sources) {
            zip_source_free(source);
        }
        zip_discard(za);
    }

    // Wraps content in a compressing source and returns the entry a window job needs. The source
    // itself goes to the end of sources, so a test that wants it must take sources.back() before
    // the next call.
    CompressingEntry* deflating(zip_source_t* content) {
        CompressingEntry* entry = nullptr;
        zip_source_t* source = makeCompressingSource(za, content, entry);
        // Sources are counted by reference and this gives up only the test's own; the content is
        // still read through the new source later.
        zip_source_free(content);
        EXPECT_NE(source, nullptr);
        sources.push_back(source);
        return entry;
    }

    // libzip does not copy the buffer, so the string must stay alive and unchanged for as long as
    // its source is read. Passing a temporary would leave the source pointing at freed bytes.
    CompressingEntry* deflating(const std::string& content) {
        return deflating(zip_source_buffer(za, content.data(), content.size(), 0));
    }

    // What libzip's write reads of a source: its stat, its bytes, the stat
    // after.
    struct Written {
        zip_stat_t before;
        std::string bytes;
        zip_stat_t after;
        // When false, the bytes are empty and the second stat has no valid fields.
        bool opened = false;
    };
    // Keeps the order a write depends on: stat, open, read to the end, close, stat again. Size,
    // checksum and method may be settled only by the reading, so the two stats can differ.
    static Written write(zip_source_t* source) {
        Written written;
        zip_stat_init(&written.before);
        // Initialised before the open, so that a caller gets a defined stat even when the open
        // fails and the function returns early.
        zip_stat_init(&written.after);
        EXPECT_EQ(zip_source_stat(source, &written.before), 0);
        written.opened = zip_source_open(source) == 0;
        if (!written.opened) {
            return written;
        }
        char chunk[8192];
        zip_int64_t n;
        while ((n = zip_source_read(source, chunk, sizeof chunk)) > 0) {
            written.bytes.append(chunk, static_cast<std::size_t>(n));
        }
        // The loop stops both at the end and on an error; only 0 means that everything was read.
        EXPECT_EQ(n, 0);
        EXPECT_EQ(zip_source_close(source), 0);
        EXPECT_EQ(zip_source_stat(source, &written.after), 0);
        return written;
    }

    // The content back from what was written, checking what the stats say.
    static std::string contentOf(const Written& written, std::size_t size) {
        // The first stat announces deflate even for an entry that turns out stored; only the
        // second tells which it became.
        EXPECT_EQ(written.before.comp_method, ZIP_CM_DEFLATE);
        EXPECT_EQ(written.after.valid & ZIP_STAT_CRC, static_cast<zip_uint64_t>(ZIP_STAT_CRC));
        EXPECT_EQ(written.after.size, size);
        EXPECT_EQ(written.after.comp_size, written.bytes.size());
        // An entry that deflate does not shorten is written as its plain bytes, so there is
        // nothing to decompress.
        if (written.after.comp_method == ZIP_CM_STORE) {
            return written.bytes;
        }
        EXPECT_EQ(written.after.comp_method, ZIP_CM_DEFLATE);
        // There is room for exactly the expected size: a longer result makes libdeflate fail, and
        // a shorter one is cut to its actual length below, so the caller's comparison sees it.
        std::string content(size, '\0');
        libdeflate_decompressor* decompressor = libdeflate_alloc_decompressor();
        std::size_t actual = 0;
        EXPECT_EQ(libdeflate_deflate_decompress(decompressor, written.bytes.data(), written.bytes.size(),
                                                content.data(), content.size(), &actual),
                  LIBDEFLATE_SUCCESS);
        libdeflate_free_decompressor(decompressor);
        content.resize(actual);
        // The checksum in a zip is that of the content, not of the compressed bytes, so it is
        // compared after decompression.
        EXPECT_EQ(libdeflate_crc32(0, content.data(), content.size()), written.after.crc);
        return content;
    }

    zip_t* za = nullptr;
    // In the order the entries were made; tests rely on that to find a source by its index.
    std::vector<zip_source_t*> sources;
};

TEST_F(ParallelDeflate, EntriesAskedForInAnyOrderComeOutWhole) {
    // Last first, then the rest from the middle outwards, with the threads
    // taking them from the front meanwhile; and with no threads at all.
    std::vector<std::string> contents;
    // Every third content is noise and the rest is text. Entries 0, 10 and 15 are about 1 MB, so
    // threads stay busy with them while smaller neighbours are done. Adding i makes each size
    // different, which exposes entries that were mixed up.
    for (unsigned i = 0; i < 24; ++i) {
        contents.push_back(i % 3 == 2 ? noise(70000 + i, i) : text((i % 5 == 0 ? 1000000u : 50000u) + i, i));
    }
    const std::size_t last = contents.size() - 1;
    std::vector<std::size_t> order = {last};
    // With 24 contents the order is 23, then 11, 10, 12, 9 and so on until 0 and 22. The first
    // guard keeps 23 from coming twice, the second keeps the unsigned index from wrapping below 0.
    for (std::size_t later = last / 2, earlier = later; order.size() < contents.size();) {
        if (later < last) {
            order.push_back(later++);
        }
        if (earlier > 0) {
            order.push_back(--earlier);
        }
    }
    for (const unsigned threads : {1u, 3u}) {
        SCOPED_TRACE(threads);
        // The second round adds its sources behind those of the first, so its entry i is found at
        // 24 + i.
        const std::size_t first = sources.size();
        std::vector<CompressionWindow::Job> jobs;
        for (const std::string& content : contents) {
            jobs.push_back(CompressionWindow::Job{deflating(content), &deflate, 6, content.size(), false});
        }
        // Must stay alive while the sources are read: entries deflate only as long as their window
        // exists.
        CompressionWindow window(jobs, threads);
        for (const std::size_t i : order) {
            SCOPED_TRACE(i);
            const Written written = write(sources[first + i]);
            ASSERT_TRUE(written.opened);
            // Compared inside EXPECT_TRUE because EXPECT_EQ would print up to a million bytes on a
            // mismatch.
            EXPECT_TRUE(contentOf(written, contents[i].size()) == contents[i]);
            // Noise must fall back to stored and text must not, whichever thread handled the
            // entry.
            EXPECT_EQ(written.after.comp_method, i % 3 == 2 ? ZIP_CM_STORE : ZIP_CM_DEFLATE);
        }
        // Read again within the same write: made again.
        const Written again = write(sources[first]);
        EXPECT_TRUE(contentOf(again, contents[0].size()) == contents[0]);
    }
}

TEST_F(ParallelDeflate, OutsideAWriteAndWhenUnreadableTheContentReadsThrough) {
    const std::string content = text(100000, 1);
    CompressingEntry* readable = deflating(content);
    zip_source_t* readableSource = sources.back();
    // Content whose size is known but which cannot be opened.
    zip_error_t openFailure;
    zip_error_init(&openFailure);
    CompressingEntry* unreadable = deflating(zip_source_function(za, failingToOpen, &openFailure));
    zip_source_t* unreadableSource = sources.back();

    // As a memory source does: stored, its size, its bytes.
    const auto readsAsContent = [&](zip_source_t* source, const std::string& expected) {
        const Written written = write(source);
        ASSERT_TRUE(written.opened);
        EXPECT_EQ(written.before.comp_method, ZIP_CM_STORE);
        EXPECT_EQ(written.before.size, expected.size());
        // Without a window nobody computes a checksum while reading, and libzip is left to do it
        // itself.
        EXPECT_EQ(written.after.valid & ZIP_STAT_CRC, 0u);
        EXPECT_TRUE(written.bytes == expected);
    };
    // No window has been made yet, so the source only passes its content through.
    readsAsContent(readableSource, content);
    {
        // The second job gives the 4096 bytes that its source claims, so opening is the only thing
        // wrong with it.
        CompressionWindow window({{readable, &deflate, 6, content.size()}, {unreadable, &deflate, 6, 4096}}, 2);
        const Written written = write(readableSource);
        EXPECT_TRUE(contentOf(written, content.size()) == content);
        // Its stat is the content's, and its open fails with the content's
        // reason.
        zip_stat_t stat;
        zip_stat_init(&stat);
        ASSERT_EQ(zip_source_stat(unreadableSource, &stat), 0);
        // The entry must not promise deflate for content it could not get, so the method stays
        // unset.
        EXPECT_EQ(stat.valid & ZIP_STAT_COMP_METHOD, 0u);
        EXPECT_EQ(stat.size, 4096u);
        EXPECT_NE(zip_source_open(unreadableSource), 0);
        // Both halves of the error, libzip's code and the system's, have to pass from the content
        // to the wrapping source.
        EXPECT_EQ(zip_error_code_zip(zip_source_error(unreadableSource)), ZIP_ER_READ);
        EXPECT_EQ(zip_error_code_system(zip_source_error(unreadableSource)), EIO);
    }
    // The window gone, the entry reads as its content again.
    readsAsContent(readableSource, content);
    zip_error_fini(&openFailure);
}

TEST_F(ParallelDeflate, ChunksJoinIntoOneStreamTheSameWhateverTheThreads) {
    constexpr std::size_t chunk = std::size_t{1} << 16;
    // The sizes sit on and around the chunk boundary, 65536 bytes. In the last content the noise
    // runs from 131072 to 163840, so the third chunk is half noise and half text, with text chunks
    // on both sides.
    const std::vector<std::string> contents = {
        "",
        "x",
        text(chunk - 1, 1),
        text(chunk, 2),
        text(chunk + 1, 3),
        text(7 * chunk + 123, 4),
        noise(3 * chunk + 7, 5),
        text(2 * chunk, 6) + noise(chunk / 2, 7) + text(3 * chunk, 8),
    };
    for (const std::string& content : contents) {
        SCOPED_TRACE(content.size());
        std::string first;
        // The single-threaded run has to come first, since its bytes are the measure for the
        // others.
        for (const unsigned threads : {1u, 2u, 4u, 7u}) {
            SCOPED_TRACE(threads);
            zip_source_t* source = zip_source_buffer(za, content.data(), content.size(), 0);
            ASSERT_EQ(zip_source_open(source), 0);
            std::string bytes;
            {
                ChunkedCompression chunks(source, deflate, 6, threads, chunk);
                // Pieces smaller and larger than a chunk, as libzip's and
                // others' reads may ask.
                const std::size_t asked[] = {1, 8192, 3 * chunk + 5, 3};
                std::vector<char> piece(3 * chunk + 5);
                zip_int64_t n = 0;
                for (std::size_t i = 0; (n = chunks.read(piece.data(), asked[i % 4])) > 0; ++i) {
                    bytes.append(piece.data(), static_cast<std::size_t>(n));
                }
                ASSERT_EQ(n, 0);
                EXPECT_EQ(chunks.read(piece.data(), piece.size()), 0) << "read again at the end";
                // The totals are looked at only after a read has returned 0, when all content has
                // gone through.
                EXPECT_EQ(chunks.contentSize(), content.size());
                EXPECT_EQ(chunks.crc(), libdeflate_crc32(0, content.data(), content.size()));
                EXPECT_EQ(chunks.compressedSize(), bytes.size());
                // The bound must hold for noise and for empty content as well, because whether an
                // entry may need zip64 is judged by it.
                EXPECT_LE(bytes.size(), ChunkedCompression::largestCompressed(deflate, content.size(), chunk));
            }
            // The inner scope has ended the compression by now; the source must not be closed
            // while it can still be read.
            zip_source_close(source);
            zip_source_free(source);
            EXPECT_TRUE(inflated(bytes, content.size()) == content);
            if (threads == 1) {
                first = bytes;
            } else {
                EXPECT_TRUE(bytes == first) << "the stream depends on the threads";
            }
        }
    }
}

TEST_F(ParallelDeflate, ChunksStopAtTheContentsFailureOrWhenLeftMidway) {
    constexpr std::size_t chunk = std::size_t{1} << 16;
    // Serves 327689 bytes and claims 327690, so the failure comes before the promised end, inside
    // the sixth chunk.
    FailingContent failing{text(5 * chunk + 9, 1), 5 * chunk + 10};
    zip_error_init(&failing.error);
    for (const unsigned threads : {1u, 4u}) {
        SCOPED_TRACE(threads);
        zip_source_t* source = zip_source_function(za, failingMidway, &failing);
        ASSERT_EQ(zip_source_open(source), 0);
        {
            ChunkedCompression chunks(source, deflate, 6, threads, chunk);
            std::vector<char> piece(8192);
            zip_int64_t n = 0;
            while ((n = chunks.read(piece.data(), piece.size())) > 0) {
            }
            // A 0 here would pass a truncated stream off as a complete one.
            EXPECT_EQ(n, -1);
            EXPECT_TRUE(chunks.readFailed());
            // The reason stays with the source and is read before the source is closed.
            EXPECT_EQ(zip_error_code_system(zip_source_error(source)), EIO);
        }
        zip_source_close(source);
        zip_source_free(source);
    }
    // Left after a few bytes, with the threads deflating ahead: stops.
    const std::string content = text(40 * chunk, 2);
    zip_source_t* source = zip_source_buffer(za, content.data(), content.size(), 0);
    ASSERT_EQ(zip_source_open(source), 0);
    {
        // Only 100 bytes are taken of 40 chunks, so the destructor runs with most of the content
        // unread and has to end the work of all 8 threads without hanging.
        ChunkedCompression chunks(source, deflate, 9, 8, chunk);
        char piece[100];
        EXPECT_EQ(chunks.read(piece, sizeof piece), static_cast<zip_int64_t>(sizeof piece));
    }
    zip_source_close(source);
    zip_source_free(source);
    zip_error_fini(&failing.error);
}

TEST_F(ParallelDeflate, AnEntryInChunksTellsLibzipWhatItWroteAfterTheRead) {
    const std::string content = text(3u << 20, 3);
    CompressingEntry* sized = deflating(content);
    zip_source_t* sizedSource = sources.back();
    // No bytes and no size: its stat says nothing about the size and its first read fails.
    FailingContent unsized{"", -1};
    zip_error_init(&unsized.error);
    CompressingEntry* streamed = deflating(zip_source_function(za, failingMidway, &unsized));
    zip_source_t* streamedSource = sources.back();
    // A size libzip would write without zip64, but whose chunks could need it.
    const zip_uint64_t largeSize = 4293656963u;
    FailingContent nearTheLimit{"", largeSize};
    zip_error_init(&nearTheLimit.error);
    CompressingEntry* large = deflating(zip_source_function(za, failingMidway, &nearTheLimit));
    zip_source_t* largeSource = sources.back();
    // Makes sure the case is the intended one. The size is 1310332 below the 32-bit limit, yet the
    // largest compressed size at the default chunk size lies above it.
    ASSERT_GT(ChunkedCompression::largestCompressed(deflate, largeSize), 0xffffffffu);
    {
        // The final true asks for deflating in chunks. The streamed entry passes 0 since it has no
        // size to give; the large one is only asked for its stat and never read.
        CompressionWindow window({{sized, &deflate, 6, content.size(), true},
                                  {streamed, &deflate, 6, 0, true},
                                  {large, &deflate, 6, largeSize, true}},
                                 3);
        const Written written = write(sizedSource);
        ASSERT_TRUE(written.opened);
        // Checksum and compressed size are not known until the stream has been read, so before
        // that only the size may be marked valid.
        EXPECT_EQ(written.before.valid & (ZIP_STAT_SIZE | ZIP_STAT_CRC | ZIP_STAT_COMP_SIZE),
                  static_cast<zip_uint64_t>(ZIP_STAT_SIZE));
        EXPECT_EQ(written.before.size, content.size());
        // contentOf would accept a stored entry too, so deflate is required separately.
        EXPECT_EQ(written.after.comp_method, ZIP_CM_DEFLATE);
        EXPECT_TRUE(contentOf(written, content.size()) == content);

        zip_stat_t stat;
        zip_stat_init(&stat);
        ASSERT_EQ(zip_source_stat(streamedSource, &stat), 0);
        EXPECT_EQ(stat.valid & ZIP_STAT_SIZE, 0u);
        EXPECT_EQ(stat.comp_method, ZIP_CM_DEFLATE);
        zip_stat_init(&stat);
        ASSERT_EQ(zip_source_stat(largeSource, &stat), 0);
        // The size itself fits in 32 bits but the compressed size might not. Withholding the size
        // makes libzip leave room for zip64.
        EXPECT_EQ(stat.valid & ZIP_STAT_SIZE, 0u) << "libzip would write a header without room for zip64";
        // The content's failure is the entry's.
        ASSERT_EQ(zip_source_open(streamedSource), 0);
        char piece[8192];
        // The content has no bytes, so its failure must surface at the first read, not as an empty
        // stream.
        EXPECT_EQ(zip_source_read(streamedSource, piece, sizeof piece), -1);
        EXPECT_EQ(zip_error_code_system(zip_source_error(streamedSource)), EIO);
        EXPECT_EQ(zip_source_close(streamedSource), 0);
    }
    // The window gone, it reads as its content again.
    const Written after = write(sizedSource);
    EXPECT_EQ(after.before.comp_method, ZIP_CM_STORE);
    EXPECT_TRUE(after.bytes == content);
    zip_error_fini(&unsized.error);
    zip_error_fini(&nearTheLimit.error);
}

} // namespace
