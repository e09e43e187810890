#pragma once

// Inflating Deflate64 ("enhanced deflate", zip method 9), which Windows
// Explorer writes for large files and which neither libzip nor zlib's library
// reads. It is deflate (RFC 1951) with a 64 KiB window, length code 285
// carrying 16 extra bits (lengths 3 to 65538) and distance codes 30 and 31
// (14 extra bits each, distances up to 65536), as PKWARE's APPNOTE describes.

#include <cstddef>
#include <functional>

namespace Zip::detail {

// Fills up to room bytes at into with the next compressed bytes: how many, 0
// at their end, negative when they cannot be read.
using Inflate64Input = std::function<std::ptrdiff_t(unsigned char* into, std::size_t room)>;
// Takes the next piece of the inflated content; false stops the inflation.
using Inflate64Output = std::function<bool(const char* bytes, std::size_t size)>;

enum class Inflate64Result {
    // The final block ended; bytes after it are not read.
    Done,
    // The stream breaks the format.
    Damaged,
    // The compressed bytes ended before the final block did.
    Truncated,
    ReadFailed,
    OutputStopped,
};

Inflate64Result inflate64(const Inflate64Input& input, const Inflate64Output& output);

} // namespace Zip::detail
