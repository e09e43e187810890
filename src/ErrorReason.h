#pragma once

// What libzip knows about a failure beyond its error code: the system's error
// number or zlib's status, and the text for people that goes with them.

#include <string>

#include <zip.h>

namespace Zip::detail {

struct ErrorReason {
    // libzip's own error number (ZIP_ER_*); 0 for a failure of this library's
    // own finding.
    int libzipError = 0;
    // errno, zlib's status or libzip's detail, as libzip's error type says.
    int systemError = 0;
    // A reason this library found itself (the file changed on disk, say),
    // which stands for the others.
    std::string ownText;
};

// What error holds now.
ErrorReason reasonOf(const zip_error_t* error);

// The text of the reason: this library's own, errno's text, zlib's message, or libzip's wording
// for a condition that no ErrorCode names (a missing password, say); "" when
// there is none.
std::string reasonText(const ErrorReason& reason);

// Called in a handler of a caller's exception: "THROWER threw: " and its
// what(), or "THROWER threw" for one that is no std::exception; "" when no
// memory is left for the text. It never throws, so nothing a caller's
// callback or reader throws goes on through libzip's C code.
std::string whatWasThrown(const char* thrower) noexcept;

} // namespace Zip::detail
