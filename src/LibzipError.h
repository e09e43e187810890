#pragma once

#include <zip.h>

#include "zip/ErrorCode.h"

namespace Zip::detail {

// The code for a libzip call that failed. A failure never reads as success,
// even when libzip recorded no code for it.
inline ErrorCode failure(int libzipError) {
    const ErrorCode error(libzipError);
    return error == ErrorCode::NoError ? ErrorCode(ErrorCode::InternalError) : error;
}

// The error libzip recorded on the archive; read it right after the failing
// call, before another call overwrites it.
inline ErrorCode lastError(zip_t* za) {
    return failure(zip_error_code_zip(zip_get_error(za)));
}

} // namespace Zip::detail
