#include "ChunkedDeflate.h"

#include <algorithm>
#include <new>
#include <system_error>

#include <libdeflate.h>
#include <zlib.h>

namespace Zip::detail {

namespace {

// What deflate may look back over: the content before a chunk that primes it.
constexpr std::size_t window = std::size_t{1} << 15;

// A final, empty block with fixed codes: ends the stream after the last
// chunk, each of which ends in a non-final empty stored block.
constexpr unsigned char finalBlock[] = {0x03, 0x00};

} // namespace

struct ChunkedDeflate::Chunk {
    enum class State { Waiting, Working, Done };
    // The primer, then the chunk's content.
    std::vector<unsigned char> input;
    std::size_t primer = 0;
    std::size_t end = 0;
    // Left uninitialised: only what deflate writes is ever touched.
    std::unique_ptr<unsigned char[]> output;
    std::size_t outputRoom = 0;
    std::size_t outputSize = 0;
    State state = State::Waiting;
    // libzip's code for why it could not be deflated; 0 when it was.
    int failure = 0;
};

struct ChunkedDeflate::ChunkDeflater {
    z_stream stream{};
    const bool ready;

    explicit ChunkDeflater(int level)
        : ready(deflateInit2(&stream, level, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY) == Z_OK) {}
    ~ChunkDeflater() {
        if (ready) {
            deflateEnd(&stream);
        }
    }
    ChunkDeflater(const ChunkDeflater&) = delete;
    ChunkDeflater& operator=(const ChunkDeflater&) = delete;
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
    // deflateBound's growth of stored blocks, with room for each chunk's
    // ending block and the final one.
    return size + size / 2048 + (size / chunkSize + 1) * 32 + sizeof finalBlock;
}

std::unique_ptr<ChunkedDeflate::Chunk> ChunkedDeflate::spareChunk() {
    if (spare.empty()) {
        auto chunk = std::make_unique<Chunk>();
        chunk->input.resize(window + chunkSize);
        return chunk;
    }
    std::unique_ptr<Chunk> chunk = std::move(spare.back());
    spare.pop_back();
    return chunk;
}

bool ChunkedDeflate::readChunk() {
    std::unique_ptr<Chunk> chunk = spareChunk();
    std::vector<unsigned char>& input = chunk->input;
    std::copy(history.begin(), history.end(), input.begin());
    chunk->primer = history.size();
    std::size_t filled = chunk->primer;
    const std::size_t full = chunk->primer + chunkSize;
    while (filled < full) {
        const zip_int64_t n = zip_source_read(content, input.data() + filled, full - filled);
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
    const std::size_t read = filled - chunk->primer;
    if (read == 0) {
        spare.push_back(std::move(chunk));
        return false;
    }
    crc_ = static_cast<std::uint32_t>(libdeflate_crc32(crc_, input.data() + chunk->primer, read));
    contentRead += read;
    const std::size_t kept = std::min(filled, window);
    history.assign(input.begin() + static_cast<std::ptrdiff_t>(filled - kept),
                   input.begin() + static_cast<std::ptrdiff_t>(filled));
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
    if (!deflater.ready) {
        chunk.failure = ZIP_ER_MEMORY;
        return;
    }
    z_stream& stream = deflater.stream;
    if (deflateReset(&stream) != Z_OK ||
        (chunk.primer > 0 &&
         deflateSetDictionary(&stream, chunk.input.data(), static_cast<uInt>(chunk.primer)) != Z_OK)) {
        chunk.failure = ZIP_ER_ZLIB;
        return;
    }
    const std::size_t contentSize = chunk.end - chunk.primer;
    // Room for the block that ends the chunk on a byte boundary, too.
    const std::size_t bound = deflateBound(&stream, static_cast<uLong>(contentSize)) + 16;
    if (chunk.outputRoom < bound && !growOutput(chunk, bound, 0)) {
        return;
    }
    stream.next_in = chunk.input.data() + chunk.primer;
    stream.avail_in = static_cast<uInt>(contentSize);
    stream.next_out = chunk.output.get();
    stream.avail_out = static_cast<uInt>(chunk.outputRoom);
    // The flush is complete once deflate leaves room unused.
    int result = deflate(&stream, Z_SYNC_FLUSH);
    while (result == Z_OK && stream.avail_out == 0) {
        const std::size_t used = chunk.outputRoom;
        if (!growOutput(chunk, used + window, used)) {
            return;
        }
        stream.next_out = chunk.output.get() + used;
        stream.avail_out = static_cast<uInt>(window);
        result = deflate(&stream, Z_SYNC_FLUSH);
    }
    if (result != Z_OK) {
        chunk.failure = ZIP_ER_ZLIB;
        return;
    }
    chunk.outputSize = chunk.outputRoom - stream.avail_out;
}

bool ChunkedDeflate::growOutput(Chunk& chunk, std::size_t room, std::size_t kept) {
    std::unique_ptr<unsigned char[]> grown(new (std::nothrow) unsigned char[room]);
    if (grown == nullptr) {
        chunk.failure = ZIP_ER_MEMORY;
        return false;
    }
    std::copy_n(chunk.output.get(), kept, grown.get());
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
        contentDone += head.end - head.primer;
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
