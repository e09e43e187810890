#pragma once

// libzip as the source of an entry's bytes: its compressed bytes (decrypted,
// for an encrypted entry) for the table's decoders, and its own read of the
// entry, which decodes every method the linked libzip has (bzip2, LZMA, xz
// and zstd where it was built with them) and the encrypted deflated entries.

#include <memory>

#include <zip.h>

#include "Decoders.h"
#include "FailureRecord.h"

namespace Zip::detail {

// The compressed bytes of the entry at index, decrypted with password (null
// for none) where it is encrypted; null, with failed set to libzip's error
// on za (a missing or wrong password, say), when libzip cannot give them.
std::unique_ptr<CompressedInput> libzipCompressedBytes(zip_t* za, int index, const char* password, Outcome& failed);

// The content of the entry at index as libzip reads it, decrypted with
// password, its CRC-32 (and from libzip 1.10 its size) checked by libzip as
// it ends. Null, with failed set to libzip's error on za, when libzip cannot
// open it: InvalidArgument for an index outside the table,
// CompressionNotSupported for a method the linked libzip lacks, ...; its read
// fails with libzip's error on the entry (CrcError, ZlibError, ReadError).
std::unique_ptr<Decoder> libzipDecoder(zip_t* za, int index, const char* password, Outcome& failed);

} // namespace Zip::detail
