#pragma once

// What every source needs to call libzip: entry indexes in its type, and its
// errors in ours.

#include <zip.h>

#include "zip/ErrorCode.h"

namespace Zip::detail {

// An entry index as libzip takes it. Widened with its sign first, so -1 (an
// iterator before the first entry, or a failed find) becomes an index far
// beyond any table, which libzip refuses with its invalid-argument code.
inline zip_uint64_t entryIndex(int index) {
    return static_cast<zip_uint64_t>(static_cast<zip_int64_t>(index));
}

// Whether index names a live entry: libzip has a name only for those.
inline bool isLiveEntry(zip_t* za, int index) {
    return index >= 0 && zip_get_name(za, entryIndex(index), 0) != nullptr;
}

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
