#pragma once

#include <cstdint>
#include <string>

#include "zip/Export.h"

namespace Zip {

// The result of every operation of this library that can fail.
//
// A plain value: copying copies the one field and nothing is shared. Values 0
// to 23 are libzip's error codes under the same numbers; 24 and 25 are this
// library's own conditions. Compare through the conversion to Value, for
// example `if (archive.close() != Zip::ErrorCode::NoError)`.
//
// Thread safety: an ErrorCode shares nothing; toString may be called from any
// thread.
class ZIPKIT_API ErrorCode {
public:
    enum Value : std::int32_t {
        NoError = 0,
        MultiDisk = 1,
        RenameFailed = 2,
        CloseFailed = 3,
        SeekError = 4,
        ReadError = 5,
        WriteError = 6,
        CrcError = 7,
        ZipClosed = 8,
        NoSuchFile = 9,
        FileExists = 10,
        OpenFailed = 11,
        TempFileFailed = 12,
        ZlibError = 13,
        OutOfMemory = 14,
        EntryChanged = 15,
        CompressionNotSupported = 16,
        PrematureEof = 17,
        InvalidArgument = 18,
        NotZipArchive = 19,
        InternalError = 20,
        Inconsistent = 21,
        RemoveFailed = 22,
        EntryDeleted = 23,
        ArchiveClosed = 24,
        ArchiveAlreadyOpened = 25
    };

    // NoError.
    ErrorCode();

    // Stores the value unchanged, even one outside the enumerators.
    ErrorCode(Value value);

    // Converts a libzip error number. 0 to 23 keep their number. Numbers that
    // newer libzip versions report above 23 map to the nearest value here
    // (encryption and password errors to CompressionNotSupported, a read-only
    // archive to InvalidArgument, an unsupported operation such as opening a
    // directory to OpenFailed, a tell error to SeekError, invalid compressed
    // data to ZlibError); every other number gives InternalError. The result
    // is never NoError for a number other than 0, and never ArchiveClosed or
    // ArchiveAlreadyOpened.
    ErrorCode(int libzipError);

    ErrorCode(const ErrorCode& other) = default;

    operator Value() const;

    ErrorCode& operator=(const ErrorCode& other);

    // The text for people. Errors of the system kind end in ": " and the
    // runtime's text for error number 0, "Zlib error" ends in ": " and zlib's
    // text for status 0. Values below 0 give "Unknown error N", values above
    // 25 "Invalid error type.".
    std::string toString();

    Value value;
};

} // namespace Zip
