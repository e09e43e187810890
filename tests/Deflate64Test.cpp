// Deflate64 entries (method 9) that 7-Zip wrote read byte-exact on every read
// path, encrypted too (ZipCrypto, and AES whose AE-2 CRC field is 0); a damaged stream, a truncated one and a record whose
// CRC or size lies fail as deflate's would; writing the method stays refused,
// while an archive holding such entries is still changed around them.
#include <string>
#include <vector>

#include "TestSupport.h"

namespace {

using namespace testing_support;
using Zip::Archive;
using Zip::ArchiveIterator;
using Zip::Buffer;
using Zip::EntryInfo;
using Zip::ErrorCode;

using Deflate64 = TempDirTest;

// The entries of the deflate64 fixtures, as make_fixtures.py writes them.
const std::vector<std::pair<std::string, std::string>>& entries() {
    // Sizes and order matter to the tests. far.bin ends with a copy of its first 40000 bytes,
    // 60000 bytes back: out of reach for deflate's 32 KB window, within Deflate64's 64 KB.
    // repeats.bin is 30 copies of one 3000-byte block, 90000 bytes in all, and runs.bin opens with
    // 200000 equal bytes, so both invite very long matches. Other tests pick entries by index, 0
    // for far.bin and 2 for runs.bin.
    static const std::vector<std::pair<std::string, std::string>> contents = {
        {"far.bin", patternBytes(40000, 3) + patternBytes(20000, 4) + patternBytes(40000, 3)},
        {"repeats.bin",
         [] {
             std::string repeated;
             for (int i = 0; i < 30; ++i) {
                 repeated += patternBytes(3000, 6);
             }
             return repeated;
         }()},
        {"runs.bin", std::string(200000, 'x') + patternBytes(1000, 5)},
    };
    return contents;
}

// Joins the pieces that readChunks hands to the callback. The outcome goes to result, so a caller
// must check it as well as the returned string, which may hold only part of the entry after a
// failure.
std::string chunked(const Archive& archive, const ArchiveIterator& it, ErrorCode& result) {
    std::string content;
    result = archive.readChunks(it, [&](const char* bytes, std::size_t size) {
        content.append(bytes, size);
        // Returning true asks for the next piece, so the read runs to its end or to an error.
        return true;
    });
    return content;
}

TEST_F(Deflate64, EveryReadPathGivesTheContent) {
    // Each name becomes a std::string so that the comparison below tests the text and not a
    // pointer.
    for (const std::string fixtureName : {"deflate64.zip", "deflate64-zipcrypto.zip", "deflate64-aes.zip"}) {
        SCOPED_TRACE(fixtureName);
        // AES depends on how the library was built, so that fixture is skipped where it is missing
        // and the other two still run.
        if (fixtureName == "deflate64-aes.zip" && !Archive::isEncryptionSupported(Zip::EncryptionMethod::Aes256)) {
            continue;
        }
        Archive archive;
        ASSERT_EQ(archive.open(fixture(fixtureName), false), ErrorCode::NoError);
        // Set for the unencrypted fixture as well, which lets one loop body serve all three.
        archive.setDefaultPassword("s3cret pass");
        for (const auto& [name, content] : entries()) {
            SCOPED_TRACE(name);
            const ArchiveIterator it = archive.find(name);
            EntryInfo info;
            ASSERT_EQ(archive.stat(it, info), ErrorCode::NoError);
            EXPECT_EQ(info.compressionMethod, 9);
            Buffer read;
            EXPECT_EQ(archive.read(it, read), ErrorCode::NoError);
            // Comparing inside EXPECT_TRUE keeps a mismatch from printing up to 201000 bytes of
            // content.
            EXPECT_TRUE(std::string(read.data(), read.size()) == content);
            ErrorCode result;
            EXPECT_TRUE(chunked(archive, it, result) == content);
            EXPECT_EQ(result, ErrorCode::NoError);
            const Buffer made = Buffer::createFromLibZipFile(archive, it, result);
            EXPECT_EQ(result, ErrorCode::NoError);
            EXPECT_TRUE(std::string(made.data(), made.size()) == content);
        }
    }
    // A fresh archive with no default password: the refusal has the code for an unsupported
    // compression, and only the reason text tells that the password is what is absent.
    Archive archive;
    ASSERT_EQ(archive.open(fixture("deflate64-zipcrypto.zip"), false), ErrorCode::NoError);
    Buffer read;
    EXPECT_EQ(archive.read(archive.find("far.bin"), read), ErrorCode::CompressionNotSupported);
    EXPECT_EQ(archive.getErrorReason(), "No password provided");
}

TEST_F(Deflate64, FaultsAnswerAsDeflatesWould) {
    // An empty reason means the error code stands alone. In the size case far.bin really holds
    // 40000 + 20000 + 40000 = 100000 bytes, one more than the 99999 declared.
    const struct {
        const char* fixture;
        ErrorCode error;
        const char* reason;
    } cases[] = {
        {"deflate64-damaged.zip", ErrorCode::ZlibError, "data error"},
        {"deflate64-truncated.zip", ErrorCode::PrematureEof, ""},
        {"deflate64-crc.zip", ErrorCode::CrcError, ""},
        {"deflate64-size.zip", ErrorCode::Inconsistent, "the content is longer than the 99999 bytes its entry declares"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.fixture);
        Archive archive;
        // Opening succeeds even for the damaged files; the fault shows only when far.bin is read.
        ASSERT_EQ(archive.open(fixture(c.fixture), false), ErrorCode::NoError);
        const ArchiveIterator far = archive.find("far.bin");
        Buffer read;
        EXPECT_EQ(archive.read(far, read), c.error);
        EXPECT_EQ(archive.getErrorReason(), c.reason);
        ErrorCode result;
        // The returned content is dropped, since only the error code has to match that of the
        // whole read.
        chunked(archive, far, result);
        EXPECT_EQ(result, c.error);
        // The other entries are whole.
        EXPECT_EQ(archive.read(archive.find("runs.bin"), read), ErrorCode::NoError);
        EXPECT_TRUE(std::string(read.data(), read.size()) == entries()[2].second);
    }
}

TEST_F(Deflate64, WritingIsRefusedButEntriesAreKeptAcrossChanges) {
    const auto deflate64 = static_cast<Zip::CompressionMethod>(9);
    EXPECT_FALSE(Archive::isCompressionSupported(deflate64));
    const std::string copy = path("copy.zip");
    // The changes are made to a copy in the test's temporary directory, so the shared fixture
    // stays as it is for the other tests.
    writeFile(copy, readFile(fixture("deflate64.zip")));
    {
        Archive archive;
        ASSERT_EQ(archive.open(copy, false), ErrorCode::NoError);
        // The refused call leaves the archive usable: the add, the rename and the close after it
        // must still succeed.
        EXPECT_EQ(archive.setCompression(archive.find("far.bin"), deflate64, 0), ErrorCode::InvalidArgument);
        ASSERT_EQ(archive.add("new.txt", Buffer::createFromString("added beside")), ErrorCode::NoError);
        ASSERT_EQ(archive.rename(archive.find("runs.bin"), "renamed.bin"), ErrorCode::NoError);
        ASSERT_EQ(archive.close(), ErrorCode::NoError);
    }
    // Opened anew after close, so the checks read what was written to disk: one entry that was
    // renamed and one that was left alone.
    Archive archive;
    ASSERT_EQ(archive.open(copy, false), ErrorCode::NoError);
    Buffer read;
    ASSERT_EQ(archive.read(archive.find("renamed.bin"), read), ErrorCode::NoError);
    EXPECT_TRUE(std::string(read.data(), read.size()) == entries()[2].second);
    ASSERT_EQ(archive.read(archive.find("far.bin"), read), ErrorCode::NoError);
    EXPECT_TRUE(std::string(read.data(), read.size()) == entries()[0].second);
}

} // namespace
