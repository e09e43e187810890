/*
 * Pins down ErrorCode as a small value type: its default, its texts, the conversion from libzip's
 * numbers, copying and the two forms of toString(). An ErrorCode can be built two ways, and the
 * tests keep them apart: a Value is held as given, while a plain int is taken as a libzip number
 * and converted first. The tests share no state and can run in any order.
 */
#include "zip/ErrorCode.h"

#include <cstring>
#include <string>

#include <gtest/gtest.h>
#include <zlib.h>

#include "TestSupport.h"

using Zip::ErrorCode;

TEST(ErrorCode, DefaultIsNoError) {
    ErrorCode error;
    EXPECT_EQ(error, ErrorCode::NoError);
    EXPECT_EQ(error.toString(), "No error");
}

TEST(ErrorCode, TextsOfEveryValue) {
    // An ErrorCode built from a bare value carries no errno, so the system part of its text is
    // that of errno 0. It is computed here because the wording differs between C libraries; with
    // glibc row 5 reads "Read error: Success".
    const std::string system = std::string(": ") + std::strerror(0);
    const struct {
        int value;
        std::string text;
    } cases[] = {
        {0, "No error"},
        {1, "Multi-disk zip archives not supported"},
        {2, "Renaming temporary file failed" + system},
        {3, "Closing zip archive failed" + system},
        {4, "Seek error" + system},
        {5, "Read error" + system},
        {6, "Write error" + system},
        {7, "CRC error"},
        {8, "Containing zip archive was closed"},
        {9, "No such file"},
        {10, "File already exists"},
        {11, "Can't open file" + system},
        {12, "Failure to create temporary file" + system},
        {13, std::string("Zlib error: ") + zError(0)},
        {14, "Malloc failure"},
        {15, "Entry has been changed"},
        {16, "Compression method not supported"},
        {17, "Premature EOF"},
        {18, "Invalid argument"},
        {19, "Not a zip archive"},
        {20, "Internal error"},
        {21, "Zip archive inconsistent"},
        {22, "Can't remove file" + system},
        {23, "Entry has been deleted"},
        {24, "The archive is currently closed and no operations can be performed."},
        {25, "The archive is already opened."},
        {26, "Invalid error type."},
        {1000, "Invalid error type."},
        {-1, "Unknown error -1"},
        {-42, "Unknown error -42"},
    };
    // The cast to Value goes around the conversion of libzip numbers. As a Value, 24 gives the
    // closed archive's text; as a plain int it would become CompressionNotSupported.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.value);
        ErrorCode error(static_cast<ErrorCode::Value>(c.value));
        EXPECT_EQ(error.toString(), c.text);
        EXPECT_EQ(error.toString(), c.text) << "a second call gives the same text";
    }
    // Row 13 takes its ending from zError(0) and so follows whatever zlib returns; this line fixes
    // the whole text as a literal.
    EXPECT_EQ(ErrorCode(ErrorCode::ZlibError).toString(), "Zlib error: ");
}

TEST(ErrorCode, ConvertsLibzipNumbers) {
    const struct {
        int number;
        ErrorCode::Value value;
    } cases[] = {
        {0, ErrorCode::NoError},
        {13, ErrorCode::ZlibError},
        {23, ErrorCode::EntryDeleted},
        // Codes that newer libzip versions added: never success, never this
        // library's own two conditions.
        {24, ErrorCode::CompressionNotSupported},
        {25, ErrorCode::InvalidArgument},
        {26, ErrorCode::CompressionNotSupported},
        {27, ErrorCode::CompressionNotSupported},
        {28, ErrorCode::OpenFailed},
        {29, ErrorCode::InternalError},
        {30, ErrorCode::SeekError},
        {31, ErrorCode::ZlibError},
        {32, ErrorCode::WriteError},
        {33, ErrorCode::ReadError},       // a source's data changed length while written
        {34, ErrorCode::InvalidArgument}, // not allowed in a torrentzip archive
        {35, ErrorCode::NotZipArchive},   // starts like an archive, has no central directory
        {36, ErrorCode::InternalError},
        {-1, ErrorCode::InternalError},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.number);
        EXPECT_EQ(ErrorCode(c.number).value, c.value);
    }
    // Starts at 1 because 0 is success, and runs far past 36, the highest number in the table, so
    // unknown numbers are covered too. Passed through unchanged, libzip's 24 and 25 would read as
    // the closed and already opened conditions.
    for (int number = 1; number < 200; ++number) {
        const ErrorCode::Value value = ErrorCode(number);
        EXPECT_NE(value, ErrorCode::NoError) << number;
        EXPECT_NE(value, ErrorCode::ArchiveClosed) << number;
        EXPECT_NE(value, ErrorCode::ArchiveAlreadyOpened) << number;
    }
}

TEST(ErrorCode, AssignmentCopiesTheValue) {
    ErrorCode error;
    const ErrorCode crc(ErrorCode::CrcError);
    error = crc;
    EXPECT_EQ(error, ErrorCode::CrcError);
    EXPECT_EQ(error.toString(), "CRC error");
}

// A const ErrorCode answers toString() as a mutable one does; the mutable
// form stays exported for programs built against it.
TEST(ErrorCode, ToStringOfAConstErrorCode) {
    const ErrorCode error = ErrorCode::ReadError;
    EXPECT_EQ(error.toString(), std::string("Read error: ") + std::strerror(0));
    // The pointer's type picks the overload. If either form of toString() were dropped, one of
    // these two lines would no longer compile.
    std::string (ErrorCode::*const constForm)() const = &ErrorCode::toString;
    std::string (ErrorCode::*const mutableForm)() = &ErrorCode::toString;
    ErrorCode mutableError = ErrorCode::EntryDeleted;
    EXPECT_EQ((error.*constForm)(), error.toString());
    EXPECT_EQ((mutableError.*mutableForm)(), "Entry has been deleted");
}
