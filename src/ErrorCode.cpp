#include "zip/ErrorCode.h"

#include <cstring>
#include <iterator>

#include <zlib.h>

#include "FailureRecord.h"

namespace Zip {

namespace {

// What follows an error's message in its text: nothing, ": " and the C
// runtime's text for error number 0, or ": " and zlib's text for status 0.
// The numbers are 0 because the library keeps no system error number.
enum class Reason { None, System, Zlib };

struct ErrorText {
    ErrorCode::Value value;
    const char* message;
    Reason reason;
};

// Every value's text. Rows 0 to 23 carry libzip's messages for the same
// numbers, written out here because newer libzip versions word some of them
// differently; the last two are this library's own conditions.
constexpr ErrorText errorTexts[] = {
    {ErrorCode::NoError, "No error", Reason::None},
    {ErrorCode::MultiDisk, "Multi-disk zip archives not supported", Reason::None},
    {ErrorCode::RenameFailed, "Renaming temporary file failed", Reason::System},
    {ErrorCode::CloseFailed, "Closing zip archive failed", Reason::System},
    {ErrorCode::SeekError, "Seek error", Reason::System},
    {ErrorCode::ReadError, "Read error", Reason::System},
    {ErrorCode::WriteError, "Write error", Reason::System},
    {ErrorCode::CrcError, "CRC error", Reason::None},
    {ErrorCode::ZipClosed, "Containing zip archive was closed", Reason::None},
    {ErrorCode::NoSuchFile, "No such file", Reason::None},
    {ErrorCode::FileExists, "File already exists", Reason::None},
    {ErrorCode::OpenFailed, "Can't open file", Reason::System},
    {ErrorCode::TempFileFailed, "Failure to create temporary file", Reason::System},
    {ErrorCode::ZlibError, "Zlib error", Reason::Zlib},
    {ErrorCode::OutOfMemory, "Malloc failure", Reason::None},
    {ErrorCode::EntryChanged, "Entry has been changed", Reason::None},
    {ErrorCode::CompressionNotSupported, "Compression method not supported", Reason::None},
    {ErrorCode::PrematureEof, "Premature EOF", Reason::None},
    {ErrorCode::InvalidArgument, "Invalid argument", Reason::None},
    {ErrorCode::NotZipArchive, "Not a zip archive", Reason::None},
    {ErrorCode::InternalError, "Internal error", Reason::None},
    {ErrorCode::Inconsistent, "Zip archive inconsistent", Reason::None},
    {ErrorCode::RemoveFailed, "Can't remove file", Reason::System},
    {ErrorCode::EntryDeleted, "Entry has been deleted", Reason::None},
    {ErrorCode::ArchiveClosed, "The archive is currently closed and no operations can be performed.", Reason::None},
    {ErrorCode::ArchiveAlreadyOpened, "The archive is already opened.", Reason::None},
};

// A new value goes after this one, with its row at the end of the table.
constexpr ErrorCode::Value lastValue = ErrorCode::ArchiveAlreadyOpened;
constexpr int rowCount = static_cast<int>(std::size(errorTexts));

constexpr bool eachRowAtItsValue() {
    for (int row = 0; row < rowCount; ++row) {
        if (errorTexts[row].value != row) {
            return false;
        }
    }
    return true;
}
static_assert(rowCount == lastValue + 1, "every error value needs its row");
static_assert(eachRowAtItsValue(), "the rows stand in value order, so a value indexes its row");

// libzip's own numbers are the values 0 to 23. The rest of its numbers, from
// newer versions (ZIP_ER_ENCRNOTSUPP = 24 onwards), map to the nearest of
// those: never to success, never to this library's own two conditions. They
// stand as numbers because older headers, such as 1.7.3's, lack the newest
// names (ZIP_ER_DATA_LENGTH = 33 to ZIP_ER_TRUNCATED_ZIP = 35).
constexpr int firstNewerLibzipNumber = ErrorCode::EntryDeleted + 1;
constexpr ErrorCode::Value newerLibzipNumbers[] = {
    ErrorCode::CompressionNotSupported, // 24 encryption method not supported
    ErrorCode::InvalidArgument,         // 25 read-only archive
    ErrorCode::CompressionNotSupported, // 26 no password provided
    ErrorCode::CompressionNotSupported, // 27 wrong password provided
    ErrorCode::OpenFailed,              // 28 operation not supported (opening a directory)
    ErrorCode::InternalError,           // 29 resource still in use
    ErrorCode::SeekError,               // 30 tell error
    ErrorCode::ZlibError,               // 31 compressed data invalid
    ErrorCode::WriteError,              // 32 the write was cancelled
    ErrorCode::ReadError,               // 33 a source's data changed length while it was read
    ErrorCode::InvalidArgument,         // 34 operation not allowed on a torrentzip archive
    ErrorCode::NotZipArchive,           // 35 starts like a zip archive but has no central directory
};
constexpr int newerLibzipNumberCount = static_cast<int>(std::size(newerLibzipNumbers));

ErrorCode::Value fromLibzipNumber(int number) {
    if (number >= 0 && number < firstNewerLibzipNumber) {
        return static_cast<ErrorCode::Value>(number);
    }
    const int newer = number - firstNewerLibzipNumber;
    if (newer >= 0 && newer < newerLibzipNumberCount) {
        return newerLibzipNumbers[newer];
    }
    return ErrorCode::InternalError;
}

} // namespace

ErrorCode::ErrorCode() : value(NoError) {}

ErrorCode::ErrorCode(Value value) : value(value) {}

ErrorCode::ErrorCode(int libzipError) : value(fromLibzipNumber(libzipError)) {}

ErrorCode::operator Value() const {
    return value;
}

ErrorCode& ErrorCode::operator=(const ErrorCode& other) {
    value = other.value;
    return *this;
}

std::string ErrorCode::toString() {
    return static_cast<const ErrorCode&>(*this).toString();
}

std::string ErrorCode::toString() const {
    const int number = value;
    if (number < 0) {
        return "Unknown error " + std::to_string(number);
    }
    if (number >= rowCount) {
        return "Invalid error type.";
    }
    const ErrorText& row = errorTexts[number];
    std::string text = row.message;
    const char* reason = nullptr;
    if (row.reason == Reason::System) {
        reason = std::strerror(0);
    } else if (row.reason == Reason::Zlib) {
        reason = zError(0);
    }
    if (reason != nullptr) {
        text += ": ";
        text += reason;
    }
    return text;
}

namespace detail {

std::string codeText(ErrorCode code) {
    const int number = code.value;
    if (number < 0 || number >= rowCount) {
        return code.toString();
    }
    return errorTexts[number].message;
}

} // namespace detail

} // namespace Zip
