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
/// Each value's text, and whether it ends in a system or zlib reason, stands
/// in one table in src/ErrorCode.cpp beside the conversion from libzip's
/// numbers; toString() gives it.
///
/// Thread safety: an ErrorCode shares nothing; toString may be called from any
/// thread.
class ZIPKIT_API ErrorCode {
public:
    /// The error values.
    enum Value : std::int32_t {
        NoError = 0, ///< Success.
        MultiDisk = 1, ///< The archive spans several disks.
        RenameFailed = 2, ///< The written temporary file could not take the archive's place.
        CloseFailed = 3, ///< Closing the archive file failed.
        SeekError = 4, ///< Seeking in a file failed.
        ReadError = 5, ///< Reading a file failed, for example a file buffer's file while writing.
        WriteError = 6, ///< Writing failed, or a chunk sink stopped the read.
        CrcError = 7, ///< An entry's data does not match its checksum.
        ZipClosed = 8, ///< The archive holding an entry was closed.
        NoSuchFile = 9, ///< The file or entry does not exist.
        FileExists = 10, ///< A file or live entry already has the name.
        OpenFailed = 11, ///< A file could not be opened.
        TempFileFailed = 12, ///< The temporary file for writing could not be created.
        ZlibError = 13, ///< zlib failed, for example on corrupt compressed data.
        OutOfMemory = 14, ///< Memory could not be allocated.
        EntryChanged = 15, ///< The entry has new content that is not written yet.
        CompressionNotSupported = 16, ///< The entry's compression or encryption is not supported.
        PrematureEof = 17, ///< The data ended early.
        InvalidArgument = 18, ///< An argument is out of range or refused.
        NotZipArchive = 19, ///< The file is not a zip archive.
        InternalError = 20, ///< libzip failed without saying why.
        Inconsistent = 21, ///< The archive's records contradict each other.
        RemoveFailed = 22, ///< A file could not be removed.
        EntryDeleted = 23, ///< The entry has been removed.
        ArchiveClosed = 24, ///< The operation needs an open archive.
        ArchiveAlreadyOpened = 25 ///< open() was called on an open archive.
    };

    /// NoError.
    ErrorCode();

    /// Stores the value unchanged, even one outside the enumerators.
    ErrorCode(Value value);

    /// Converts a libzip error number. 0 to 23 keep their number. Numbers that
    /// newer libzip versions report above 23 map to the nearest value here, as
    /// the table beside the texts lists them (encryption and password errors
    /// to CompressionNotSupported, a read-only archive to InvalidArgument, an
    /// unsupported operation such as opening a directory to OpenFailed, a tell
    /// error to SeekError, invalid compressed data to ZlibError, a cancelled write
    /// to WriteError, data that
    /// changed length while it was read to ReadError, an operation refused on
    /// a torrentzip archive to InvalidArgument, and libzip 1.11's truncated
    /// archive, a file that starts like a zip archive but has no central
    /// directory, to NotZipArchive as older versions report it); every other
    /// number gives InternalError. The result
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
    std::string toString() const;
    /// As toString() const; kept for programs built against it.
    std::string toString();

    /// The stored value.
    Value value;
};

} // namespace Zip
