// Archives written by other tools read through the library, and archives the
// library writes checked by other tools.
#include "zip/Archive.h"

#include <cstdio>
#include <ctime>
#include <filesystem>
#include <map>
#include <string>

#include <gtest/gtest.h>
#include <zip.h>

#include "TestSupport.h"

using testing_support::patternBytes;
using testing_support::readFile;
using testing_support::run;
using testing_support::TempDirTest;
using Zip::Archive;
using Zip::ArchiveIterator;
using Zip::Buffer;
using Zip::ErrorCode;
namespace fs = std::filesystem;

using ForeignArchiveTest = TempDirTest;

TEST_F(ForeignArchiveTest, ReadsAnInfoZipTree) {
    // Directories are entries of their own here: their names end in a slash and their content is
    // empty. The value for data.bin is generated, so length 40000 and second argument 7 must keep
    // matching what the fixture holds.
    const std::map<std::string, std::string> expected = {
        {"tree/", ""},
        {"tree/readme.txt", "Top level file.\r\nWith CRLF line ends.\r\n"},
        {"tree/empty-folder/", ""},
        {"tree/sub/", ""},
        {"tree/sub/caf\xc3\xa9.txt", "caf\xc3\xa9\n"},
        {"tree/sub/data.bin", patternBytes(40000, 7)},
        {"tree/sub/deeper/", ""},
        {"tree/sub/deeper/empty.txt", ""},
    };
    Archive archive;
    ASSERT_EQ(archive.open(testing_support::fixture("infozip-tree.zip"), false), ErrorCode::NoError);
    // The map built below would merge two entries with the same name, so the count is checked
    // separately; eight entries are expected, directories included.
    EXPECT_EQ(archive.size(), expected.size());
    std::map<std::string, std::string> read;
    for (ArchiveIterator it = archive.begin(); it.isValid(); ++it) {
        Buffer content;
        ASSERT_EQ(archive.read(it, content), ErrorCode::NoError) << archive.getName(it);
        // Passing the size explicitly keeps zero bytes inside binary content, where a plain char
        // pointer would end the string at the first one.
        read[archive.getName(it)] = std::string(content.data(), static_cast<std::size_t>(content.size()));
    }
    EXPECT_EQ(read, expected);
}

TEST_F(ForeignArchiveTest, WrittenArchivesPassOtherTools) {
    REQUIRE_HOST_TOOLS();
    const std::string zipPath = path("out.zip");
    fs::create_directories(path("src"));
    testing_support::writeFile(path("src/file.bin"), patternBytes(123457, 9));
    {
        // The inner scope ends the Archive's life before any outside tool opens the file, and
        // close() is checked first so that a failed write shows up here and not as an unzip error.
        Archive archive;
        ASSERT_EQ(archive.open(zipPath, true), ErrorCode::NoError);
        // A long run of one letter compresses well, while the short tail shows whether the last
        // bytes survive; the entry is 20004 bytes long.
        ASSERT_EQ(archive.add("text.txt", Buffer::createFromString(std::string(20000, 'z') + "end\n")),
                  ErrorCode::NoError);
        ASSERT_EQ(archive.add("dir/file.bin", Buffer::createFromFile(path("src/file.bin"))), ErrorCode::NoError);
        ASSERT_EQ(archive.add("empty", Buffer()), ErrorCode::NoError);
        ASSERT_EQ(archive.setComment(archive.find("text.txt"), "entry comment"), ErrorCode::NoError);
        ASSERT_EQ(archive.setArchiveComment("archive comment"), ErrorCode::NoError);
        ASSERT_EQ(archive.close(), ErrorCode::NoError);
    }
    int status = -1;
    // Error output is merged into the captured text, so a failing check prints unzip's own
    // explanation.
    const std::string tested = run("unzip -t " + zipPath + " 2>&1", &status);
    EXPECT_EQ(status, 0) << tested;
    EXPECT_NE(tested.find("No errors detected"), std::string::npos) << tested;
    EXPECT_EQ(testing_support::pythonTestZip(zipPath), "ok\n");

    // The cd makes the relative target directory "extracted" land inside the test's temporary
    // directory.
    run("cd " + dir + " && unzip -q -d extracted " + zipPath + " 2>&1", &status);
    ASSERT_EQ(status, 0);
    EXPECT_EQ(readFile(path("extracted/dir/file.bin")), patternBytes(123457, 9));
    EXPECT_EQ(readFile(path("extracted/text.txt")), std::string(20000, 'z') + "end\n");
    // An entry without content must still come out as a file, since its name has no trailing
    // slash.
    EXPECT_TRUE(fs::is_regular_file(path("extracted/empty")));
}

TEST_F(ForeignArchiveTest, ChangesAnInfoZipArchiveInPlace) {
    REQUIRE_HOST_TOOLS();
    // The archive is modified in place, so the test works on a copy and leaves the fixture intact
    // for the other tests.
    const std::string zipPath = copyOfFixture("infozip-tree.zip");
    Archive archive;
    ASSERT_EQ(archive.open(zipPath, false), ErrorCode::NoError);
    ASSERT_EQ(archive.remove(archive.find("tree/sub/data.bin")), ErrorCode::NoError);
    ASSERT_EQ(archive.rename(archive.find("tree/readme.txt"), "tree/README"), ErrorCode::NoError);
    ASSERT_EQ(archive.replace(archive.find("tree/sub/deeper/empty.txt"), Buffer::createFromString("full")),
              ErrorCode::NoError);
    ASSERT_EQ(archive.close(), ErrorCode::NoError);

    int status = -1;
    const std::string listing = run("unzip -Z1 " + zipPath, &status);
    ASSERT_EQ(status, 0);
    // The whole listing is compared, so order counts too: the renamed and the refilled entry keep
    // their places, and only data.bin is gone, leaving seven of eight names.
    EXPECT_EQ(listing, "tree/\ntree/README\ntree/empty-folder/\ntree/sub/\ntree/sub/caf\xc3\xa9.txt\n"
                       "tree/sub/deeper/\ntree/sub/deeper/empty.txt\n");
    // With -p unzip writes just the entry's bytes, so no newline follows "full".
    EXPECT_EQ(run("unzip -p " + zipPath + " tree/sub/deeper/empty.txt"), "full");
    EXPECT_EQ(testing_support::pythonTestZip(zipPath), "ok\n");
}

// Info-ZIP stores a file's Unix time and owner in extra fields, and unzip
// prefers that time to the entry's own. New content must not keep the old
// entry's fields, or unzip would give the new bytes the old file's time.
TEST_F(ForeignArchiveTest, ReplacedContentCarriesItsOwnTime) {
    REQUIRE_HOST_TOOLS();
    const std::time_t fileTime = 1622548800; // 2021-06-01 12:00:00 UTC
    testing_support::writeFile(path("new.txt"), "new content from a file\n");
    run("touch -d @" + std::to_string(fileTime) + " " + path("new.txt"));
    // Taken before the buffers are made, this is the lower bound for the time of content that
    // comes from memory.
    const std::time_t before = std::time(nullptr);
    const struct {
        const char* what;
        Buffer buffer;
        std::string content;
        bool timeOfTheFile;
    } cases[] = {
        {"memory buffer", Buffer::createFromString("new content\n"), "new content\n", false},
        {"file buffer", Buffer::createFromFile(path("new.txt")), "new content from a file\n", true},
    };
    int round = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // The round number gives each case its own archive and output directory, so unzip never
        // meets an existing old.txt and has no reason to ask about overwriting.
        const std::string zipPath = path("times" + std::to_string(++round) + ".zip");
        fs::copy_file(testing_support::fixture("infozip-times.zip"), zipPath);
        {
            Archive archive;
            ASSERT_EQ(archive.open(zipPath, false), ErrorCode::NoError);
            ASSERT_EQ(archive.replace(archive.find("old.txt"), c.buffer), ErrorCode::NoError);
            ASSERT_EQ(archive.close(), ErrorCode::NoError);
        }
        const std::time_t after = std::time(nullptr);
        // The entry's time has a resolution of two seconds.
        const std::time_t earliest = (c.timeOfTheFile ? fileTime : before) - 2;
        // For the file case the window is 1622548798 to 1622548802; for the memory case it runs
        // from two seconds before the test began to two seconds after the archive was closed.
        const std::time_t latest = (c.timeOfTheFile ? fileTime : after) + 2;

        const std::string details = run("zipinfo -v " + zipPath);
        // Neither the timestamp field nor the owner field may remain in zipinfo's verbose output.
        EXPECT_EQ(details.find("UT extra field"), std::string::npos) << details;
        EXPECT_EQ(details.find("UID/GID"), std::string::npos) << details;

        const std::string out = path("out" + std::to_string(round));
        int status = -1;
        run("unzip -q -d " + out + " " + zipPath + " 2>&1", &status);
        ASSERT_EQ(status, 0);
        EXPECT_EQ(readFile(out + "/old.txt"), c.content);
        // stat prints the modification time in seconds since the epoch, and stoll stops at the
        // newline after the digits.
        const std::time_t extracted = std::stoll(run("stat -c %Y " + out + "/old.txt"));
        EXPECT_GE(extracted, earliest);
        EXPECT_LE(extracted, latest);

        // The same window must hold when the library reads its own result back, not just for
        // unzip.
        Archive archive;
        ASSERT_EQ(archive.open(zipPath, false), ErrorCode::NoError);
        Zip::EntryInfo info;
        ASSERT_EQ(archive.stat(archive.find("old.txt"), info), ErrorCode::NoError);
        EXPECT_GE(info.modified, earliest);
        EXPECT_LE(info.modified, latest);
    }
}

// libzip 1.7 takes a control byte in a name flagged as UTF-8 for a broken
// record and refuses the whole archive; libzip 1.11 accepts such names.
TEST_F(ForeignArchiveTest, ControlByteInAUtf8NameDependsOnLibzip) {
    int major = 0;
    int minor = 0;
    // Both numbers must be converted; anything after the minor number is ignored.
    ASSERT_EQ(std::sscanf(zip_libzip_version(), "%d.%d", &major, &minor), 2);
    Archive archive;
    const ErrorCode opened = archive.open(testing_support::fixture("utf8-control-name.zip"), false);
    // The parts are compared as numbers because as text "1.7" would sort after "1.11".
    if (major == 1 && minor < 11) {
        EXPECT_EQ(opened, ErrorCode::Inconsistent);
        return;
    }
    ASSERT_EQ(opened, ErrorCode::NoError);
    Buffer content;
    // The name holds the byte 0x01 right before ".txt"; the dot is no hex digit, so it ends the
    // escape.
    ASSERT_EQ(archive.read(archive.find("caf\xc3\xa9\x01.txt"), content), ErrorCode::NoError);
    EXPECT_EQ(std::string(content.data(), static_cast<std::size_t>(content.size())), "control");
}
