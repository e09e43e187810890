#pragma once

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include <zip.h>

#include "Encoders.h"

namespace Zip::detail {

// Compresses content larger than largestCompressedWhole, or of unknown size,
// as it is read: in chunks of a fixed size, each encoded on its own as a
// piece of one stream (Framing::Chunk), so that the chunks, encoded apart on
// several threads, join into one stream, which the row's streamEnd ends. The
// stream depends only on the content, the method, the level and the chunk
// size, never on the threads.
class ChunkedCompression {
public:
    static constexpr std::size_t defaultChunkSize = std::size_t{1} << 20;

    // content is open and read only on the thread calling read. threads
    // counts that thread, which encodes a chunk itself rather than wait
    // idle; the others (none for one thread) are started by read once a
    // second chunk waits, so content of one chunk starts none.
    ChunkedCompression(zip_source_t* content, const MethodEncoder& encoder, int level, unsigned threads,
                       std::size_t chunkSize = defaultChunkSize);
    // Stops the threads; each finishes the chunk it holds.
    ~ChunkedCompression();
    ChunkedCompression(const ChunkedCompression&) = delete;
    ChunkedCompression& operator=(const ChunkedCompression&) = delete;

    // The most the stream of size bytes of content can take.
    static std::uint64_t largestCompressed(const MethodEncoder& encoder, std::uint64_t size,
                                           std::size_t chunkSize = defaultChunkSize);

    // Up to length bytes of the stream, as many as there are; 0 at its end,
    // -1 on failure: the content's (readFailed, its error on the content)
    // or encoding's (error).
    zip_int64_t read(void* data, zip_uint64_t length);

    // Once read gave 0: the content's size and CRC-32, and the stream's size.
    std::uint64_t contentSize() const { return contentRead; }
    std::uint32_t crc() const { return crc_; }
    std::uint64_t compressedSize() const { return given; }
    // The content whose stream was given whole so far: where the write
    // stands in it.
    std::uint64_t contentGiven() const { return contentDone; }

    bool readFailed() const { return contentFailed; }
    // libzip's code for a failure of this stream's own.
    int error() const { return error_; }

private:
    struct Chunk;

    // Reads content into new chunks until enough wait for every thread.
    void keepThreadsSupplied();
    // Whether the first chunk queued is encoded, waiting for it; false
    // after encoding another waiting chunk here instead of waiting idle.
    bool headReady(std::unique_lock<std::mutex>& held);
    // Copies up to room bytes of the first chunk's output to out; a chunk
    // given whole leaves the queue. held is locked on entry.
    std::size_t giveHead(std::unique_lock<std::mutex>& held, unsigned char* out, std::size_t room);
    // Copies up to room bytes of the stream's closing block to out.
    std::size_t giveTrailer(unsigned char* out, std::size_t room);
    // Reads the next chunk of content into the queue; false at the
    // content's end or when it failed.
    bool readChunk();
    void work();
    // The first chunk no thread took, or null.
    Chunk* firstWaiting();
    void compressChunk(Chunk& chunk, Encoder& encoder);
    // Gives chunk's output room bytes; false (with the chunk's failure set)
    // when memory ran out.
    static bool growOutput(Chunk& chunk, std::size_t room);
    std::unique_ptr<Chunk> spareChunk();

    zip_source_t* content;
    const MethodEncoder& method;
    const int level;
    const std::size_t chunkSize;
    const std::size_t chunksInFlight;
    std::unique_ptr<Encoder> ownEncoder;
    // Threads to start besides the reading one, as chunks come to wait.
    std::size_t wantedWorkers;

    // Owned by the reading thread.
    std::uint64_t contentRead = 0;
    std::uint32_t crc_ = 0;
    std::uint64_t given = 0;
    std::uint64_t contentDone = 0;
    bool contentEnded = false;
    bool contentFailed = false;
    int error_ = 0;
    std::size_t headGiven = 0;
    std::size_t trailerGiven = 0;
    std::vector<std::unique_ptr<Chunk>> spare;

    std::mutex lock;
    // Told when a chunk was queued or the threads are to stop, and when a
    // chunk is encoded.
    std::condition_variable chunkQueued;
    std::condition_variable chunkEncoded;
    std::deque<std::unique_ptr<Chunk>> queue;
    bool stopping = false;
    std::vector<std::thread> threads;
};

} // namespace Zip::detail
