// The reason beside an ErrorCode: errno's text, zlib's message or libzip's
// own condition for the last failure, on the archive or buffer that failed.
#include "zip/Archive.h"
#include "zip/EntryStream.h"

#include <cerrno>
#include <cstring>
#include <functional>
#include <string>

#include <gtest/gtest.h>
#include <zlib.h>

#if !defined(_WIN32)
#include <unistd.h>
#endif

#include "TestSupport.h"

using testing_support::TempDirTest;
using Zip::Archive;
using Zip::ArchiveIterator;
using Zip::Buffer;
using Zip::EntryStream;
using Zip::ErrorCode;
namespace fs = std::filesystem;

using ErrorReasonTest = TempDirTest;

// Each case runs one operation on a fresh Archive and checks three answers that must agree: the
// returned ErrorCode, libzip's own error number and the reason's text. Results of the steps before
// the last are not checked, so a broken setup shows up only as a wrong final code.
TEST_F(ErrorReasonTest, ArchiveFailuresCarryTheirReason) {
    const std::string bad = testing_support::fixture("bad-deflate.zip");
    const std::string encrypted = testing_support::fixture("encrypted.zip");
    const std::string notZip = path("not.zip");
    testing_support::writeFile(notZip, "not a zip archive at all, but long enough to look for one");
    // The file has to exist when its buffer is added. A path with no file is refused by add()
    // itself with InvalidArgument, and the case below would then not test the close.
    testing_support::writeFile(path("vanishing.txt"), "here at add time");
    // libzipError is 0 where the library refused the call on its own finding, and reason is empty
    // where nothing is known beyond the code, as for a file that is no archive.
    const struct {
        const char* what;
        std::function<ErrorCode(Archive&)> operation;
        ErrorCode error;
        int libzipError;
        std::string reason;
    } cases[] = {
        {"temporary file in a folder removed before the write",
         [&](Archive& archive) {
             // The folder exists while the archive is opened and filled and is gone by close(), so
             // the failure is that of creating the temporary file beside the target.
             fs::create_directory(fs::u8path(path("gone")));
             archive.open(path("gone/x.zip"), true);
             archive.add("a", Buffer::createFromString("a"));
             fs::remove(fs::u8path(path("gone")));
             return archive.close();
         },
         ErrorCode::TempFileFailed, ZIP_ER_TMPOPEN, std::strerror(ENOENT)},
        {"file buffer gone before the write",
         [&](Archive& archive) {
             archive.open(path("vanished.zip"), true);
             archive.add("a", Buffer::createFromFile(path("vanishing.txt")));
             // Removing the file between add() and close() works as a failure because a file
             // buffer's bytes are read when the archive is written, not when the entry is added.
             fs::remove(fs::u8path(path("vanishing.txt")));
             return archive.close();
         },
         ErrorCode::OpenFailed, ZIP_ER_OPEN, std::strerror(ENOENT)},
        {"corrupt deflate stream, read",
         [&](Archive& archive) {
             archive.open(bad, false);
             Buffer content;
             return archive.read(archive.begin(), content);
         },
         ErrorCode::ZlibError, ZIP_ER_ZLIB, zError(Z_DATA_ERROR)},
        {"corrupt deflate stream, in pieces",
         [&](Archive& archive) {
             archive.open(bad, false);
             // The callback accepts every piece, so the error can come only from the decoding and
             // not from a reader that stopped early.
             return archive.readChunks(archive.begin(), [](const char*, std::size_t) { return true; });
         },
         ErrorCode::ZlibError, ZIP_ER_ZLIB, zError(Z_DATA_ERROR)},
        {"encrypted entry",
         [&](Archive& archive) {
             archive.open(encrypted, false);
             Buffer content;
             // No password is set anywhere, so libzip refuses the entry with ZIP_ER_NOPASSWD. The
             // caller gets CompressionNotSupported, and the libzip number and the reason carry the
             // detail.
             return archive.read(archive.begin(), content);
         },
         ErrorCode::CompressionNotSupported, ZIP_ER_NOPASSWD, "No password provided"},
        {"not an archive", [&](Archive& archive) { return archive.open(notZip, false); }, ErrorCode::NotZipArchive,
         ZIP_ER_NOZIP, ""},
        {"this library's own finding after a libzip failure",
         [&](Archive& archive) {
             archive.open(bad, false);
             Buffer content;
             // This read fails first and leaves ZIP_ER_ZLIB behind. The rename after it must
             // replace both the number, with 0, and the reason: the archive holds one entry, so
             // end() is index 1.
             archive.read(archive.begin(), content);
             return archive.rename(archive.end(), "x");
         },
         ErrorCode::InvalidArgument, 0, "no entry at index 1"},
    };
    for (const auto& expected : cases) {
        SCOPED_TRACE(expected.what);
        Archive archive;
        // A new archive knows no failure, so whatever is found after the operation was set by it.
        EXPECT_EQ(archive.getErrorReason(), "");
        EXPECT_EQ(archive.getLibzipError(), 0);
        EXPECT_EQ(expected.operation(archive), expected.error);
        EXPECT_EQ(archive.getLibzipError(), expected.libzipError);
        // A copy of the handle shares what the archive knows.
        const Archive copy = archive;
        EXPECT_EQ(copy.getErrorReason(), archive.getErrorReason());
#if defined(_WIN32)
        // libzip passes Windows' own error numbers there, which the C runtime
        // words as it can.
        if (expected.reason == std::strerror(ENOENT)) {
            EXPECT_NE(archive.getErrorReason(), "");
            archive.unchangeAll();
            EXPECT_EQ(archive.close(), ErrorCode::NoError);
            continue;
        }
#endif
        // The check that follows looks for "\x01" when no reason is expected: an empty string is
        // found at position 0 of any text, so searching for it would fail the case every time.
        EXPECT_EQ(archive.getErrorReason(), expected.reason);
        // ErrorCode's text stays as it is.
        EXPECT_EQ(ErrorCode(expected.error).toString().find(expected.reason.empty() ? "\x01" : expected.reason),
                  std::string::npos);
        // Dropping the pending changes leaves close() nothing to write. With them kept, it would
        // meet the same failure again, such as the vanished file. A failed open leaves no changes
        // to drop, so this result is not checked.
        archive.unchangeAll();
        EXPECT_EQ(archive.close(), ErrorCode::NoError);
    }
}

// getErrorMessage() gives what a program prints: the archive, the entry and
// the file involved, the code's text (never "...: Success") and the reason;
// a success clears it, and ErrorCode's texts stay as they are.
TEST_F(ErrorReasonTest, TheMessageNamesArchiveEntryFileCodeAndReason) {
    const std::string bad = testing_support::fixture("bad-deflate.zip");
    const std::string vanished = path("vanished.zip");
    const std::string vanishing = path("vanishing.txt");
    const std::string missing = path("missing.txt");
    const std::string notZip = path("not.zip");
    testing_support::writeFile(notZip, "not a zip archive at all, but long enough to look for one");
    const std::string noFile = std::strerror(ENOENT);
    // The message joins its parts with ": " and leaves out those that do not apply. The first case
    // has all five: archive path, entry "a", source file, "Can't open file" and the system's
    // words. The corrupt stream has no source file, and the file that is no archive has neither
    // entry nor reason.
    const struct {
        const char* what;
        std::function<ErrorCode(Archive&)> operation;
        ErrorCode error;
        std::string message;
    } cases[] = {
        {"file buffer gone before the write",
         [&](Archive& archive) {
             archive.open(vanished, true);
             testing_support::writeFile(vanishing, "here at add time");
             // A good entry goes in first, so the message has to pick out "a" as the one that
             // failed and not simply name the first entry.
             archive.add("kept", Buffer::createFromString("kept"));
             archive.add("a", Buffer::createFromFile(vanishing));
             fs::remove(fs::u8path(vanishing));
             return archive.close();
         },
         ErrorCode::OpenFailed, vanished + ": a: " + vanishing + ": Can't open file: " + noFile},
        {"a file that is not there, added",
         [&](Archive& archive) {
             archive.open(vanished, true);
             // Here the file is missing already at add time, so add() fails with InvalidArgument,
             // while a file that vanishes later makes close() fail with OpenFailed.
             return archive.add("a", Buffer::createFromFile(missing));
         },
         ErrorCode::InvalidArgument, vanished + ": a: " + missing + ": Invalid argument: " + noFile},
        {"a folder, added as a file",
         [&](Archive& archive) {
             archive.open(vanished, true);
             return archive.add("a", Buffer::createFromFile(dir));
         },
         ErrorCode::InvalidArgument, vanished + ": a: " + dir + ": Invalid argument: " + std::strerror(EISDIR)},
        {"an entry that is not there",
         [&](Archive& archive) {
             archive.open(bad, false);
             Buffer content;
             // find() does not fail for an unknown name; it gives a position that remembers the
             // name, which is how read() can put "missing" in the message.
             return archive.read(archive.find("missing"), content);
         },
         ErrorCode::InvalidArgument, bad + ": missing: Invalid argument: no such entry"},
        {"a removed entry",
         [&](Archive& archive) {
             archive.open(bad, false);
             // The position is taken before the removal, so rename() is handed an entry that
             // existed and was deleted. Looking the name up afterwards would give "no such entry"
             // instead.
             const ArchiveIterator it = archive.begin();
             archive.remove(it);
             return archive.rename(it, "new");
         },
         // A removed entry has no name left to give.
         ErrorCode::EntryDeleted, bad + ": Entry has been deleted: the entry was removed"},
        {"corrupt deflate stream, in pieces",
         [&](Archive& archive) {
             archive.open(bad, false);
             return archive.readChunks(archive.begin(), [](const char*, std::size_t) { return true; });
         },
         ErrorCode::ZlibError, bad + ": broken.txt: Zlib error: " + zError(Z_DATA_ERROR)},
        {"a cancelled write",
         [&](Archive& archive) {
             archive.open(vanished, true);
             archive.add("a", Buffer::createFromString("a"));
             // The callback asks to cancel as soon as it is called. It stays set on the archive,
             // so the loop below takes it off before closing again. No entry is at fault, so the
             // message names only the archive.
             archive.setCancelCallback([] { return true; });
             return archive.close();
         },
         ErrorCode::WriteError, vanished + ": Write error: Operation cancelled"},
        {"a failing reader",
         [&](Archive& archive) {
             archive.open(vanished, true);
             // A negative count from the reader means that it failed. The failure is answered by
             // close(), with the entry's name in the message, as libzip has no file to name for
             // it.
             archive.add("rows", [](char*, std::size_t) -> std::ptrdiff_t { return -1; });
             return archive.close();
         },
         ErrorCode::ReadError, vanished + ": rows: Read error: the content reader failed"},
        {"not an archive", [&](Archive& archive) { return archive.open(notZip, false); }, ErrorCode::NotZipArchive,
         notZip + ": Not a zip archive"},
    };
    for (const auto& expected : cases) {
        SCOPED_TRACE(expected.what);
        Archive archive;
        EXPECT_EQ(archive.getErrorMessage(), "");
        EXPECT_EQ(expected.operation(archive), expected.error);
#if defined(_WIN32)
        // Windows words a missing file and a folder its own way.
        if (expected.message.find(noFile) != std::string::npos ||
            expected.message.find(std::strerror(EISDIR)) != std::string::npos) {
            EXPECT_NE(archive.getErrorMessage(), "");
            archive.unchangeAll();
            continue;
        }
#endif
        EXPECT_EQ(archive.getErrorMessage(), expected.message);
        const Archive copy = archive;
        EXPECT_EQ(copy.getErrorMessage(), expected.message);
        // The next success clears it; the reason stays for getErrorReason().
        archive.setCancelCallback(nullptr);
        // Clearing needs a call that succeeds, and which one is possible depends on the case: an
        // open archive can undo its changes, while one whose open failed has to open something
        // else.
        if (archive.isOpened()) {
            // The reason is taken before the success to show the difference between the two:
            // unchangeAll() empties the message but leaves the reason as it was.
            const std::string reason = archive.getErrorReason();
            ASSERT_EQ(archive.unchangeAll(), ErrorCode::NoError);
            EXPECT_EQ(archive.getErrorMessage(), "");
            EXPECT_EQ(archive.getErrorReason(), reason);
            EXPECT_EQ(archive.close(), ErrorCode::NoError);
        } else {
            ASSERT_EQ(archive.open(path("fresh.zip"), true), ErrorCode::NoError);
            EXPECT_EQ(archive.getErrorMessage(), "");
            EXPECT_EQ(archive.close(), ErrorCode::NoError);
        }
    }
    // On its own, the code's text still ends in the system's words for errno 0. The cancelled
    // write above has the same code, and its message must not carry that ending.
    EXPECT_EQ(ErrorCode(ErrorCode::WriteError).toString(), std::string("Write error: ") + std::strerror(0));
}

// A position find() gave for a name no live entry has is refused by every
// member it is given to, and the failure names what was looked for; a
// position with no such name (rend(), one stepped on) names nothing.
TEST_F(ErrorReasonTest, AMissingEntryIsNamedByTheMemberThatRefusesIt) {
    const std::string five = testing_support::fixture("five.zip");
    const std::string refused = five + ": missing.txt: Invalid argument: no such entry";
    // Every member that takes a position is given the same bad ones and must answer with the same
    // code and message, so a new member of this kind belongs in this table.
    const struct {
        const char* what;
        std::function<ErrorCode(Archive&, const ArchiveIterator&)> operation;
    } members[] = {
        {"read",
         [](Archive& archive, const ArchiveIterator& it) {
             Buffer content;
             return archive.read(it, content);
         }},
        {"readChunks",
         [](Archive& archive, const ArchiveIterator& it) {
             return archive.readChunks(it, [](const char*, std::size_t) { return true; });
         }},
        {"Buffer::createFromLibZipFile",
         [](Archive& archive, const ArchiveIterator& it) {
             ErrorCode error;
             // This function returns a Buffer and gives its failure through the last argument, so
             // the buffer is dropped and the code passed on for the common checks.
             Buffer::createFromLibZipFile(archive, it, error);
             return error;
         }},
        {"EntryStream::open",
         [](Archive& archive, const ArchiveIterator& it) {
             // The stream is a separate object, yet the failure has to be recorded on the archive
             // it was opened from, where the loop looks for the message.
             EntryStream entry;
             return entry.open(archive, it);
         }},
        {"rename", [](Archive& archive, const ArchiveIterator& it) { return archive.rename(it, "new.txt"); }},
        {"remove", [](Archive& archive, const ArchiveIterator& it) { return archive.remove(it); }},
        {"setComment", [](Archive& archive, const ArchiveIterator& it) { return archive.setComment(it, "c"); }},
        {"setMode", [](Archive& archive, const ArchiveIterator& it) { return archive.setMode(it, 0600); }},
        {"replace", [](Archive& archive,
                       const ArchiveIterator& it) { return archive.replace(it, Buffer::createFromString("new")); }},
    };
    for (const auto& member : members) {
        SCOPED_TRACE(member.what);
        Archive archive;
        ASSERT_EQ(archive.open(five, false), ErrorCode::NoError);
        const ArchiveIterator missing = archive.find("missing.txt");
        // The number alone cannot tell which name was looked for, as every failed search gives -1.
        // The name has to travel in the iterator beside it.
        EXPECT_EQ(static_cast<int>(missing), -1);
        EXPECT_EQ(member.operation(archive, missing), ErrorCode::InvalidArgument);
        EXPECT_EQ(archive.getErrorMessage(), refused);
        EXPECT_EQ(archive.getErrorReason(), "no such entry");
        // A copy carries the name; a step leaves it behind.
        ArchiveIterator copied = missing;
        EXPECT_EQ(member.operation(archive, copied), ErrorCode::InvalidArgument);
        EXPECT_EQ(archive.getErrorMessage(), refused);
        // The stepped position is still refused, but it no longer stands for the search, so the
        // message goes from the archive straight to the code, with no name between.
        --copied;
        EXPECT_EQ(member.operation(archive, copied), ErrorCode::InvalidArgument);
        EXPECT_EQ(archive.getErrorMessage(), five + ": Invalid argument: no such entry");
        EXPECT_EQ(member.operation(archive, archive.rend()), ErrorCode::InvalidArgument);
        EXPECT_EQ(archive.getErrorMessage(), five + ": Invalid argument: no such entry");
        // The fixture itself is open here, not a copy, so no change may be left for close() to
        // write into it.
        archive.unchangeAll();
        EXPECT_EQ(archive.close(), ErrorCode::NoError);
        // Looked for while the archive is closed, the name is the subject too.
        EXPECT_EQ(member.operation(archive, archive.find("missing.txt")), ErrorCode::ArchiveClosed);
        // With no archive open there is no path to put in front, so the message begins with the
        // entry's name and ends with the code's text.
        EXPECT_EQ(archive.getErrorMessage(), "missing.txt: " + ErrorCode(ErrorCode::ArchiveClosed).toString());
    }
}

// A rename onto a name another entry has names that name, the one taken,
// and the entry that keeps its own.
TEST_F(ErrorReasonTest, ARenameOntoATakenNameNamesIt) {
    const std::string archivePath = path("taken.zip");
    Archive archive;
    ASSERT_EQ(archive.open(archivePath, true), ErrorCode::NoError);
    // "dir/" is a folder entry and the last name lies inside it, so the clashes below cover names
    // at the top and within a folder. An empty Buffer gives each entry no content.
    for (const char* name : {"one.txt", "two.txt", "dir/", "dir/three.txt"}) {
        ASSERT_EQ(archive.add(name, Buffer()), ErrorCode::NoError);
    }
    // Every rename is refused, so the four names stay as they are and each case finds both its
    // names. The first gives "two.txt: File already exists: one.txt keeps its name" after the
    // archive's path.
    const struct {
        const char* from;
        const char* to;
    } cases[] = {
        {"one.txt", "two.txt"},
        {"two.txt", "dir/three.txt"},
        {"dir/three.txt", "one.txt"},
    };
    for (const auto& rename : cases) {
        SCOPED_TRACE(rename.from);
        EXPECT_EQ(archive.rename(archive.find(rename.from), rename.to), ErrorCode::FileExists);
        EXPECT_EQ(archive.getErrorMessage(),
                  archivePath + ": " + rename.to + ": File already exists: " + rename.from + " keeps its name");
        EXPECT_EQ(archive.getLibzipError(), ZIP_ER_EXISTS);
        EXPECT_TRUE(archive.exists(rename.from));
    }
    // An entry's own name does not count as taken, so this succeeds, and as a success it clears
    // the message of the last refusal.
    ASSERT_EQ(archive.rename(archive.find("one.txt"), "one.txt"), ErrorCode::NoError);
    EXPECT_EQ(archive.getErrorMessage(), "");
    EXPECT_EQ(archive.close(), ErrorCode::NoError);
}

// A folder is no archive: open() says so in the system's words, whether it
// was to create one or read one, by either kind of path.
TEST_F(ErrorReasonTest, OpeningAFolderSaysItIsADirectory) {
    const std::string folder = path("folder");
    fs::create_directory(fs::u8path(folder));
    const std::string isFolder = std::strerror(EISDIR);
    for (const bool create : {false, true}) {
        SCOPED_TRACE(create ? "create" : "read");
        Archive archive;
        EXPECT_EQ(archive.open(folder, create), ErrorCode::OpenFailed);
        EXPECT_EQ(archive.getErrorReason(), isFolder);
        EXPECT_EQ(archive.getErrorMessage(), folder + ": Can't open file: " + isFolder);
        EXPECT_EQ(archive.open(fs::u8path(folder), create), ErrorCode::OpenFailed);
        EXPECT_EQ(archive.getErrorMessage(), folder + ": Can't open file: " + isFolder);
        // A failed open leaves the archive closed, which is what lets the same object be opened
        // twice in a row above.
        EXPECT_TRUE(archive.isClosed());
        // With create set, the folder must not be removed or replaced to make room for the new
        // archive.
        EXPECT_TRUE(fs::is_directory(fs::u8path(folder)));
    }
    // The accept side: a file of the same name beside it opens.
    Archive archive;
    ASSERT_EQ(archive.open(path("folder.zip"), true), ErrorCode::NoError);
    EXPECT_EQ(archive.close(), ErrorCode::NoError);
}

// Names and paths go into reasons and messages with their control
// characters and their bytes that are no UTF-8 escaped, as the zipkit tool
// shows them: \t, \n and \r by letter, the others as \xNN; other UTF-8 and
// a backslash stay as they are.
TEST_F(ErrorReasonTest, MessagesShowWhatNamesHoldEscaped) {
    const std::string archivePath = path("names.zip");
    // Byte 0x82 cannot begin a UTF-8 character, and 0x1b is the escape control character, so both
    // have to be shown as \xNN. The rest of the name, "[2J.txt" included, is plain text and stays.
    const std::string odd = "caf\x82\x1b[2J.txt";
    // A raw string keeps its backslashes, so this holds the four characters \x82 where the name
    // holds one byte.
    const std::string oddShown = R"(caf\x82\x1b[2J.txt)";
    Archive archive;
    ASSERT_EQ(archive.open(archivePath, true), ErrorCode::NoError);
    // The third name mixes what is escaped with what is not: C2 9B is valid UTF-8 but a control
    // character, so both bytes are escaped, while C3 A9 is a letter and stays, as does the single
    // backslash. The space after \x9b also keeps the compiler from reading "caf" as more hex
    // digits.
    for (const std::string& name : {odd, std::string("tab\there\r\n"), std::string("c1 \xc2\x9b caf\xc3\xa9 a\\b")}) {
        ASSERT_EQ(archive.add(name, Buffer::createFromString("x")), ErrorCode::NoError);
    }
    // All cases share the one open archive. Each is refused and changes no name, so the later ones
    // still find theirs. The comment in the first case is given its length, 3, as its zero byte
    // would otherwise end it after "a".
    const struct {
        const char* what;
        std::function<ErrorCode()> operation;
        ErrorCode error;
        std::string message;
    } cases[] = {
        {"an entry refused a comment", [&] { return archive.setComment(archive.find(odd), std::string("a\0b", 3)); },
         ErrorCode::InvalidArgument, archivePath + ": " + oddShown + ": Invalid argument"},
        {"a rename onto a taken name", [&] { return archive.rename(archive.find("tab\there\r\n"), odd); },
         ErrorCode::FileExists,
         archivePath + ": " + oddShown + R"(: File already exists: tab\there\r\n keeps its name)"},
        {"C1, UTF-8 and a backslash", [&] { return archive.rename(archive.find("c1 \xc2\x9b caf\xc3\xa9 a\\b"), odd); },
         ErrorCode::FileExists,
         archivePath + ": " + oddShown + ": File already exists: c1 \\xc2\\x9b caf\xc3\xa9 a\\b keeps its name"},
        {"a missing entry",
         [&] {
             Buffer content;
             return archive.read(archive.find("gone\x1b]0;title\x07"), content);
         },
         ErrorCode::InvalidArgument, archivePath + R"(: gone\x1b]0;title\x07: Invalid argument: no such entry)"},
    };
    for (const auto& expected : cases) {
        SCOPED_TRACE(expected.what);
        EXPECT_EQ(expected.operation(), expected.error);
        EXPECT_EQ(archive.getErrorMessage(), expected.message);
    }
    // The reason of the last case holds no name; the name looked for is in the message alone.
    EXPECT_EQ(archive.getErrorReason(), "no such entry");
    ASSERT_EQ(archive.close(), ErrorCode::NoError);

    // A fault of the local headers names both names, in the reason, the
    // message and the findings alike.
    std::string bytes;
    Archive inMemory;
    // Opening an empty string starts a new archive in memory, whose bytes can be changed below
    // without a file.
    ASSERT_EQ(inMemory.openFromMemory(std::string()), ErrorCode::NoError);
    ASSERT_EQ(inMemory.add("a\x82.txt", Buffer::createFromString("alpha")), ErrorCode::NoError);
    ASSERT_EQ(inMemory.close(), ErrorCode::NoError);
    bytes = inMemory.getArchiveBytes();
    // A local file header has 30 fixed bytes before its name, so the first entry's name begins at
    // offset 30. Checking that here stops the test before it changes some other byte.
    ASSERT_EQ(bytes.substr(30, 2), "a\x82");
    // Only the local header's copy of the name changes, from "a\x82.txt" to "\x1b\x82.txt"; the
    // central directory still has the old one. The length stays the same, so no offset moves.
    bytes[30] = '\x1b';
    const std::string fault = R"(a\x82.txt: the local header names another entry, \x1b\x82.txt)";
    EXPECT_EQ(inMemory.openFromMemory(bytes, Archive::OpenCheck::LocalHeaders), ErrorCode::Inconsistent);
    EXPECT_EQ(inMemory.getErrorReason(), fault);
    // An archive in memory has no path, so the message starts with the code's text, and the entry
    // is named just once, inside the fault.
    EXPECT_EQ(inMemory.getErrorMessage(), "Zip archive inconsistent: " + fault);
    // This has to stop the test when the list is empty, since front() on an empty vector is
    // undefined.
    ASSERT_FALSE(inMemory.getLayoutFaults().empty());
    EXPECT_EQ(inMemory.getLayoutFaults().front(), fault);

    // A path that is no UTF-8, which names no file on Windows.
    const std::string notUtf8 = dir + "/caf\xff\x1b.zip";
    // Byte 0xff occurs nowhere in UTF-8. Windows must turn the path into UTF-16 and so refuses it
    // as an argument, while elsewhere a file name may be such bytes and the path is looked up and
    // not found.
    Archive missing;
#if defined(_WIN32)
    EXPECT_EQ(missing.open(notUtf8, false), ErrorCode::InvalidArgument);
    EXPECT_EQ(missing.getErrorMessage(), dir + R"(/caf\xff\x1b.zip: Invalid argument)");
#else
    EXPECT_EQ(missing.open(notUtf8, false), ErrorCode::NoSuchFile);
    EXPECT_EQ(missing.getErrorMessage(), dir + R"(/caf\xff\x1b.zip: No such file)");
#endif
}

TEST_F(ErrorReasonTest, PermissionDenied) {
#if defined(_WIN32)
    GTEST_SKIP() << "Windows keeps no Unix permissions to take away";
#else
    if (geteuid() == 0) {
        GTEST_SKIP() << "root passes every permission check";
    }
#endif
    // The permissions are taken from a copy, so the shared fixture stays readable for other tests.
    const std::string locked = path("locked.zip");
    testing_support::writeFile(locked, testing_support::readFile(testing_support::fixture("five.zip")));
    fs::permissions(fs::u8path(locked), fs::perms::none);
    Archive archive;
    EXPECT_EQ(archive.open(locked, false), ErrorCode::OpenFailed);
    EXPECT_EQ(archive.getErrorReason(), std::strerror(EACCES));
    // Making the buffer does not fail, since the file is first opened by data(); that call sets
    // the reason, which the buffer keeps for itself, apart from the archive's.
    Buffer buffer = Buffer::createFromFile(locked);
    ErrorCode error;
    EXPECT_EQ(buffer.data(error), nullptr);
    EXPECT_EQ(buffer.getErrorReason(), std::strerror(EACCES));
}

TEST_F(ErrorReasonTest, BufferFailuresCarryTheirReason) {
    fs::create_directory(fs::u8path(path("folder")));
    // A missing file and a folder give the same code, NoSuchFile, so the reason is what tells them
    // apart.
    const struct {
        std::string path;
        std::string reason;
    } cases[] = {
        {path("missing.txt"), std::strerror(ENOENT)},
        {path("folder"), std::strerror(EISDIR)},
    };
    for (const auto& expected : cases) {
        SCOPED_TRACE(expected.path);
        Buffer buffer = Buffer::createFromFile(expected.path);
        // Nothing has been read yet, so even a path that cannot be loaded has no reason to give
        // before data() is called.
        EXPECT_EQ(buffer.getErrorReason(), "");
        ErrorCode error;
        EXPECT_EQ(buffer.data(error), nullptr);
        EXPECT_EQ(error, ErrorCode::NoSuchFile);
        EXPECT_EQ(buffer.getErrorReason(), expected.reason);
    }
    testing_support::writeFile(path("present.txt"), "present");
    Buffer buffer = Buffer::createFromFile(path("present.txt"));
    ErrorCode error;
    ASSERT_NE(buffer.data(error), nullptr);
    EXPECT_EQ(buffer.getErrorReason(), "");
}
