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
        EXPECT_EQ(archive.getErrorMessage(),
                  zipPath + ": renamed-caf\xc3\xa9.txt: File already exists: flagged-caf\xc3\xa9.txt "
                            "keeps its name: libzip reads renamed-caf\\x82.txt as that name");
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

// Names in a Windows code page (no UTF-8 flag) read in UTF-8 from the code
// page named, as Python's zipfile decodes them with metadata_encoding; names
// flagged UTF-8, plain ASCII and ones a Unicode path field stands for stay
// as they are; bytes that are not text in the code page, and code pages the
// system lacks, are refused with the stored bytes kept.
TEST_F(ArchiveNameTest, NamesInCodePagesReadAsUtf8) {
    const struct Case {
        const char* charset;
        const char* python;
        std::string stored;
        std::string utf8;
    } cases[] = {
        {"CP437", "cp437", "Gr\x94\xe1" "e.txt", "Gr\xc3\xb6\xc3\x9f" "e.txt"},
        {"CP866", "cp866", "\x8f\xe0\xa8\xa2\xa5\xe2/\xe4\xa0\xa9\xab", "\xd0\x9f\xd1\x80\xd0\xb8\xd0\xb2\xd0\xb5\xd1\x82/"
                                                                            "\xd1\x84\xd0\xb0\xd0\xb9\xd0\xbb"},
        {"SHIFT_JIS", "shift_jis", "\x93\xfa\x96\x7b\x8c\xea\x83\x5c.txt",
         "\xe6\x97\xa5\xe6\x9c\xac\xe8\xaa\x9e\xe3\x82\xbd.txt"},
        {"GBK", "gbk", "\xd6\xd0\xce\xc4.txt", "\xe4\xb8\xad\xe6\x96\x87.txt"},
    };
    const std::string plain = "plain.txt";
    const std::string flagged = "caf\xc3\xa9.txt";
    for (const Case& c : cases) {
        SCOPED_TRACE(c.charset);
        const std::string archivePath = path(std::string(c.python) + ".zip");
        {
            Archive archive;
            ASSERT_EQ(archive.open(archivePath, true), ErrorCode::NoError);
            for (const std::string& name : {c.stored, plain, flagged}) {
                ASSERT_EQ(archive.add(name, Buffer::createFromString(name)), ErrorCode::NoError);
            }
            ASSERT_EQ(archive.close(), ErrorCode::NoError);
        }
        Archive archive;
        ASSERT_EQ(archive.open(archivePath, false), ErrorCode::NoError);
        const ArchiveIterator inCodePage = archive.find(c.stored);
        ASSERT_TRUE(inCodePage.isValid());
        std::string name;
        EXPECT_EQ(archive.getNameFrom(inCodePage, c.charset, name), ErrorCode::NoError);
        EXPECT_EQ(name, c.utf8);
        EXPECT_EQ(archive.getName(inCodePage), c.stored);
        for (const std::string& same : {plain, flagged}) {
            const ArchiveIterator it = archive.find(same);
            ASSERT_TRUE(it.isValid()) << same;
            EXPECT_EQ(archive.getNameFrom(it, c.charset, name), ErrorCode::NoError);
            EXPECT_EQ(name, same);
        }
        if (ZIPKIT_HOST_TOOLS) {
            const std::string decoded = testing_support::python(
                "import sys, zipfile\n"
                "z = zipfile.ZipFile(sys.argv[1], metadata_encoding=sys.argv[2])\n"
                "sys.stdout.buffer.write(z.infolist()[0].filename.encode() + b\"\\n\")\n",
                "'" + archivePath + "' " + c.python);
            EXPECT_EQ(decoded, c.utf8 + "\n");
        }
    }
    Archive archive;
    ASSERT_EQ(archive.open(path("cp437.zip"), false), ErrorCode::NoError);
    const ArchiveIterator cp437 = archive.find("Gr\x94\xe1" "e.txt");
    std::string name;
    // 0x94 0xe1 is no UTF-8; no system converts from "NO-SUCH-CODE".
    EXPECT_EQ(archive.getNameFrom(cp437, "UTF-8", name), ErrorCode::InvalidArgument);
    EXPECT_EQ(archive.getErrorReason(), "the name is not UTF-8 text");
    EXPECT_EQ(name, "Gr\x94\xe1" "e.txt");
    EXPECT_EQ(archive.getNameFrom(cp437, "NO-SUCH-CODE", name), ErrorCode::InvalidArgument);
    EXPECT_EQ(archive.getErrorReason(), "no conversion from NO-SUCH-CODE");
    EXPECT_EQ(archive.getNameFrom(archive.find("missing"), "CP437", name), ErrorCode::InvalidArgument);
    ASSERT_EQ(archive.close(), ErrorCode::NoError);
    EXPECT_EQ(archive.getNameFrom(cp437, "CP437", name), ErrorCode::ArchiveClosed);
    if (!ZIPKIT_HOST_TOOLS) {
        return;
    }
    // Python's fixture: a name flagged UTF-8 and one a Unicode path field
    // names stay; valid UTF-8 without the flag is CP437 as for Python.
    ASSERT_EQ(archive.open(testing_support::fixture("names.zip"), false), ErrorCode::NoError);
    std::string converted;
    for (ArchiveIterator it = archive.begin(); it.isValid(); ++it) {
        ASSERT_EQ(archive.getNameFrom(it, "CP437", name), ErrorCode::NoError);
        converted += name + "\n";
    }
    EXPECT_EQ(converted, "flagged-caf\xc3\xa9.txt\nunflagged-caf\xe2\x94\x9c\xe2\x8c\x90.txt\ncp437-caf\xc3\xa9.txt\n"
                         "field-caf\xc3\xa9.txt\n");
    EXPECT_EQ(testing_support::python("import sys, zipfile\n"
                                      "for i in zipfile.ZipFile(sys.argv[1], metadata_encoding=\"cp437\").infolist():\n"
                                      "    sys.stdout.buffer.write(i.filename.encode() + b\"\\n\")\n",
                                      testing_support::fixture("names.zip")),
              converted);
}

// A converted name is what a caller gives a file system, so it must name
// what the stored bytes name: one holding U+0000 (cut there by the system,
// "..\0" becoming "..") or whose folders differ from the stored name's is
// refused, the stored bytes kept; a '\' that the conversion drops, as
// Shift_JIS does with the second byte 0x5C, leaves the folders as stored.
TEST_F(ArchiveNameTest, ConvertedNamesKeepTheStoredNamesFolders) {
    const std::string holdsNul = "in ISIRI-3342 the name would hold a NUL character";
    const auto movesFolders = [](const std::string& charset) {
        return "in " + charset + " the name would not keep its folders (a '/' or '\\' gained, or a '/' lost)";
    };
    const struct Case {
        const char* charset;
        std::string stored;
        // The name read, or "" when refused with the reason.
        std::string utf8;
        std::string reason;
        // How the message names the entry refused: its bytes that are no
        // UTF-8 escaped.
        std::string shown;
    } cases[] = {
        // glibc's ISIRI-3342 decodes 0x80 to U+0000, 0xAF to '/' and 0xEB to '\'.
        {"ISIRI-3342", "..\x80/..\x80/escaped.txt", "", holdsNul, R"(..\x80/..\x80/escaped.txt)"},
        {"ISIRI-3342", "a\xaf_b", "", movesFolders("ISIRI-3342"), R"(a\xaf_b)"},
        {"ISIRI-3342", "..\xaf..\xafx.txt", "", movesFolders("ISIRI-3342"), R"(..\xaf..\xafx.txt)"},
        {"ISIRI-3342", "a\xeb_b", "", movesFolders("ISIRI-3342"), R"(a\xeb_b)"},
        {"ISIRI-3342", "\xc1\xc2/x", "\xd8\xa7\xd8\xa1/x", "", ""},
        // EBCDIC: 0x61 is '/', 0xE0 '\', and the stored '/' (0x2F) a control character.
        {"CP037", "\xc1\x61\xc2", "", movesFolders("CP037"), R"(\xc1a\xc2)"},
        {"CP037", "\xc1\xe0\xc2", "", movesFolders("CP037"), R"(\xc1\xe0\xc2)"},
        {"CP037", "\xc1/\xc2", "", movesFolders("CP037"), R"(\xc1/\xc2)"},
        {"CP037", "\xc1\xc2", "AB", "", ""},
        {"SHIFT_JIS", "\x83\x5c/\x95\x5c", "\xe3\x82\xbd/\xe8\xa1\xa8", "", ""},
    };
    const std::string archivePath = path("names.zip");
    {
        Archive archive;
        ASSERT_EQ(archive.open(archivePath, true), ErrorCode::NoError);
        for (const Case& c : cases) {
            if (!archive.find(c.stored).isValid()) {
                ASSERT_EQ(archive.add(c.stored, Buffer::createFromString("x")), ErrorCode::NoError) << c.stored;
            }
        }
        ASSERT_EQ(archive.close(), ErrorCode::NoError);
    }
    Archive archive;
    ASSERT_EQ(archive.open(archivePath, false), ErrorCode::NoError);
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.charset) + " " + c.stored);
        if (!Archive::isNameCharsetSupported(c.charset)) {
            continue;
        }
        const ArchiveIterator it = archive.find(c.stored);
        ASSERT_TRUE(it.isValid());
        std::string name;
        if (c.reason.empty()) {
            EXPECT_EQ(archive.getNameFrom(it, c.charset, name), ErrorCode::NoError);
            EXPECT_EQ(name, c.utf8);
        } else {
            EXPECT_EQ(archive.getNameFrom(it, c.charset, name), ErrorCode::InvalidArgument);
            EXPECT_EQ(name, c.stored);
            EXPECT_EQ(archive.getErrorReason(), c.reason);
            EXPECT_EQ(archive.getErrorMessage(), archivePath + ": " + c.shown + ": Invalid argument: " + c.reason);
        }
    }
}
