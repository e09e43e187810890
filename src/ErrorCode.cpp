#include "zip/ErrorCode.h"

#include <cstring>
#include <map>

#include <zlib.h>

namespace Zip {

namespace {

enum class Suffix { None, System, Zlib };

struct LibzipMessage {
    const char* text;
    Suffix suffix;
};

// libzip's messages for its codes 0 to 23, with the kind of text its formatter
// appends. They are built here rather than by zip_error_to_str because newer
// libzip versions word some of them differently.
constexpr LibzipMessage libzipMessages[] = {
    {"No error", Suffix::None},
    {"Multi-disk zip archives not supported", Suffix::None},
    {"Renaming temporary file failed", Suffix::System},
    {"Closing zip archive failed", Suffix::System},
    {"Seek error", Suffix::System},
    {"Read error", Suffix::System},
    {"Write error", Suffix::System},
    {"CRC error", Suffix::None},
    {"Containing zip archive was closed", Suffix::None},
    {"No such file", Suffix::None},
    {"File already exists", Suffix::None},
    {"Can't open file", Suffix::System},
    {"Failure to create temporary file", Suffix::System},
    {"Zlib error", Suffix::Zlib},
    {"Malloc failure", Suffix::None},
    {"Entry has been changed", Suffix::None},
    {"Compression method not supported", Suffix::None},
    {"Premature EOF", Suffix::None},
    {"Invalid argument", Suffix::None},
    {"Not a zip archive", Suffix::None},
    {"Internal error", Suffix::None},
    {"Zip archive inconsistent", Suffix::None},
    {"Can't remove file", Suffix::System},
    {"Entry has been deleted", Suffix::None},
};
constexpr int libzipMessageCount = sizeof libzipMessages / sizeof libzipMessages[0];

// The codes libzip 1.7 added after 23 (its ZIP_ER_ENCRNOTSUPP to
// ZIP_ER_CANCELLED), each mapped to the nearest older code.
constexpr ErrorCode::Value newerLibzipErrors[] = {
    ErrorCode::CompressionNotSupported, // 24 encryption method not supported
    ErrorCode::InvalidArgument,         // 25 read-only archive
    ErrorCode::CompressionNotSupported, // 26 no password provided
    ErrorCode::CompressionNotSupported, // 27 wrong password provided
    ErrorCode::OpenFailed,              // 28 operation not supported (opening a directory)
    ErrorCode::InternalError,           // 29 resource still in use
    ErrorCode::SeekError,               // 30 tell error
    ErrorCode::ZlibError,               // 31 compressed data invalid
    ErrorCode::InternalError,           // 32 operation cancelled
};
constexpr int newerLibzipErrorCount = sizeof newerLibzipErrors / sizeof newerLibzipErrors[0];

ErrorCode::Value convertLibzipError(int number) {
    if (number >= 0 && number < libzipMessageCount) {
        return static_cast<ErrorCode::Value>(number);
    }
    const int newer = number - libzipMessageCount;
    if (newer >= 0 && newer < newerLibzipErrorCount) {
        return newerLibzipErrors[newer];
    }
    return ErrorCode::InternalError;
}

// Filled once by its initializer, so concurrent first calls do not race.
const std::map<int, std::string>& messageMap() {
    static const std::map<int, std::string> messages{
        {ErrorCode::ArchiveClosed, "The archive is currently closed and no operations can be performed."},
        {ErrorCode::ArchiveAlreadyOpened, "The archive is already opened."},
    };
    return messages;
}

} // namespace

ErrorCode::ErrorCode() : value(NoError) {}

ErrorCode::ErrorCode(Value value) : value(value) {}

ErrorCode::ErrorCode(int libzipError) : value(convertLibzipError(libzipError)) {}

ErrorCode::operator Value() const {
    return value;
}

ErrorCode& ErrorCode::operator=(const ErrorCode& other) {
    value = other.value;
    return *this;
}

std::string ErrorCode::toString() {
    const int number = value;
    if (number >= libzipMessageCount) {
        const auto& messages = messageMap();
        const auto found = messages.find(number);
        return found != messages.end() ? found->second : "Invalid error type.";
    }
    if (number < 0) {
        return "Unknown error " + std::to_string(number);
    }
    const LibzipMessage& message = libzipMessages[number];
    std::string text = message.text;
    const char* suffix = nullptr;
    if (message.suffix == Suffix::System) {
        suffix = std::strerror(0);
    } else if (message.suffix == Suffix::Zlib) {
        suffix = zError(0);
    }
    if (suffix != nullptr) {
        text += ": ";
        text += suffix;
    }
    return text;
}

} // namespace Zip
