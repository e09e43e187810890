#pragma once

#include <cstdint>
#include <string>

#include "zip/Export.h"

namespace Zip {

/// The result of every operation of this library that can fail.
///
/// A plain value: copying copies the one field and nothing is shared. Values 0
/// to 23 are libzip's error codes under the same numbers; 24 and 25 are this
/// library's own conditions. Compare through the conversion to Value, for
/// example `if (archive.close() != Zip::ErrorCode::NoError)`.
///
/// Thread safety: an ErrorCode shares nothing; toString may be called from any
/// thread.
class ZIPKIT_API ErrorCode {
public:
    /// The error values; each one's text is given beside it.
    enum Value : std::int32_t {
        NoError = 0, ///< "No error"
        MultiDisk = 1, ///< "Multi-disk zip archives not supported"
        RenameFailed = 2, ///< "Renaming temporary file failed: " and the system text
        CloseFailed = 3, ///< "Closing zip archive failed: " and the system text
        SeekError = 4, ///< "Seek error: " and the system text
        ReadError = 5, ///< "Read error: " and the system text
        WriteError = 6, ///< "Write error: " and the system text
        CrcError = 7, ///< "CRC error"
        ZipClosed = 8, ///< "Containing zip archive was closed"
        NoSuchFile = 9, ///< "No such file"
        FileExists = 10, ///< "File already exists"
        OpenFailed = 11, ///< "Can't open file: " and the system text
        TempFileFailed = 12, ///< "Failure to create temporary file: " and the system text
        ZlibError = 13, ///< "Zlib error: " and zlib's text
        OutOfMemory = 14, ///< "Malloc failure"
        EntryChanged = 15, ///< "Entry has been changed"
        CompressionNotSupported = 16, ///< "Compression method not supported"
        PrematureEof = 17, ///< "Premature EOF"
        InvalidArgument = 18, ///< "Invalid argument"
        NotZipArchive = 19, ///< "Not a zip archive"
        InternalError = 20, ///< "Internal error"
        Inconsistent = 21, ///< "Zip archive inconsistent"
        RemoveFailed = 22, ///< "Can't remove file: " and the system text
        EntryDeleted = 23, ///< "Entry has been deleted"
        ArchiveClosed = 24, ///< "The archive is currently closed and no operations can be performed."
        ArchiveAlreadyOpened = 25 ///< "The archive is already opened."
    };

    /// NoError.
    ErrorCode();

    /// Stores the value unchanged, even one outside the enumerators.
    ErrorCode(Value value);

    /// Converts a libzip error number. 0 to 23 keep their number. Numbers that
    /// newer libzip versions report above 23 map to the nearest value here
    /// (encryption and password errors to CompressionNotSupported, a read-only
    /// archive to InvalidArgument, an unsupported operation such as opening a
    /// directory to OpenFailed, a tell error to SeekError, invalid compressed
    /// data to ZlibError); every other number gives InternalError. The result
    /// is never NoError for a number other than 0, and never ArchiveClosed or
    /// ArchiveAlreadyOpened.
    ErrorCode(int libzipError);

    /// Copies the value.
    ErrorCode(const ErrorCode& other) = default;

    /// The stored value, for comparing: `error == Zip::ErrorCode::NoError`.
    operator Value() const;

    /// Copies the value; returns this object.
    ErrorCode& operator=(const ErrorCode& other);

    /// The text for people. Errors of the system kind end in ": " and the
    /// runtime's text for error number 0, "Zlib error" ends in ": " and zlib's
    /// text for status 0. Values below 0 give "Unknown error N", values above
    /// 25 "Invalid error type.".
    std::string toString();

    /// The stored value.
    Value value;
};

} // namespace Zip
