/*
 * Takes the numbers out of a libzip error and later turns them into words for people. reasonOf
 * copies plain integers, so reasonText can word them after the archive's error was cleared, by
 * rebuilding a temporary zip_error_t whose type picks the wording. whatWasThrown words a caught
 * exception instead.
 */
#include "ErrorReason.h"

#include <cstring>
#include <exception>

#include <zlib.h>

#include "zip/ErrorCode.h"

namespace Zip::detail {

ErrorReason reasonOf(const zip_error_t* error) {
    // libzip's accessors take a non-const error, and only read it.
    auto* readable = const_cast<zip_error_t*>(error);
    ErrorReason reason;
    reason.libzipError = zip_error_code_zip(readable);
    reason.systemError = zip_error_code_system(readable);
    return reason;
}

std::string reasonText(const ErrorReason& reason) {
    if (!reason.ownText.empty()) {
        return reason.ownText;
    }
    if (reason.libzipError == ZIP_ER_OK) {
        return std::string();
    }
    zip_error_t error;
    zip_error_init(&error);
    zip_error_set(&error, reason.libzipError, reason.systemError);
    std::string text;
    switch (zip_error_system_type(&error)) {
    case ZIP_ET_SYS:
        // Number 0 gives no text, since strerror(0) would describe success.
        text = reason.systemError != 0 ? std::strerror(reason.systemError) : "";
        break;
    case ZIP_ET_ZLIB:
        text = reason.systemError != 0 ? zError(reason.systemError) : "";
        break;
    case ZIP_ET_NONE:
        // The numbers beyond ErrorCode's name conditions of their own, which
        // their ErrorCode only approximates.
        if (reason.libzipError > ErrorCode::EntryDeleted) {
            text = zip_error_strerror(&error);
        }
        break;
    default: {
        // Newer libzip versions add a detail of their own after ": ".
        const std::string full = zip_error_strerror(&error);
        // Cuts at the first separator only: "A: b: c" gives "b: c", and a text without one gives
        // "".
        const std::size_t separator = full.find(": ");
        text = separator != std::string::npos ? full.substr(separator + 2) : std::string();
        break;
    }
    }
    zip_error_fini(&error);
    return text;
}

std::string whatWasThrown(const char* thrower) noexcept {
    try {
        try {
            // Rethrows the exception being handled to learn its type; with none being handled this
            // would end the program. The outer try catches a failed allocation while the text is
            // built.
            throw;
        } catch (const std::exception& thrown) {
            return std::string(thrower) + " threw: " + thrown.what();
        } catch (...) {
            return std::string(thrower) + " threw";
        }
    } catch (...) {
        return std::string();
    }
}

} // namespace Zip::detail
