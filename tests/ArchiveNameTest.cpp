// The names rule: getName, find, exists, rename, add and stat all speak the
// bytes stored in the archive, whatever encoding the writer used.
#include "zip/Archive.h"

#include <map>
#include <string>

#include <gtest/gtest.h>

#include "TestSupport.h"

using testing_support::TempDirTest;
using Zip::Archive;
using Zip::ArchiveIterator;
using Zip::Buffer;
using Zip::EntryInfo;
using Zip::ErrorCode;

using ArchiveNameTest = TempDirTest;

TEST_F(ArchiveNameTest, NamesFromOtherWritersRoundTrip) {
    REQUIRE_HOST_TOOLS();
    const struct {
        const char* fixture;
        // Each entry's name as getName gives it, and its content.
        std::map<std::string, std::string> entries;
    } cases[] = {
        {"names.zip",
         {
             {"flagged-caf\xc3\xa9.txt", "utf-8, flagged"},
             {"unflagged-caf\xc3\xa9.txt", "utf-8, no flag"},
             {"cp437-caf\x82.txt", "cp437"},
             // Info-ZIP's Unicode path field gives the name in UTF-8.
             {"field-caf\xc3\xa9.txt", "cp437 with a unicode path field"},
         }},
        // Two names that libzip's CP437 guess would make the same.
        {"infozip-unix.zip", {{"tree/caf\xc3\xa9.txt", "utf-8 name\n"}, {"tree/caf\x82.txt", "cp437 name\n"}}},
        {"7zip-unix.zip", {{"tree/caf\xc3\xa9.txt", "utf-8 name\n"}, {"tree/caf\x82.txt", "cp437 name\n"}}},
    };
    for (const auto& expected : cases) {
        SCOPED_TRACE(expected.fixture);
        Archive archive;
        ASSERT_EQ(archive.open(testing_support::fixture(expected.fixture), false), ErrorCode::NoError);
        std::map<std::string, int> indexes;
        for (ArchiveIterator it = archive.begin(); it.isValid(); ++it) {
            const std::string name = archive.getName(it);
            SCOPED_TRACE(name);
            ArchiveIterator found = archive.find(name);
            EXPECT_EQ(static_cast<int>(found), static_cast<int>(ArchiveIterator(it)));
            EXPECT_TRUE(archive.exists(name));
            EntryInfo info;
            ASSERT_EQ(archive.stat(it, info), ErrorCode::NoError);
            EXPECT_EQ(info.name, name);
            indexes[name] = static_cast<int>(ArchiveIterator(it));
        }
        for (const auto& [name, content] : expected.entries) {
            SCOPED_TRACE(name);
            ASSERT_EQ(indexes.count(name), 1u);
            Buffer read;
            ASSERT_EQ(archive.read(archive.find(name), read), ErrorCode::NoError);
            EXPECT_EQ(std::string(read.data(), static_cast<std::size_t>(read.size())), content);
        }
    }
}

TEST_F(ArchiveNameTest, ConvertedNamesAreNotNames) {
    REQUIRE_HOST_TOOLS();
    Archive archive;
    ASSERT_EQ(archive.open(testing_support::fixture("names.zip"), false), ErrorCode::NoError);
    // What libzip's guess makes of the CP437 name is no entry's name.
    EXPECT_FALSE(archive.exists("cp437-caf\xc3\xa9.txt"));
    EXPECT_FALSE(archive.find("cp437-caf\xc3\xa9.txt").isValid());
    EXPECT_FALSE(archive.exists("field-caf\x82.txt"));
}

TEST_F(ArchiveNameTest, RenamedAndAddedNamesKeepTheirBytes) {
    REQUIRE_HOST_TOOLS();
    const std::string zipPath = copyOfFixture("names.zip");
    {
        Archive archive;
        ASSERT_EQ(archive.open(zipPath, false), ErrorCode::NoError);
        ASSERT_EQ(archive.rename(archive.find("cp437-caf\x82.txt"), "renamed-caf\x82.txt"), ErrorCode::NoError);
        // libzip refuses a name that its guess reads like another's.
        EXPECT_EQ(archive.rename(archive.find("flagged-caf\xc3\xa9.txt"), "renamed-caf\xc3\xa9.txt"),
                  ErrorCode::FileExists);
        ASSERT_EQ(archive.rename(archive.find("flagged-caf\xc3\xa9.txt"), "renamed-flagged-caf\xc3\xa9.txt"),
                  ErrorCode::NoError);
        ASSERT_EQ(archive.add("added-\x82.txt", Buffer::createFromString("added")), ErrorCode::NoError);
        for (const char* name : {"renamed-caf\x82.txt", "renamed-flagged-caf\xc3\xa9.txt", "added-\x82.txt"}) {
            SCOPED_TRACE(name);
            const ArchiveIterator it = archive.find(name);
            ASSERT_TRUE(it.isValid());
            EXPECT_EQ(archive.getName(it), name);
        }
        EXPECT_FALSE(archive.exists("cp437-caf\x82.txt"));
        // Removed and added again, the name is found at its new index.
        const ArchiveIterator added = archive.find("added-\x82.txt");
        ASSERT_EQ(archive.remove(added), ErrorCode::NoError);
        EXPECT_FALSE(archive.exists("added-\x82.txt"));
        ASSERT_EQ(archive.add("added-\x82.txt", Buffer::createFromString("added")), ErrorCode::NoError);
        EXPECT_GT(static_cast<int>(archive.find("added-\x82.txt")), static_cast<int>(ArchiveIterator(added)));
        ASSERT_EQ(archive.close(), ErrorCode::NoError);
    }
    const testing_support::StoredArchive stored = testing_support::readStored(zipPath);
    std::map<std::string, std::string> names;
    for (const auto& entry : stored.entries) {
        names[entry.name] = entry.data;
    }
    EXPECT_EQ(names["renamed-caf\x82.txt"], "cp437");
    EXPECT_EQ(names["renamed-flagged-caf\xc3\xa9.txt"], "utf-8, flagged");
    EXPECT_EQ(names["added-\x82.txt"], "added");
    Archive archive;
    ASSERT_EQ(archive.open(zipPath, false), ErrorCode::NoError);
    EXPECT_TRUE(archive.exists("renamed-caf\x82.txt"));
    EXPECT_TRUE(archive.exists("added-\x82.txt"));
}

// A const Archive& names its entries, as a function that only looks at an
// archive takes it; the mutable form stays exported for programs built
// against it.
TEST_F(ArchiveNameTest, AConstArchiveNamesItsEntries) {
    Archive archive;
    ASSERT_EQ(archive.open(copyOfFixture("five.zip"), false), ErrorCode::NoError);
    const Archive& looking = archive;
    std::string names;
    for (const ArchiveIterator& it : looking) {
        names += looking.getName(it) + ' ';
    }
    EXPECT_EQ(names, "e0.txt e1.txt e2.txt e3.txt e4.txt ");
    std::string (Archive::*const mutableForm)(ArchiveIterator) = &Archive::getName;
    EXPECT_EQ((archive.*mutableForm)(archive.begin()), "e0.txt");
    EXPECT_EQ(archive.close(), ErrorCode::NoError);
    EXPECT_EQ(looking.getName(archive.begin()), "");
}
