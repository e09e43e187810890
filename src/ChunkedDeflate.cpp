#include "ChunkedDeflate.h"

#include <algorithm>
#include <new>
#include <system_error>

#include <libdeflate.h>
#include <zlib.h>

namespace Zip::detail {

namespace {

// A final, empty block with fixed codes: ends the stream after the last
// chunk, each of which ends in a non-final empty stored block.
constexpr unsigned char finalBlock[] = {0x03, 0x00};

// What follows an empty stored block's header once it is on a byte
// boundary: its length, 0, and the length's complement.
constexpr unsigned char emptyStoredLength[] = {0x00, 0x00, 0xff, 0xff};

// What inflate writes into while it walks a chunk's blocks.
constexpr std::size_t walkRoom = std::size_t{1} << 16;

} // namespace

struct ChunkedDeflate::Chunk {
    enum class State { Waiting, Working, Done };
    // The chunk's content, and how much of it was read.
    std::vector<unsigned char> input;
    std::size_t end = 0;
    // Left uninitialised: only what deflate writes is ever touched.
    std::unique_ptr<unsigned char[]> output;
    std::size_t outputRoom = 0;
    std::size_t outputSize = 0;
    State state = State::Waiting;
    // libzip's code for why it could not be deflated; 0 when it was.
    int failure = 0;
};

// libdeflate deflates a chunk as a stream of its own, ended by a final block;
// zlib's inflate then walks the stream's blocks to find that block, which is
// marked as not final, and the chunk ends on a byte boundary with an empty
// stored block, as zlib's sync flush would end it.
struct ChunkedDeflate::ChunkDeflater {
    libdeflate_compressor* const compressor;
    z_stream walker{};
    const bool walkerReady;
    std::vector<unsigned char> walked;

    explicit ChunkDeflater(int level)
        : compressor(libdeflate_alloc_compressor(level)), walkerReady(inflateInit2(&walker, -15) == Z_OK),
          walked(walkRoom) {}
    ~ChunkDeflater() {
        libdeflate_free_compressor(compressor);
        if (walkerReady) {
            inflateEnd(&walker);
        }
    }
    ChunkDeflater(const ChunkDeflater&) = delete;
    ChunkDeflater& operator=(const ChunkDeflater&) = delete;

    bool ready() const { return compressor != nullptr && walkerReady; }

    // The stream's size once it goes on past its size bytes at stream, room
    // for five more included; 0 when its last block cannot be found.
    std::size_t leaveOpen(unsigned char* stream, std::size_t size) {
        if (inflateReset(&walker) != Z_OK) {
            return 0;
        }
        walker.next_in = stream;
        walker.avail_in = static_cast<uInt>(size);
        // In bits from the stream's start: the header of the block walked.
        std::uint64_t header = 0;
        for (;;) {
            walker.next_out = walked.data();
            walker.avail_out = static_cast<uInt>(walked.size());
            // Z_BLOCK stops at each block's end, data_type then holding the
            // bits left in the last byte read, 128, and 64 after the last.
            if (inflate(&walker, Z_BLOCK) != Z_OK) {
                return 0;
            }
            const int type = walker.data_type;
            if ((type & 128) == 0) {
                continue;
            }
            const auto unused = static_cast<unsigned>(type & 7);
            if ((type & 64) == 0) {
                header = std::uint64_t{walker.total_in} * 8 - unused;
                continue;
            }
            unsigned char& first = stream[header / 8];
            const auto finalBit = static_cast<unsigned char>(1u << (header % 8));
            if ((first & finalBit) == 0) {
                return 0;
            }
            first = static_cast<unsigned char>(first & ~finalBit);
            // The stored block's header takes three bits, the zeros that
            // pad the last byte or a byte more.
            std::size_t end = size;
            if (unused < 3) {
                stream[end++] = 0;
            }
            std::copy_n(emptyStoredLength, sizeof emptyStoredLength, stream + end);
            return end + sizeof emptyStoredLength;
        }
    }
};

ChunkedDeflate::ChunkedDeflate(zip_source_t* content, int level, unsigned threadCount, std::size_t chunkSize)
    : content(content), level(level), chunkSize(chunkSize),
      chunksInFlight(2 * std::size_t{std::max(threadCount, 1u)}), ownDeflater(std::make_unique<ChunkDeflater>(level)),
      wantedWorkers(std::max(threadCount, 1u) - 1) {}

ChunkedDeflate::~ChunkedDeflate() {
    {
        std::lock_guard<std::mutex> held(lock);
        stopping = true;
    }
    chunkQueued.notify_all();
    for (std::thread& thread : threads) {
        thread.join();
    }
}

std::uint64_t ChunkedDeflate::largestDeflated(std::uint64_t size, std::size_t chunkSize) {
    // libdeflate stores what does not shrink, five bytes of header for a
    // block of at least a few thousand bytes; with room for each chunk's
    // ending and the final block.
    return size + size / 1000 + (size / chunkSize + 1) * 32 + sizeof finalBlock;
}

std::unique_ptr<ChunkedDeflate::Chunk> ChunkedDeflate::spareChunk() {
    if (spare.empty()) {
        auto chunk = std::make_unique<Chunk>();
        chunk->input.resize(chunkSize);
        return chunk;
    }
    std::unique_ptr<Chunk> chunk = std::move(spare.back());
    spare.pop_back();
    return chunk;
}

bool ChunkedDeflate::readChunk() {
    std::unique_ptr<Chunk> chunk = spareChunk();
    std::vector<unsigned char>& input = chunk->input;
    std::size_t filled = 0;
    while (filled < chunkSize) {
        const zip_int64_t n = zip_source_read(content, input.data() + filled, chunkSize - filled);
        if (n < 0) {
            contentFailed = true;
            return false;
        }
        if (n == 0) {
            contentEnded = true;
            break;
        }
        filled += static_cast<std::size_t>(n);
    }
    if (filled == 0) {
        spare.push_back(std::move(chunk));
        return false;
    }
    crc_ = static_cast<std::uint32_t>(libdeflate_crc32(crc_, input.data(), filled));
    contentRead += filled;
    chunk->end = filled;
    chunk->state = Chunk::State::Waiting;
    chunk->failure = 0;
    std::size_t queued = 0;
    {
        std::lock_guard<std::mutex> held(lock);
        queue.push_back(std::move(chunk));
        queued = queue.size();
    }
    // A second chunk waiting is work for another thread; content of a
    // single chunk starts none.
    if (queued > 1 && threads.size() < wantedWorkers) {
        try {
            threads.emplace_back([this] { work(); });
        } catch (const std::system_error&) {
            // Fewer threads deflate it; the bytes are the same.
            wantedWorkers = threads.size();
        } catch (const std::bad_alloc&) {
            wantedWorkers = threads.size();
        }
    }
    chunkQueued.notify_one();
    return !contentEnded;
}

ChunkedDeflate::Chunk* ChunkedDeflate::firstWaiting() {
    for (const std::unique_ptr<Chunk>& chunk : queue) {
        if (chunk->state == Chunk::State::Waiting) {
            return chunk.get();
        }
    }
    return nullptr;
}

void ChunkedDeflate::deflateChunk(Chunk& chunk, ChunkDeflater& deflater) {
    if (!deflater.ready()) {
        chunk.failure = ZIP_ER_MEMORY;
        return;
    }
    // Room for the bytes that end the chunk on a byte boundary, too.
    const std::size_t bound = libdeflate_deflate_compress_bound(deflater.compressor, chunk.end) + 1 +
                              sizeof emptyStoredLength;
    if (chunk.outputRoom < bound && !growOutput(chunk, bound)) {
        return;
    }
    const std::size_t size = libdeflate_deflate_compress(deflater.compressor, chunk.input.data(), chunk.end,
                                                         chunk.output.get(), chunk.outputRoom);
    chunk.outputSize = size == 0 ? 0 : deflater.leaveOpen(chunk.output.get(), size);
    if (chunk.outputSize == 0) {
        chunk.failure = ZIP_ER_INTERNAL;
    }
}

bool ChunkedDeflate::growOutput(Chunk& chunk, std::size_t room) {
    std::unique_ptr<unsigned char[]> grown(new (std::nothrow) unsigned char[room]);
    if (grown == nullptr) {
        chunk.failure = ZIP_ER_MEMORY;
        return false;
    }
    chunk.output = std::move(grown);
    chunk.outputRoom = room;
    return true;
}

void ChunkedDeflate::work() {
    std::unique_ptr<ChunkDeflater> deflater;
    try {
        deflater = std::make_unique<ChunkDeflater>(level);
    } catch (const std::bad_alloc&) {
        return;
    }
    std::unique_lock<std::mutex> held(lock);
    for (;;) {
        Chunk* chunk = nullptr;
        chunkQueued.wait(held, [&] { return stopping || (chunk = firstWaiting()) != nullptr; });
        if (stopping) {
            return;
        }
        chunk->state = Chunk::State::Working;
        held.unlock();
        deflateChunk(*chunk, *deflater);
        held.lock();
        chunk->state = Chunk::State::Done;
        chunkDeflated.notify_one();
    }
}

void ChunkedDeflate::keepThreadsSupplied() {
    for (;;) {
        std::size_t queued = 0;
        {
            std::lock_guard<std::mutex> held(lock);
            queued = queue.size();
        }
        if (contentEnded || contentFailed || queued >= chunksInFlight || !readChunk()) {
            return;
        }
    }
}

bool ChunkedDeflate::headReady(std::unique_lock<std::mutex>& held) {
    Chunk& head = *queue.front();
    if (head.state == Chunk::State::Done) {
        return true;
    }
    // Deflates a chunk here rather than wait idle.
    if (Chunk* next = firstWaiting()) {
        next->state = Chunk::State::Working;
        held.unlock();
        deflateChunk(*next, *ownDeflater);
        held.lock();
        next->state = Chunk::State::Done;
        return false;
    }
    chunkDeflated.wait(held, [&] { return head.state == Chunk::State::Done; });
    return true;
}

std::size_t ChunkedDeflate::giveHead(std::unique_lock<std::mutex>& held, unsigned char* out, std::size_t room) {
    Chunk& head = *queue.front();
    held.unlock();
    const std::size_t n = std::min(head.outputSize - headGiven, room);
    std::copy_n(head.output.get() + headGiven, n, out);
    headGiven += n;
    if (headGiven == head.outputSize) {
        headGiven = 0;
        contentDone += head.end;
        held.lock();
        spare.push_back(std::move(queue.front()));
        queue.pop_front();
    }
    return n;
}

std::size_t ChunkedDeflate::giveTrailer(unsigned char* out, std::size_t room) {
    const std::size_t n = std::min(sizeof finalBlock - trailerGiven, room);
    std::copy_n(finalBlock + trailerGiven, n, out);
    trailerGiven += n;
    return n;
}

zip_int64_t ChunkedDeflate::read(void* data, zip_uint64_t length) {
    auto* out = static_cast<unsigned char*>(data);
    const auto wanted = static_cast<std::size_t>(length);
    std::size_t filled = 0;
    try {
        while (filled < wanted) {
            keepThreadsSupplied();
            if (contentFailed) {
                return -1;
            }
            std::unique_lock<std::mutex> held(lock);
            if (queue.empty()) {
                held.unlock();
                filled += giveTrailer(out + filled, wanted - filled);
                if (trailerGiven == sizeof finalBlock) {
                    break;
                }
                continue;
            }
            if (!headReady(held)) {
                continue;
            }
            if (queue.front()->failure != 0) {
                error_ = queue.front()->failure;
                return -1;
            }
            filled += giveHead(held, out + filled, wanted - filled);
        }
    } catch (const std::bad_alloc&) {
        error_ = ZIP_ER_MEMORY;
        return -1;
    }
    given += filled;
    return static_cast<zip_int64_t>(filled);
}

} // namespace Zip::detail
