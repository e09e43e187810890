// New content is compressed with libdeflate at close, on as many threads as
// the archive is given; the archive must come out the same whatever their
// number, readable by other tools, with each entry stored when deflating it
// saves nothing.
#include <cstdint>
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
    std::string compressed;
    std::string content;
    time_t modified = 0;
    zip_uint32_t attributes = 0;

    bool operator==(const WrittenEntry& other) const {
        return name == other.name && method == other.method && size == other.size && crc == other.crc &&
               compressed == other.compressed && content == other.content && modified == other.modified &&
               attributes == other.attributes;
    }
};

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

std::vector<WrittenEntry> writtenEntries(const std::string& path) {
    std::vector<WrittenEntry> entries;
    int error = 0;
    zip_t* za = zip_open(path.c_str(), ZIP_RDONLY, &error);
    if (za == nullptr) {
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
        entry.compressed = readAll(zip_fopen_index(za, i, ZIP_FL_COMPRESSED));
        entry.content = readAll(zip_fopen_index(za, i, 0));
        entries.push_back(entry);
    }
    zip_discard(za);
    return entries;
}

// Text-like content that deflates well.
std::string words(std::size_t size, unsigned seed) {
    static const char* const vocabulary[] = {"archive ", "entry ", "deflate ", "buffer ", "stream ", "index\n"};
    std::string text;
    unsigned state = seed;
    while (text.size() < size) {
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
        if (content.fromFile) {
            writeFile(path(content.name), content.bytes);
        }
    }
    std::vector<std::vector<WrittenEntry>> written;
    for (const unsigned threads : {1u, 4u, 0u}) {
        SCOPED_TRACE(threads);
        const std::string archivePath = path("threads-" + std::to_string(threads) + ".zip");
        Archive archive;
        archive.setCompressionThreads(threads);
        EXPECT_EQ(archive.compressionThreads(), threads);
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
            EXPECT_EQ(written.back()[i].method, contents[i].method);
            EXPECT_TRUE(written.back()[i].content == contents[i].bytes);
        }
        if (ZIPKIT_HOST_TOOLS) {
            EXPECT_EQ(pythonTestZip(archivePath), "ok\n");
            int status = -1;
            run("unzip -tqq '" + archivePath + "'", &status);
            EXPECT_EQ(status, 0);
        }
    }
    // Memory buffers take their time from the moment they are added, so only
    // the file entries are compared whole; the others by everything else.
    for (std::size_t run = 1; run < written.size(); ++run) {
        for (std::size_t i = 0; i < contents.size(); ++i) {
            SCOPED_TRACE(contents[i].name);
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
        ASSERT_EQ(archive.replace(archive.find("first"), Buffer::createFromString(replacement)), ErrorCode::NoError);
        // No close: the last holder writes the archive.
    }
    const std::vector<WrittenEntry> entries = writtenEntries(archivePath);
    ASSERT_EQ(entries.size(), 2u);
    EXPECT_EQ(entries[0].method, ZIP_CM_DEFLATE);
    EXPECT_LT(entries[0].compressed.size(), replacement.size() / 2);
    EXPECT_TRUE(entries[0].content == replacement);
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
    fs::remove(fs::u8path(source));
    EXPECT_NE(archive.close(), ErrorCode::NoError);
    EXPECT_TRUE(archive.isOpened());
    // The compressed entry survives the failed close; the file comes back.
    writeFile(source, "back again");
    ASSERT_EQ(archive.close(), ErrorCode::NoError);
    const std::vector<WrittenEntry> entries = writtenEntries(archivePath);
    ASSERT_EQ(entries.size(), 2u);
    EXPECT_EQ(entries[0].method, ZIP_CM_DEFLATE);
    EXPECT_TRUE(entries[0].content == words(40000, 8));
    EXPECT_EQ(entries[1].content, "back again");
}

} // namespace
