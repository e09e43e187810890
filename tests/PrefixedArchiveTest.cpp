// Archives with other data before them (self-extractors' stubs), with their
// offsets adjusted by zip -A and without, read as the archive alone reads.
#include "zip/Archive.h"

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <zip.h>

#include "TestSupport.h"

using testing_support::fixture;
using testing_support::readFile;
using testing_support::TempDirTest;
using testing_support::writeFile;
using Zip::Archive;
using Zip::ArchiveIterator;
using Zip::Buffer;
using Zip::ErrorCode;

namespace {

using PrefixedArchiveTest = TempDirTest;

// What a reader learns of every entry: its facts and its content.
std::string described(const Archive& archive) {
    // One line for each entry in archive order, so two archives compare equal only if the order
    // matches as well. The content goes in as a hash, which keeps a failed comparison readable.
    // std::hash is only required to agree within one run of a program, which suffices because both
    // sides are computed in the same run.
    std::string text;
    for (ArchiveIterator it = archive.begin(); it != archive.end(); ++it) {
        Zip::EntryInfo info;
        Buffer content;
        EXPECT_EQ(archive.stat(it, info), ErrorCode::NoError);
        EXPECT_EQ(archive.read(it, content), ErrorCode::NoError) << info.name;
        text += info.name + " " + std::to_string(info.size) + " " + std::to_string(info.crc) + " " +
                std::to_string(info.mode) + " " + std::to_string(info.modified) + " " +
                std::to_string(std::hash<std::string>()(std::string(content.data(), content.size()))) + "\n";
    }
    return text;
}

// The stubs the fixtures put before each archive: a shell script of 966
// bytes, and the bytes of the program true.
std::uint64_t stubSize(const std::string& name) {
    // Every fixture that is not a script has the same program before it, so one pair of files
    // gives the stub's size for all of them: program-five.zip is that stub followed by five.zip
    // unchanged.
    return name.rfind("script-", 0) == 0
               ? 966
               : readFile(fixture("program-five.zip")).size() - readFile(fixture("five.zip")).size();
}

} // namespace

TEST_F(PrefixedArchiveTest, ReadsAsTheArchiveBehindTheStubReads) {
    struct Case {
        const char* prefixed;
        const char* plain;
        // Whether the offsets in the archive already count the stub. If they do, the archive reads
        // correctly from the start of the file and no prefix is reported.
        bool adjusted;
    };
    const Case cases[] = {
        {"script-infozip-unix.zip", "infozip-unix.zip", false},
        {"script-infozip-unix-adjusted.zip", "infozip-unix.zip", true},
        {"script-five.zip", "five.zip", false},
        {"script-five-adjusted.zip", "five.zip", true},
        {"script-infozip-zip64.zip", "infozip-zip64.zip", false},
        {"program-infozip-unix.zip", "infozip-unix.zip", false},
        {"program-infozip-unix-adjusted.zip", "infozip-unix.zip", true},
        {"program-five.zip", "five.zip", false},
        {"program-five-adjusted.zip", "five.zip", true},
        {"program-infozip-zip64.zip", "infozip-zip64.zip", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.prefixed);
        Archive plain;
        ASSERT_EQ(plain.open(fixture(c.plain), false), ErrorCode::NoError);
        // Taken once from the archive without a stub, then compared with the file and the memory
        // variant under both checks.
        const std::string expected = described(plain);
        // For example 966 for script-five.zip and 0 for script-five-adjusted.zip, although both
        // begin with the same stub.
        const std::uint64_t prefix = c.adjusted ? 0 : stubSize(c.prefixed);
        const std::string bytes = readFile(fixture(c.prefixed));
        for (const Archive::OpenCheck check :
             {Archive::OpenCheck::CentralDirectory, Archive::OpenCheck::LocalHeaders}) {
            Archive archive;
            ASSERT_EQ(archive.open(fixture(c.prefixed), false, check), ErrorCode::NoError) << archive.getErrorMessage();
            EXPECT_EQ(archive.unadjustedPrefixSize(), prefix);
            EXPECT_EQ(described(archive), expected);
            // A stub is no damage, so it must not show up among the faults.
            EXPECT_EQ(archive.getLayoutFaults(), std::vector<std::string>{});
            if (check == Archive::OpenCheck::LocalHeaders) {
                // Past the prefix the archive starts with its first entry.
                const std::vector<std::string> notes = {std::to_string(stubSize(c.prefixed)) +
                                                        " bytes before the first entry"};
                // An adjusted archive counts from the start of the file, so its first entry lies
                // 966 bytes in for a script and the gap is noted. In an unadjusted one the prefix
                // is already taken off and no gap remains.
                EXPECT_EQ(archive.getLayoutNotes(), c.adjusted ? notes : std::vector<std::string>{});
            }
            EXPECT_EQ(archive.close(), ErrorCode::NoError);
            Archive memory;
            ASSERT_EQ(memory.openFromMemory(bytes, check), ErrorCode::NoError) << memory.getErrorMessage();
            EXPECT_EQ(memory.unadjustedPrefixSize(), prefix);
            EXPECT_EQ(described(memory), expected);
            EXPECT_EQ(memory.close(), ErrorCode::NoError);
            // The bytes handed back after closing include the stub, exactly as they were given.
            EXPECT_EQ(memory.getArchiveBytes(), bytes);
        }
        // Opening and closing the file under both checks must not have rewritten it.
        EXPECT_EQ(readFile(fixture(c.prefixed)), bytes);
    }
}

TEST_F(PrefixedArchiveTest, AnUnadjustedArchiveRefusesEveryChangeAndKeepsItsBytes) {
    using Change = std::function<ErrorCode(Archive&, ArchiveIterator)>;
    // Each change is one that would be valid on an ordinary archive with the entry e2.txt, so the
    // refusal can only come from the prefix. Those that concern no entry ignore the iterator.
    const std::vector<std::pair<const char*, Change>> changes = {
        {"add", [](Archive& a, ArchiveIterator) { return a.add("new.txt", Buffer::createFromString("new")); }},
        {"add a reader",
         [](Archive& a, ArchiveIterator) {
             // Ends at once, as the reader of an empty entry would.
             return a.add("new.txt", [](char*, std::size_t) -> std::ptrdiff_t { return 0; });
         }},
        {"addSymbolicLink", [](Archive& a, ArchiveIterator) { return a.addSymbolicLink("link", "target"); }},
        {"replace", [](Archive& a, ArchiveIterator it) { return a.replace(it, Buffer::createFromString("x")); }},
        {"remove", [](Archive& a, ArchiveIterator it) { return a.remove(it); }},
        {"rename", [](Archive& a, ArchiveIterator it) { return a.rename(it, "renamed"); }},
        {"setComment", [](Archive& a, ArchiveIterator it) { return a.setComment(it, "c"); }},
        {"removeComment", [](Archive& a, ArchiveIterator it) { return a.removeComment(it); }},
        {"setArchiveComment", [](Archive& a, ArchiveIterator) { return a.setArchiveComment("c"); }},
        {"removeArchiveComment", [](Archive& a, ArchiveIterator) { return a.removeArchiveComment(); }},
        {"setMode", [](Archive& a, ArchiveIterator it) { return a.setMode(it, 0600); }},
        {"setModified", [](Archive& a, ArchiveIterator it) { return a.setModified(it, 1000000000); }},
        {"setCompression",
         [](Archive& a, ArchiveIterator it) { return a.setCompression(it, Zip::CompressionMethod::Store); }},
        {"setEncryption",
         [](Archive& a, ArchiveIterator it) { return a.setEncryption(it, Zip::EncryptionMethod::Traditional, "pw"); }},
    };
    // A copy, so that a change which does get through spoils only the temporary file and not the
    // fixture other tests read.
    const std::string path = copyOfFixture("script-five.zip");
    const std::string bytes = readFile(path);
    for (const auto& [what, change] : changes) {
        SCOPED_TRACE(what);
        for (const bool inMemory : {false, true}) {
            SCOPED_TRACE(inMemory ? "in memory" : "a file");
            // Opened afresh for every change, so no refusal can be the after-effect of an earlier
            // one.
            Archive archive;
            ASSERT_EQ(inMemory ? archive.openFromMemory(bytes) : archive.open(path, false), ErrorCode::NoError);
            EXPECT_EQ(change(archive, archive.find("e2.txt")), ErrorCode::InvalidArgument);
            // The refusal is reported like that of a read-only archive, next to the general
            // InvalidArgument.
            EXPECT_EQ(archive.getLibzipError(), ZIP_ER_RDONLY);
            // Neither an added entry nor a removed one may be pending after the refusal.
            EXPECT_EQ(archive.size(), 5U);
            // A refused change leaves nothing to write, so closing succeeds and the bytes stay as
            // they were.
            EXPECT_EQ(archive.close(), ErrorCode::NoError) << archive.getErrorMessage();
            EXPECT_EQ(inMemory ? archive.getArchiveBytes() : readFile(path), bytes);
        }
    }
}

TEST_F(PrefixedArchiveTest, OnlyAShiftThatFitsTheArchiveIsTaken) {
    const std::string five = readFile(fixture("five.zip"));
    const std::string tree = readFile(fixture("infozip-tree.zip"));
    // 217 bytes: two lines of 17 bytes together, then 200 fill characters.
    const std::string stub = "#!/bin/sh\nexit 0\n" + std::string(200, '#');
    // The first central record's local header offset, moved by 7.
    std::string misplaced = five;
    const std::size_t central = misplaced.find("PK\x01\x02");
    // The offset field starts 42 bytes into a central record, lowest byte first. Behind the stub,
    // a shift of 217 still fits the directory, but the first entry would then be looked for 7
    // bytes past its local header, so the shift has to be rejected.
    misplaced[central + 42] = static_cast<char>(misplaced[central + 42] + 7);
    struct Case {
        const char* what;
        std::string bytes;
        bool opens;
        // Expected to be 0 as well when the archive does not open.
        std::uint64_t prefix;
        // Whether libzip may take it as it stands too (prefix 0).
        bool orAsItStands;
    };
    // An end record without a comment is 22 bytes long. The one cut from five.zip still counts
    // five entries whose directory is missing, so no shift fits it. The one built by hand is the
    // signature and 18 zero bytes, an archive of no entries, and there the whole stub of 217 bytes
    // counts as prefix.
    const Case cases[] = {
        {"data and no archive", stub + std::string(100, '\0'), false, 0, false},
        {"a stub before an archive whose first entry is elsewhere", stub + misplaced, false, 0, false},
        {"an end record alone after a stub", stub + five.substr(five.size() - 22), false, 0, false},
        // Two archives end to end: libzip takes the first, whose directory
        // serves as it stands, before any shift is looked for.
        {"an archive before another", tree + five, true, 0, false},
        // libzip 1.7 opens it as it stands, 1.11 past the stub.
        {"a stub before an archive without entries", stub + std::string("PK\x05\x06", 4) + std::string(18, '\0'), true,
         stub.size(), true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Needs this-> because the new variable is already in scope in its own initialiser and
        // hides the fixture's path function.
        const std::string path = this->path("case.zip");
        writeFile(path, c.bytes);
        Archive archive;
        Archive memory;
        // Only success or failure is compared, so the exact error code is left open.
        EXPECT_EQ(archive.open(path, false) == ErrorCode::NoError, c.opens) << archive.getErrorMessage();
        EXPECT_EQ(memory.openFromMemory(c.bytes) == ErrorCode::NoError, c.opens);
        for (const Archive* opened : {&archive, &memory}) {
            const std::uint64_t prefix = opened->unadjustedPrefixSize();
            // For the archive without entries both 217 and 0 pass; every other case allows a
            // single value.
            EXPECT_TRUE(prefix == c.prefix || (c.orAsItStands && prefix == 0)) << prefix;
        }
        // Closing must succeed even where the open before it failed.
        EXPECT_EQ(archive.close(), ErrorCode::NoError);
        // Holds for refused files too: trying to open something that is no archive must leave it
        // untouched.
        EXPECT_EQ(readFile(path), c.bytes);
    }
}
