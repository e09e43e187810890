#pragma once

// Inflating Deflate64 ("enhanced deflate", zip method 9), which Windows
// Explorer writes for large files and which neither libzip nor zlib's library
// reads. It is deflate (RFC 1951) with a 64 KiB window, length code 285
// carrying 16 extra bits (lengths 3 to 65538) and distance codes 30 and 31
// (14 extra bits each, distances up to 65536), as PKWARE's APPNOTE describes.

#include <cstddef>
#include <functional>
#include <memory>

namespace Zip::detail {

// Fills up to room bytes at into with the next compressed bytes: how many, 0
// at their end, negative when they cannot be read.
using Inflate64Input = std::function<std::ptrdiff_t(unsigned char* into, std::size_t room)>;

enum class Inflate64Result {
    // The final block ended and every inflated byte went out; bytes after
    // the final block are not read.
    Done,
    // The stream breaks the format.
    Damaged,
    // The compressed bytes ended before the final block did.
    Truncated,
    ReadFailed,
};

// A Deflate64 stream inflated on request, a piece at a time, so a reader that
// pulls (EntryStream) and one that pushes to a sink share one inflater. It
// reads input only as far as the next piece needs.
class Inflate64Stream {
public:
    explicit Inflate64Stream(Inflate64Input input);
    ~Inflate64Stream();
    Inflate64Stream(const Inflate64Stream&) = delete;
    Inflate64Stream& operator=(const Inflate64Stream&) = delete;

    // The next piece of the content: true with size (> 0) bytes at bytes,
    // valid until the next call; false once no more comes, for good.
    bool next(const char*& bytes, std::size_t& size);
    // Why next() answered false.
    Inflate64Result result() const { return ended; }

private:
    class Inflater;
    std::unique_ptr<Inflater> inflater;
    Inflate64Result ended = Inflate64Result::Done;
    bool over = false;
};

} // namespace Zip::detail
