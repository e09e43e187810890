#pragma once

// The encoders of the methods this library writes itself, one file each,
// behind one table, as the decoders are (Decoders.h). An encoder turns
// content into a method's compressed bytes: a stream whole, for content held
// in memory, or one chunk of a stream that goes on, so that chunks encoded
// apart on several threads join into one stream (ChunkedCompression.h).
// What every method shares, the CRC-32, the fallback to storing what does
// not shrink and the threads, is the write's (ParallelCompression.h), never
// an encoder's. A method without a row is compressed by libzip itself.
//
// A new method: its encoder in a file of its own, declared at the end of
// this header, and its row in Encoders.cpp.

#include <cstddef>
#include <cstdint>
#include <memory>

namespace Zip::detail {

// What an encoder's output is to be.
enum class Framing {
    // A stream of its own, ended.
    Whole,
    // A piece of a stream, left open for the next: the pieces, in order and
    // followed by the row's streamEnd, make one stream.
    Chunk,
};

class Encoder {
public:
    virtual ~Encoder() = default;

    // Whether its state could be made; when not, it encodes nothing.
    virtual bool ready() const = 0;
    // The room encode needs, at most, for size bytes of content.
    virtual std::size_t bound(std::size_t size) const = 0;
    // content (size bytes) encoded into out: the bytes written, or 0 when
    // they do not fit in room or could not be made.
    virtual std::size_t encode(const void* content, std::size_t size, void* out, std::size_t room) = 0;
};

// Throws std::bad_alloc only; an encoder whose own state could not be made
// is made, not ready.
using EncoderMaker = std::unique_ptr<Encoder> (*)(int level, Framing framing);

// A row of the table: a method by its number, its encoder, and what a
// stream in chunks needs of it.
struct MethodEncoder {
    std::uint16_t method;
    EncoderMaker makeEncoder;
    // The level for the library's level 0.
    int defaultLevel;
    // What ends a stream after its last chunk.
    const unsigned char* streamEnd;
    std::size_t streamEndSize;
    // The most a stream in chunks of chunkSize takes for size bytes of
    // content, streamEnd included.
    std::uint64_t (*largestInChunks)(std::uint64_t size, std::size_t chunkSize);
};

// The row of the method, or null for one this library leaves to libzip.
const MethodEncoder* encoderFor(std::uint16_t method);

// The level encoder encodes with for the library's level (0: its default).
int encoderLevel(const MethodEncoder& encoder, int level);

// The encoders.

// Deflate (8) through libdeflate; a chunk's last block is found by zlib's
// inflate and marked as not final. DeflateEncoder.cpp.
std::unique_ptr<Encoder> deflateEncoder(int level, Framing framing);
std::uint64_t largestDeflatedInChunks(std::uint64_t size, std::size_t chunkSize);
extern const unsigned char deflateStreamEnd[2];

} // namespace Zip::detail
