#pragma once

// Reading an entry compressed with Deflate64 (method 9), which libzip
// cannot inflate: libzip gives the entry's compressed bytes, decrypted where
// it is encrypted, and Inflate64 inflates them.

#include <zip.h>

#include "zip/ErrorCode.h"

#include "EntryReader.h"

namespace Zip::detail {

// Hands the content of the Deflate64 entry at index to sink, checked as
// libzip checks deflate's: more bytes than declared stop the read at once,
// fewer, or another CRC-32 (unless AES left it 0, as AE-2 does), fail it at
// the end. The error is also left on
// za, as libzip leaves its own: Inconsistent (ZIP_ER_INCONS) for the size,
// CrcError, ZlibError (ZIP_ER_ZLIB, zlib's "data error") for a damaged
// stream, PrematureEof for one cut short, or libzip's error for opening or
// reading the bytes (a missing or wrong password, say).
ErrorCode readDeflate64Entry(zip_t* za, int index, const zip_stat_t& declared, const char* password,
                             EntrySink& sink);

} // namespace Zip::detail
