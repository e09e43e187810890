#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>

#include <zip.h>

namespace Zip::detail {

// Inflating deflated entries with ISA-L instead of libzip's zlib, from the
// compressed bytes libzip delivers for an entry opened with ZIP_FL_COMPRESSED.
//
// Each routine answers whether the content is exactly what the directory
// promises: a deflate stream that ends where the compressed bytes end, gives
// the declared number of bytes and has the declared CRC-32. Anything else
// (a corrupt, short or long stream, trailing bytes, a checksum mismatch, a
// failed read) makes it answer false without saying why; the caller then
// reads the entry through libzip, which reports the error it gives for that
// data, so both paths fail alike.

// What the central directory declares for an entry's content.
struct DeclaredContent {
    std::uint64_t size = 0;
    std::uint64_t compressedSize = 0;
    std::uint32_t crc = 0;
};

// Inflates into destination, which holds exactly declared.size bytes.
bool inflateInto(zip_file_t* compressed, char* destination, const DeclaredContent& declared);

// Hands the inflated content to sink piece by piece. delivered counts the
// bytes sink accepted, so a caller that falls back to libzip can skip them;
// sinkStopped tells that sink returned false (the answer is then false).
using InflateSink = std::function<bool(const char* bytes, std::size_t size)>;
bool inflateToSink(zip_file_t* compressed, const DeclaredContent& declared, const InflateSink& sink,
                   std::uint64_t& delivered, bool& sinkStopped);

} // namespace Zip::detail
