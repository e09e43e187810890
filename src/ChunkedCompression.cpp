/*
 * Turns content pulled from a libzip source into one compressed stream, handed out on demand by
 * read. Each pass of read tops up a queue of chunks, has its head encoded by a worker or by the
 * calling thread, and copies that head's output out; once the queue runs dry, the method's closing
 * bytes follow. Workers finish chunks in any order, but output leaves only from the front of the
 * queue, which keeps the stream in content order. The mutex guards the queue, the states of queued
 * chunks and the stop flag; counters, CRC and spare chunks belong to the reading thread.
 */
#include "ChunkedCompression.h"

#include <algorithm>
#include <new>
#include <system_error>

#include <libdeflate.h>

namespace Zip::detail {

struct ChunkedCompression::Chunk {
    enum class State { Waiting, Working, Done };
    // The chunk's content, and how much of it was read.
    std::vector<unsigned char> input;
    // May be less than input.size(), which stays at the full chunk size so that the buffer can be
    // reused.
    std::size_t end = 0;
    // Left uninitialised: only what the encoder writes is ever touched.
    std::unique_ptr<unsigned char[]> output;
    std::size_t outputRoom = 0;
    std::size_t outputSize = 0;
    // Changes only under the lock once the chunk is queued; whoever sets Working alone touches the
    // chunk until it is Done.
    State state = State::Waiting;
    // libzip's code for why it could not be encoded; 0 when it was.
    int failure = 0;
};

// A threadCount of 0 counts as 1. With 4 threads, up to 8 chunks are in flight and 3 workers may
// start; with 1, 2 chunks and no worker.
ChunkedCompression::ChunkedCompression(zip_source_t* content, const MethodEncoder& encoder, int level,
                                       unsigned threadCount, std::size_t chunkSize)
    : content(content), method(encoder), level(level), chunkSize(chunkSize),
      chunksInFlight(2 * std::size_t{std::max(threadCount, 1u)}),
      ownEncoder(encoder.makeEncoder(level, Framing::Chunk)), wantedWorkers(std::max(threadCount, 1u) - 1) {}

ChunkedCompression::~ChunkedCompression() {
    {
        // Setting the flag under the lock keeps a worker that has just checked it, and is about to
        // sleep, from missing the wake-up.
        std::lock_guard<std::mutex> held(lock);
        stopping = true;
    }
    chunkQueued.notify_all();
    for (std::thread& thread : threads) {
        thread.join();
    }
}

std::uint64_t ChunkedCompression::largestCompressed(const MethodEncoder& encoder, std::uint64_t size,
                                                    std::size_t chunkSize) {
    return encoder.largestInChunks(size, chunkSize);
}

// A reused chunk brings its old output buffer along, so buffers are allocated only until enough
// chunks circulate.
std::unique_ptr<ChunkedCompression::Chunk> ChunkedCompression::spareChunk() {
    if (spare.empty()) {
        auto chunk = std::make_unique<Chunk>();
        chunk->input.resize(chunkSize);
        return chunk;
    }
    std::unique_ptr<Chunk> chunk = std::move(spare.back());
    spare.pop_back();
    return chunk;
}

bool ChunkedCompression::readChunk() {
    std::unique_ptr<Chunk> chunk = spareChunk();
    std::vector<unsigned char>& input = chunk->input;
    std::size_t filled = 0;
    while (filled < chunkSize) {
        // A source may return less than asked, so reading goes on until the chunk is full or the
        // content ends; only the last chunk can be short.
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
    // Content that is empty or an exact multiple of the chunk size shows its end only here, with
    // nothing to queue.
    if (filled == 0) {
        spare.push_back(std::move(chunk));
        return false;
    }
    // Computed while reading, since the running CRC-32 needs the bytes in content order, which the
    // workers do not keep.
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
            // Fewer threads encode it; the bytes are the same.
            wantedWorkers = threads.size();
        } catch (const std::bad_alloc&) {
            wantedWorkers = threads.size();
        }
    }
    chunkQueued.notify_one();
    // False can also come with a short last chunk that was queued just now.
    return !contentEnded;
}

ChunkedCompression::Chunk* ChunkedCompression::firstWaiting() {
    for (const std::unique_ptr<Chunk>& chunk : queue) {
        if (chunk->state == Chunk::State::Waiting) {
            return chunk.get();
        }
    }
    return nullptr;
}

void ChunkedCompression::compressChunk(Chunk& chunk, Encoder& encoder) {
    if (!encoder.ready()) {
        chunk.failure = ZIP_ER_MEMORY;
        return;
    }
    const std::size_t bound = encoder.bound(chunk.end);
    // The buffer only ever grows, so a spare chunk with room enough is encoded without a new
    // allocation.
    if (chunk.outputRoom < bound && !growOutput(chunk, bound)) {
        return;
    }
    chunk.outputSize = encoder.encode(chunk.input.data(), chunk.end, chunk.output.get(), chunk.outputRoom);
    if (chunk.outputSize == 0) {
        chunk.failure = ZIP_ER_INTERNAL;
    }
}

bool ChunkedCompression::growOutput(Chunk& chunk, std::size_t room) {
    std::unique_ptr<unsigned char[]> grown(new (std::nothrow) unsigned char[room]);
    if (grown == nullptr) {
        chunk.failure = ZIP_ER_MEMORY;
        return false;
    }
    // The old bytes are not carried over, as the chunk is about to be encoded afresh.
    chunk.output = std::move(grown);
    chunk.outputRoom = room;
    return true;
}

void ChunkedCompression::work() {
    std::unique_ptr<Encoder> encoder;
    try {
        encoder = method.makeEncoder(level, Framing::Chunk);
    } catch (const std::bad_alloc&) {
        // A worker without an encoder just leaves; its share falls to the other threads, at the
        // latest to the reading one in headReady.
        return;
    }
    std::unique_lock<std::mutex> held(lock);
    for (;;) {
        Chunk* chunk = nullptr;
        // The predicate runs with the lock held and picks the chunk, which is marked Working
        // before the lock is released, so no two threads take the same one.
        chunkQueued.wait(held, [&] { return stopping || (chunk = firstWaiting()) != nullptr; });
        if (stopping) {
            return;
        }
        chunk->state = Chunk::State::Working;
        held.unlock();
        compressChunk(*chunk, *encoder);
        held.lock();
        chunk->state = Chunk::State::Done;
        // Waking one is enough, because only the reading thread waits on this condition.
        chunkEncoded.notify_one();
    }
}

void ChunkedCompression::keepThreadsSupplied() {
    for (;;) {
        std::size_t queued = 0;
        {
            std::lock_guard<std::mutex> held(lock);
            queued = queue.size();
        }
        // The limit counts every queued chunk, encoded ones too, so a slow caller holds back
        // reading and memory stays bounded.
        if (contentEnded || contentFailed || queued >= chunksInFlight || !readChunk()) {
            return;
        }
    }
}

bool ChunkedCompression::headReady(std::unique_lock<std::mutex>& held) {
    Chunk& head = *queue.front();
    if (head.state == Chunk::State::Done) {
        return true;
    }
    // Encodes a chunk here rather than wait idle.
    if (Chunk* next = firstWaiting()) {
        next->state = Chunk::State::Working;
        held.unlock();
        compressChunk(*next, *ownEncoder);
        held.lock();
        next->state = Chunk::State::Done;
        // The chunk just encoded need not be the head, so read starts another pass, which also
        // refills the queue before looking again.
        return false;
    }
    // Nothing is waiting and the head is not done, so a worker holds it and will signal.
    chunkEncoded.wait(held, [&] { return head.state == Chunk::State::Done; });
    return true;
}

std::size_t ChunkedCompression::giveHead(std::unique_lock<std::mutex>& held, unsigned char* out, std::size_t room) {
    Chunk& head = *queue.front();
    // The copy needs no lock: a Done chunk is left alone by the workers, and only this thread
    // removes chunks from the queue.
    held.unlock();
    const std::size_t n = std::min(head.outputSize - headGiven, room);
    std::copy_n(head.output.get() + headGiven, n, out);
    headGiven += n;
    // Output of 1000 bytes asked for 600 at a time goes out as 600, then 400; only then does the
    // chunk count as given and become spare.
    if (headGiven == head.outputSize) {
        headGiven = 0;
        contentDone += head.end;
        held.lock();
        spare.push_back(std::move(queue.front()));
        queue.pop_front();
    }
    return n;
}

std::size_t ChunkedCompression::giveTrailer(unsigned char* out, std::size_t room) {
    const std::size_t n = std::min(method.streamEndSize - trailerGiven, room);
    std::copy_n(method.streamEnd + trailerGiven, n, out);
    trailerGiven += n;
    return n;
}

zip_int64_t ChunkedCompression::read(void* data, zip_uint64_t length) {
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
            // An empty queue here means the content has ended, since keepThreadsSupplied would
            // otherwise have queued a chunk or set contentFailed.
            if (queue.empty()) {
                held.unlock();
                filled += giveTrailer(out + filled, wanted - filled);
                // Stays true once the closing bytes are out, so later calls add nothing and return
                // 0.
                if (trailerGiven == method.streamEndSize) {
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
