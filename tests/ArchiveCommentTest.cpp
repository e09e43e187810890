// Names and comments: queries, changes, the stored form, and every order of
// edits on an entry whose comment came from the file.
#include "zip/Archive.h"

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "TestSupport.h"

using testing_support::readStored;
using testing_support::TempDirTest;
using Zip::Archive;
using Zip::ArchiveIterator;
using Zip::Buffer;
using Zip::ErrorCode;

using ArchiveCommentTest = TempDirTest;

// The iterator is taken while the archive is open, so it is the close that makes it useless.
// Queries then answer false or an empty string, while edits report ArchiveClosed.
TEST_F(ArchiveCommentTest, ClosedArchiveAnswers) {
    Archive archive;
    ASSERT_EQ(archive.open(copyOfFixture("comments.zip"), false), ErrorCode::NoError);
    const ArchiveIterator it = archive.begin();
    ASSERT_EQ(archive.close(), ErrorCode::NoError);

    EXPECT_FALSE(archive.exists("hello.txt"));
    EXPECT_FALSE(archive.exists(it));
    EXPECT_EQ(archive.getName(it), "");
    EXPECT_EQ(archive.getComment(it), "");
    EXPECT_EQ(archive.getArchiveComment(), "");
    EXPECT_EQ(archive.rename(it, "x"), ErrorCode::ArchiveClosed);
    EXPECT_EQ(archive.setComment(it, "x"), ErrorCode::ArchiveClosed);
    EXPECT_EQ(archive.removeComment(it), ErrorCode::ArchiveClosed);
    EXPECT_EQ(archive.setArchiveComment("x"), ErrorCode::ArchiveClosed);
    EXPECT_EQ(archive.removeArchiveComment(), ErrorCode::ArchiveClosed);
}

// The stored comments here differ in whether they contain a zero byte. Both entry and archive
// comments are returned up to the first zero byte, or whole if there is none.
TEST_F(ArchiveCommentTest, CommentsWrittenByAnotherProgram) {
    Archive archive;
    ASSERT_EQ(archive.open(copyOfFixture("comments.zip"), false), ErrorCode::NoError);
    EXPECT_EQ(archive.getArchiveComment(), "hello") << "no zero byte: read whole, not beyond";
    EXPECT_EQ(archive.getComment(archive.find("hello.txt")), "hello");
    EXPECT_EQ(archive.getComment(archive.find("zero.txt")), "ab") << "up to the first zero byte";
    EXPECT_EQ(archive.getComment(archive.find("plain.txt")), "");

    Archive zeroComment;
    ASSERT_EQ(zeroComment.open(copyOfFixture("archive-zero-comment.zip"), false), ErrorCode::NoError);
    EXPECT_EQ(zeroComment.getArchiveComment(), "ab");
}

// An entry comment gets one zero byte at its end when written, and getComment() hides it again. An
// empty comment is therefore stored as one byte, while a removed one is stored as nothing, though
// both read back as "".
TEST_F(ArchiveCommentTest, EntryCommentsAreStoredWithAZeroByte) {
    const std::string zipPath = path("a.zip");
    Archive archive;
    ASSERT_EQ(archive.open(zipPath, true), ErrorCode::NoError);
    for (const char* name : {"text", "empty", "removed", "utf8"}) {
        ASSERT_EQ(archive.add(name, Buffer::createFromString(name)), ErrorCode::NoError);
    }
    ASSERT_EQ(archive.setComment(archive.find("text"), "abc"), ErrorCode::NoError);
    ASSERT_EQ(archive.setComment(archive.find("empty"), ""), ErrorCode::NoError);
    ASSERT_EQ(archive.setComment(archive.find("removed"), "gone"), ErrorCode::NoError);
    ASSERT_EQ(archive.removeComment(archive.find("removed")), ErrorCode::NoError);
    ASSERT_EQ(archive.setComment(archive.find("utf8"), "caf\xc3\xa9"), ErrorCode::NoError);
    EXPECT_EQ(archive.getComment(archive.find("text")), "abc") << "pending, before the write";
    EXPECT_EQ(archive.getComment(archive.find("removed")), "");
    ASSERT_EQ(archive.close(), ErrorCode::NoError);

    // readStored() shows the bytes as they are in the file, which getComment() would cut at the
    // zero byte. The entries come in the order they were added.
    const auto stored = readStored(zipPath);
    ASSERT_EQ(stored.entries.size(), 4u);
    // The explicit length keeps the final zero byte in the expected string: "abc" and the zero
    // make 4. Without it the literal would end at the zero and the comparison would miss the
    // terminator.
    EXPECT_EQ(stored.entries[0].comment, std::string("abc\0", 4));
    EXPECT_EQ(stored.entries[1].comment, std::string("\0", 1));
    EXPECT_EQ(stored.entries[2].comment, "");
    EXPECT_EQ(stored.entries[3].comment, std::string("caf\xc3\xa9\0", 6));

    ASSERT_EQ(archive.open(zipPath, false), ErrorCode::NoError);
    EXPECT_EQ(archive.getComment(archive.find("text")), "abc");
    EXPECT_EQ(archive.getComment(archive.find("empty")), "");
    EXPECT_EQ(archive.getComment(archive.find("utf8")), "caf\xc3\xa9") << "bytes come back unconverted";
}

// Unlike an entry comment, an archive comment is stored without a zero byte. Setting it to ""
// therefore leaves the same empty field as removing it, which the last round checks by replacing a
// pending comment with "".
TEST_F(ArchiveCommentTest, ArchiveCommentIsStoredAsItsBytes) {
    const std::string zipPath = copyOfFixture("comments.zip");
    Archive archive;
    ASSERT_EQ(archive.open(zipPath, false), ErrorCode::NoError);
    ASSERT_EQ(archive.setArchiveComment("abc"), ErrorCode::NoError);
    EXPECT_EQ(archive.getArchiveComment(), "abc");
    ASSERT_EQ(archive.close(), ErrorCode::NoError);
    EXPECT_EQ(readStored(zipPath).comment, "abc");

    ASSERT_EQ(archive.open(zipPath, false), ErrorCode::NoError);
    EXPECT_EQ(archive.getArchiveComment(), "abc");
    ASSERT_EQ(archive.removeArchiveComment(), ErrorCode::NoError);
    EXPECT_EQ(archive.getArchiveComment(), "") << "removal shows before the write";
    ASSERT_EQ(archive.close(), ErrorCode::NoError);
    EXPECT_EQ(readStored(zipPath).comment, "");

    ASSERT_EQ(archive.open(zipPath, false), ErrorCode::NoError);
    ASSERT_EQ(archive.setArchiveComment("again"), ErrorCode::NoError);
    ASSERT_EQ(archive.setArchiveComment(""), ErrorCode::NoError);
    EXPECT_EQ(archive.getArchiveComment(), "");
    ASSERT_EQ(archive.close(), ErrorCode::NoError);
    EXPECT_EQ(readStored(zipPath).comment, "");
}

// A refused comment must leave the earlier one in place, so the old text is read again after the
// refusals. Only then are the longest accepted comments set and written.
TEST_F(ArchiveCommentTest, RefusedCommentsLeaveTheOldOne) {
    Archive archive;
    ASSERT_EQ(archive.open(copyOfFixture("comments.zip"), false), ErrorCode::NoError);
    const ArchiveIterator entry = archive.find("hello.txt");
    // The zip format holds a comment's length in 16 bits, at most 65535. An entry comment of 65534
    // bytes plus its zero byte just fits, and one byte more does not. The archive comment has the
    // same limit here, although no zero byte is added to it.
    const std::string longest(65534, 'x');
    const std::string tooLong(65535, 'x');

    EXPECT_EQ(archive.setComment(entry, tooLong), ErrorCode::InvalidArgument);
    EXPECT_EQ(archive.getComment(entry), "hello");
    EXPECT_EQ(archive.setArchiveComment(tooLong), ErrorCode::InvalidArgument);
    // The length of 3 is needed to carry the zero byte into the string. Since reading stops at a
    // zero byte, such a comment would come back as "a".
    EXPECT_EQ(archive.setArchiveComment(std::string("a\0b", 3)), ErrorCode::InvalidArgument);
    // In UTF-8 the byte 0xE9 opens a three-byte character and must be followed by two continuation
    // bytes, but here a plain "t" follows.
    EXPECT_EQ(archive.setArchiveComment("\xe9t\xe9"), ErrorCode::InvalidArgument) << "neither ASCII nor UTF-8";
    EXPECT_EQ(archive.getArchiveComment(), "hello");

    ASSERT_EQ(archive.setComment(entry, longest), ErrorCode::NoError);
    ASSERT_EQ(archive.setArchiveComment(longest), ErrorCode::NoError);
    ASSERT_EQ(archive.close(), ErrorCode::NoError);
    const auto stored = readStored(archive.getArchiveFilePath());
    EXPECT_EQ(stored.entries[0].comment, longest + '\0');
    EXPECT_EQ(stored.comment, longest);
}

// Two kinds of dead index are told apart by the edits: a removed entry gives EntryDeleted, an
// index that is no entry gives InvalidArgument. Queries treat both alike, with false or an empty
// string.
TEST_F(ArchiveCommentTest, IndicesThatAreNotLive) {
    Archive archive;
    ASSERT_EQ(archive.open(copyOfFixture("comments.zip"), false), ErrorCode::NoError);
    const ArchiveIterator removed = archive.find("hello.txt");
    ASSERT_EQ(archive.remove(removed), ErrorCode::NoError);
    EXPECT_FALSE(archive.exists(removed));
    EXPECT_FALSE(archive.exists("hello.txt"));
    EXPECT_EQ(archive.getName(removed), "");
    EXPECT_EQ(archive.getComment(removed), "");
    EXPECT_EQ(archive.rename(removed, "back.txt"), ErrorCode::EntryDeleted);
    EXPECT_EQ(archive.setComment(removed, "x"), ErrorCode::EntryDeleted);
    EXPECT_EQ(archive.removeComment(removed), ErrorCode::EntryDeleted);
    EXPECT_FALSE(archive.exists("back.txt"));
    // The fixture has three entries. The removal counts at once, before anything is written, and
    // the refused rename has not brought the entry back.
    EXPECT_EQ(archive.size(), 2u);

    // A failed find() is held to the same answers as the two end positions, so its result can be
    // passed on to these calls without a check first.
    for (const ArchiveIterator& outside : {archive.end(), archive.rend(), archive.find("nothing")}) {
        SCOPED_TRACE(static_cast<int>(ArchiveIterator(outside)));
        EXPECT_FALSE(archive.exists(outside));
        EXPECT_EQ(archive.getName(outside), "");
        EXPECT_EQ(archive.getComment(outside), "");
        EXPECT_EQ(archive.setComment(outside, "x"), ErrorCode::InvalidArgument);
        EXPECT_EQ(archive.removeComment(outside), ErrorCode::InvalidArgument);
        EXPECT_EQ(archive.rename(outside, "x"), ErrorCode::InvalidArgument);
    }
}

TEST_F(ArchiveCommentTest, RenameRules) {
    Archive archive;
    const std::string zipPath = copyOfFixture("comments.zip");
    ASSERT_EQ(archive.open(zipPath, false), ErrorCode::NoError);
    const ArchiveIterator hello = archive.find("hello.txt");
    // Renaming an entry to the name it already has succeeds; the entry must not be taken for a
    // conflict with itself.
    EXPECT_EQ(archive.rename(hello, "hello.txt"), ErrorCode::NoError);
    EXPECT_EQ(archive.rename(hello, "zero.txt"), ErrorCode::FileExists);
    EXPECT_EQ(archive.rename(hello, ""), ErrorCode::InvalidArgument);
    // A trailing slash marks a folder in a zip archive, so this name would turn the file into one.
    EXPECT_EQ(archive.rename(hello, "folder/"), ErrorCode::InvalidArgument) << "a file stays a file";
    EXPECT_EQ(archive.getName(hello), "hello.txt");

    ASSERT_EQ(archive.rename(hello, "dir/Hello.txt"), ErrorCode::NoError);
    EXPECT_EQ(archive.getName(hello), "dir/Hello.txt");
    EXPECT_TRUE(archive.exists("dir/Hello.txt"));
    EXPECT_FALSE(archive.exists("hello.txt"));
    EXPECT_FALSE(archive.exists("dir/hello.txt")) << "case-sensitive";
    EXPECT_FALSE(archive.exists("Hello.txt")) << "whole names";
    // Comment and content belong to the entry and not to its name, so they follow the rename, both
    // while it is pending and in the written file.
    EXPECT_EQ(archive.getComment(hello), "hello");
    ASSERT_EQ(archive.close(), ErrorCode::NoError);

    const auto stored = readStored(zipPath);
    EXPECT_EQ(stored.entries[0].name, "dir/Hello.txt");
    EXPECT_EQ(stored.entries[0].comment, "hello");
    EXPECT_EQ(stored.entries[0].data, "hello entry");
}

namespace {

// The edits an entry can go through, with what each leaves behind.
enum class Edit { Rename, Replace, SetComment, RemoveComment, SetOriginalComment };

// Gives the edit's name for the trace of a failing run. The final return is reached only by a
// value outside the enum.
const char* editName(Edit edit) {
    switch (edit) {
    case Edit::Rename: return "rename";
    case Edit::Replace: return "replace";
    case Edit::SetComment: return "set";
    case Edit::RemoveComment: return "remove";
    case Edit::SetOriginalComment: return "set-original";
    }
    return "?";
}

// The state doc.txt should have, starting with what commented.zip holds. The comment is kept as
// stored bytes: the original has no zero byte, while one set through Archive ends in one.
struct Expected {
    std::string name = "doc.txt";
    std::string data = "original content";
    std::string storedComment = "original";
};

// Makes one edit and records its effect in expected, so that the expectation for any order builds
// up step by step. ASSERT_* needs a function returning void, and when one fails it leaves only
// this function, not the test that called it.
void apply(Archive& archive, ArchiveIterator it, Edit edit, Expected& expected) {
    switch (edit) {
    case Edit::Rename:
        ASSERT_EQ(archive.rename(it, "renamed.txt"), ErrorCode::NoError);
        expected.name = "renamed.txt";
        break;
    case Edit::Replace:
        ASSERT_EQ(archive.replace(it, Buffer::createFromString("new content")), ErrorCode::NoError);
        expected.data = "new content";
        // Replacing the content drops the comment, which makes the order matter: set then replace
        // ends with no comment, replace then set ends with "changed" and its zero byte.
        expected.storedComment = "";
        break;
    case Edit::SetComment:
        ASSERT_EQ(archive.setComment(it, "changed"), ErrorCode::NoError);
        expected.storedComment = std::string("changed\0", 8);
        break;
    case Edit::RemoveComment:
        ASSERT_EQ(archive.removeComment(it), ErrorCode::NoError);
        expected.storedComment = "";
        break;
    case Edit::SetOriginalComment:
        ASSERT_EQ(archive.setComment(it, "original"), ErrorCode::NoError);
        // Setting the text the entry already had still counts as a change in the stored form: 8
        // bytes without a zero byte become 9 with one.
        expected.storedComment = std::string("original\0", 9);
        break;
    }
}

// Turns stored bytes into what getComment() should return. Without a zero byte find() gives npos
// and substr() takes the whole string, so "original" stays as it is and "changed\0" becomes
// "changed".
std::string upToZero(const std::string& bytes) {
    return bytes.substr(0, bytes.find('\0'));
}

// Besides the edited entry, this checks that its neighbour and the archive comment were left
// alone. The neighbour's comment must still lack a zero byte, which shows that untouched comments
// are not rewritten in the form Archive gives its own.
void checkWritten(const std::string& zipPath, const Expected& expected) {
    const auto stored = readStored(zipPath);
    ASSERT_TRUE(stored.opened);
    ASSERT_EQ(stored.entries.size(), 2u);
    EXPECT_EQ(stored.entries[0].name, expected.name);
    EXPECT_EQ(stored.entries[0].data, expected.data);
    EXPECT_EQ(stored.entries[0].comment, expected.storedComment);
    EXPECT_EQ(stored.entries[1].name, "other.txt");
    EXPECT_EQ(stored.entries[1].data, "other content");
    EXPECT_EQ(stored.entries[1].comment, "other comment");
    EXPECT_EQ(stored.comment, "archive comment");
}

} // namespace

TEST_F(ArchiveCommentTest, EveryOrderOfEditsOnACommentedEntry) {
    // next_permutation() returns false once it passes the last order, so the list must start
    // sorted, in the order of the enum, for all 120 orders to be visited. With five prefixes each,
    // that makes 600 runs.
    std::vector<Edit> edits{Edit::Rename, Edit::Replace, Edit::SetComment, Edit::RemoveComment,
                            Edit::SetOriginalComment};
    int run = 0;
    do {
        // Every prefix of every order, so that each edit also ends a run.
        for (std::size_t count = 1; count <= edits.size(); ++count) {
            std::string trace;
            for (std::size_t i = 0; i < count; ++i) {
                trace += std::string(editName(edits[i])) + " ";
            }
            SCOPED_TRACE(trace);
            // The running number gives each run its own file. copy_file() throws when the target
            // exists, so a repeated name would end the test.
            const std::string zipPath = path("order-" + std::to_string(run++) + ".zip");
            std::filesystem::copy_file(testing_support::fixture("commented.zip"), zipPath);
            Expected expected;
            {
                Archive archive;
                ASSERT_EQ(archive.open(zipPath, false), ErrorCode::NoError);
                const ArchiveIterator it = archive.find("doc.txt");
                for (std::size_t i = 0; i < count; ++i) {
                    apply(archive, it, edits[i], expected);
                    // Name and comment are checked after each edit, while the change is still
                    // pending, and checkWritten() later checks the same expectation in the file.
                    EXPECT_EQ(archive.getName(it), expected.name);
                    EXPECT_EQ(archive.getComment(it), upToZero(expected.storedComment));
                }
                EXPECT_EQ(archive.size(), 2u);
                EXPECT_EQ(archive.getComment(archive.find("other.txt")), "other comment");
                ASSERT_EQ(archive.close(), ErrorCode::NoError);
            }
            checkWritten(zipPath, expected);
        }
    } while (std::next_permutation(edits.begin(), edits.end()));
}

TEST_F(ArchiveCommentTest, CommentChangeAfterAFailedClose) {
    // A failed close leaves libzip holding copies of every directory record.
    // The close fails on a file buffer whose file has gone.
    const std::string zipPath = copyOfFixture("commented.zip");
    // The buffer refers to the file and needs it when the archive is closed, so removing the file
    // after add() makes close() fail.
    const std::string source = path("source.txt");
    testing_support::writeFile(source, "from a file");
    Archive archive;
    ASSERT_EQ(archive.open(zipPath, false), ErrorCode::NoError);
    ASSERT_EQ(archive.rename(archive.find("other.txt"), "other2.txt"), ErrorCode::NoError);
    ASSERT_EQ(archive.add("source.txt", Buffer::createFromFile(source)), ErrorCode::NoError);
    std::filesystem::remove(std::filesystem::u8path(source));
    ASSERT_NE(archive.close(), ErrorCode::NoError);

    // With the file back, the second close can succeed. The archive is still open after the
    // failure, and the rename and the added entry are still pending, so only the comments are
    // changed here.
    testing_support::writeFile(source, "from a file");
    ASSERT_EQ(archive.setComment(archive.find("doc.txt"), "after failure"), ErrorCode::NoError);
    // This entry was renamed before the failed close and is found by its new name, so the removal
    // has to work together with the earlier pending edit.
    ASSERT_EQ(archive.removeComment(archive.find("other2.txt")), ErrorCode::NoError);
    ASSERT_EQ(archive.close(), ErrorCode::NoError);

    const auto stored = readStored(zipPath);
    ASSERT_EQ(stored.entries.size(), 3u);
    // "after failure" has 13 characters, and the zero byte makes 14.
    EXPECT_EQ(stored.entries[0].comment, std::string("after failure\0", 14));
    EXPECT_EQ(stored.entries[0].data, "original content");
    EXPECT_EQ(stored.entries[1].name, "other2.txt");
    EXPECT_EQ(stored.entries[1].comment, "");
    EXPECT_EQ(stored.entries[2].data, "from a file");
    EXPECT_EQ(stored.comment, "archive comment");
}

// After the rename and the add, the name doc.txt belongs to a new entry at index 2, while the
// entry stored under it in the file is still at index 0. The comment must reach index 0, so
// looking the entry up by its old name would hit the wrong one.
TEST_F(ArchiveCommentTest, CommentOfARenamedEntryWhoseOldNameIsTaken) {
    const std::string zipPath = copyOfFixture("commented.zip");
    Archive archive;
    ASSERT_EQ(archive.open(zipPath, false), ErrorCode::NoError);
    ASSERT_EQ(archive.rename(archive.find("doc.txt"), "doc.bak"), ErrorCode::NoError);
    ASSERT_EQ(archive.add("doc.txt", Buffer::createFromString("successor")), ErrorCode::NoError);
    ASSERT_EQ(archive.setComment(archive.find("doc.bak"), "backup"), ErrorCode::NoError);
    // Setting the comment must not have disturbed the newcomer's name, which is checked by index
    // before the write.
    EXPECT_EQ(archive.getName(ArchiveIterator(2, archive, false)), "doc.txt");
    ASSERT_EQ(archive.close(), ErrorCode::NoError);

    const auto stored = readStored(zipPath);
    ASSERT_EQ(stored.entries.size(), 3u);
    EXPECT_EQ(stored.entries[0].name, "doc.bak");
    EXPECT_EQ(stored.entries[0].comment, std::string("backup\0", 7));
    EXPECT_EQ(stored.entries[0].data, "original content");
    EXPECT_EQ(stored.entries[2].name, "doc.txt");
    EXPECT_EQ(stored.entries[2].data, "successor");
}
