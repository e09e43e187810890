#include "ParallelCompression.h"

#include <algorithm>
#include <new>
#include <system_error>

#include <libdeflate.h>

#include "ChunkedCompression.h"
#include "Encoders.h"
#include "LibzipQuirks.h"
#include "SourceCallbacks.h"

namespace Zip::detail {

// An encoder kept for the entries compressed whole, with what it was made
// for.
class WholeEncoder {
public:
    WholeEncoder(const MethodEncoder& method, int level)
        : method(method), level(level), encoder(method.makeEncoder(level, Framing::Whole)) {}

    const MethodEncoder& method;
    const int level;

    // The stream of content in scratch, or 0 when it is not smaller than
    // content.
    std::size_t compress(const std::vector<char>& content, std::vector<char>& scratch) {
        if (content.size() < 2 || !encoder->ready()) {
            return 0;
        }
        scratch.resize(content.size() - 1);
        return encoder->encode(content.data(), content.size(), scratch.data(), scratch.size());
    }

private:
    std::unique_ptr<Encoder> encoder;
};

namespace {

// The encoder for method and level, made anew only when either changes.
WholeEncoder& encoderFor(std::unique_ptr<WholeEncoder>& kept, const MethodEncoder& method, int level) {
    if (kept == nullptr || &kept->method != &method || kept->level != level) {
        kept = std::make_unique<WholeEncoder>(method, level);
    }
    return *kept;
}

// Reads the whole content of source; false when it cannot be read, or is too
// large or of unknown size. Throws std::bad_alloc with the source closed.
bool readContent(zip_source_t* source, std::vector<char>& content, zip_stat_t& stat) {
    if (zip_source_open(source) != 0) {
        return false;
    }
    struct Closer {
        zip_source_t* source;
        ~Closer() { zip_source_close(source); }
    } closer{source};
    zip_stat_init(&stat);
    bool complete =
        zip_source_stat(source, &stat) == 0 && (stat.valid & ZIP_STAT_SIZE) != 0 && stat.size <= largestCompressedWhole;
    if (complete) {
        content.resize(static_cast<std::size_t>(stat.size));
        std::size_t filled = 0;
        zip_int64_t n = 1;
        while (filled < content.size() && (n = zip_source_read(source, content.data() + filled,
                                                              content.size() - filled)) > 0) {
            filled += static_cast<std::size_t>(n);
        }
        content.resize(filled);
        // Content that grew since it was measured is taken whole, as libzip
        // would take it.
        char more[16384];
        while (n > 0 && (n = zip_source_read(source, more, sizeof more)) > 0 &&
               content.size() + static_cast<std::size_t>(n) <= largestCompressedWhole) {
            content.insert(content.end(), more, more + n);
        }
        complete = n == 0;
    }
    return complete;
}

std::unique_ptr<Compressed> readAndCompress(zip_source_t* content, WholeEncoder& encoder, std::vector<char>& scratch) {
    auto result = std::make_unique<Compressed>();
    zip_stat_init(&result->stat);
    zip_stat_t original;
    if (!readContent(content, result->bytes, original)) {
        result->bytes = std::vector<char>();
        return result;
    }
    result->complete = true;
    zip_stat_t& stat = result->stat;
    stat.size = result->bytes.size();
    stat.crc = static_cast<zip_uint32_t>(libdeflate_crc32(0, result->bytes.data(), result->bytes.size()));
    stat.encryption_method = ZIP_EM_NONE;
    stat.valid = ZIP_STAT_SIZE | ZIP_STAT_CRC | ZIP_STAT_COMP_SIZE | ZIP_STAT_COMP_METHOD | ZIP_STAT_ENCRYPTION_METHOD;
    if ((original.valid & ZIP_STAT_MTIME) != 0) {
        stat.mtime = original.mtime;
        stat.valid |= ZIP_STAT_MTIME;
    }
    const std::size_t compressed = encoder.compress(result->bytes, scratch);
    if (compressed == 0) {
        stat.comp_method = ZIP_CM_STORE;
        stat.comp_size = stat.size;
    } else {
        stat.comp_method = encoder.method.method;
        stat.comp_size = compressed;
        // A new vector, so the content's room is given back now.
        result->bytes = std::vector<char>(scratch.data(), scratch.data() + compressed);
    }
    return result;
}

// content's result with the encoder kept for method and level; null when
// memory ran out, which leaves the content to libzip's own compression,
// needing far less.
std::unique_ptr<Compressed> compressContent(zip_source_t* content, std::unique_ptr<WholeEncoder>& kept,
                                            const MethodEncoder& method, int level, std::vector<char>& scratch) {
    try {
        return readAndCompress(content, encoderFor(kept, method, level), scratch);
    } catch (const std::bad_alloc&) {
        // The scratch of an earlier entry is given back too.
        scratch = std::vector<char>();
        return nullptr;
    }
}

} // namespace

// The state behind a compressing source: its content, and while a write is
// attached, the entry's result.
struct CompressingEntry final : public SourceState {
    explicit CompressingEntry(zip_source_t* content) : content(content) { zip_source_keep(content); }
    ~CompressingEntry() {
        if (window != nullptr) {
            window->forget(slot);
        }
        chunks.reset();
        zip_source_free(content);
    }
    CompressingEntry(const CompressingEntry&) = delete;
    CompressingEntry& operator=(const CompressingEntry&) = delete;

    zip_int64_t open() {
        if (writesInChunks()) {
            return openChunks();
        }
        if (answersWithResult(true)) {
            position = 0;
            readingContent = false;
            return 0;
        }
        // libzip was told of a result it can no longer have.
        if (leftToLibzip && described) {
            return failWith(ZIP_ER_MEMORY);
        }
        if (zip_source_open(content) != 0) {
            return failedWith(content);
        }
        readingContent = true;
        return 0;
    }

    zip_int64_t read(void* data, zip_uint64_t length) {
        if (chunks != nullptr) {
            return readChunks(data, length);
        }
        if (readingContent) {
            const zip_int64_t n = zip_source_read(content, data, length);
            return n < 0 ? failedWith(content) : n;
        }
        const std::vector<char>& bytes = result->bytes;
        const std::size_t n = std::min(static_cast<std::size_t>(length), bytes.size() - position);
        std::copy_n(bytes.data() + position, n, static_cast<char*>(data));
        position += n;
        return static_cast<zip_int64_t>(n);
    }

    zip_int64_t close() {
        if (chunks != nullptr) {
            return closeChunks();
        }
        if (readingContent) {
            readingContent = false;
            return zip_source_close(content) == 0 ? 0 : failedWith(content);
        }
        giveBytesBack();
        return 0;
    }

    zip_int64_t stat(zip_stat_t& stat) {
        if (writesInChunks()) {
            if (delivered) {
                stat = chunkedStat;
                return 0;
            }
            return describeChunksToCome(stat);
        }
        if (answersWithResult(false)) {
            stat = result->stat;
            describeWrittenAsIs(stat, delivered);
            described = true;
            return 0;
        }
        return zip_source_stat(content, &stat) == 0 ? 0 : failedWith(content);
    }

    zip_int64_t fileAttributes(zip_file_attributes_t& attributes) {
        return zip_source_get_file_attributes(content, &attributes) == 0 ? 0 : failedWith(content);
    }

    // Where the write stands in the content, for libzip's progress.
    zip_int64_t tell() {
        if (chunks != nullptr) {
            return static_cast<zip_int64_t>(chunks->contentGiven());
        }
        if (readingContent) {
            const zip_int64_t at = zip_source_tell(content);
            return at < 0 ? failedWith(content) : at;
        }
        return failWith(ZIP_ER_OPNOTSUPP);
    }

    static zip_int64_t supported() {
        return zip_source_make_command_bitmap(ZIP_SOURCE_OPEN, ZIP_SOURCE_READ, ZIP_SOURCE_CLOSE, ZIP_SOURCE_STAT,
                                              ZIP_SOURCE_ERROR, ZIP_SOURCE_FREE, ZIP_SOURCE_GET_FILE_ATTRIBUTES,
                                              ZIP_SOURCE_TELL, -1);
    }

    zip_source_t* content = nullptr;
    CompressionWindow* window = nullptr;
    std::size_t slot = 0;
    const MethodEncoder* encoder = nullptr;
    int level = 0;
    // Whether this write compresses the content in chunks as libzip reads it,
    // and on how many threads.
    bool inChunks = false;
    unsigned threads = 1;
    // While libzip reads the chunks; then what it is to see of them.
    std::unique_ptr<ChunkedCompression> chunks;
    zip_stat_t chunkedStat;
    // Whether this write's result was asked of the window.
    bool taken = false;
    std::unique_ptr<Compressed> result;
    // Whether the result's bytes are here: they go once libzip has read them.
    bool bytesHeld = false;
    // Whether libzip read the result's bytes to the end.
    bool delivered = false;
    // Whether libzip was told of the result's stat in this write, and whether
    // memory ran out for a result, which leaves the content to libzip.
    bool described = false;
    bool leftToLibzip = false;
    // Whether the content itself is open for reading through.
    bool readingContent = false;
    std::size_t position = 0;

    void attach(CompressionWindow* to, std::size_t at, const MethodEncoder* withEncoder, int withLevel, bool chunked,
                unsigned threadCount) {
        window = to;
        slot = at;
        encoder = withEncoder;
        level = withLevel;
        inChunks = chunked;
        threads = threadCount;
        taken = false;
        result.reset();
        bytesHeld = false;
        delivered = false;
        described = false;
        leftToLibzip = false;
    }

    void detach() {
        window = nullptr;
        leftToLibzip = false;
        result.reset();
        bytesHeld = false;
        delivered = false;
    }

    // Whether this write answers with the result rather than the content:
    // only attached, and only when the content could be read whole. With
    // bytesNeeded, bytes already given back are made again: libzip reads an
    // entry once per write, but nothing here relies on it.
    bool answersWithResult(bool bytesNeeded) {
        if (window == nullptr || leftToLibzip) {
            return false;
        }
        if (!taken) {
            taken = true;
            result = window->take(slot);
            bytesHeld = result != nullptr;
        }
        if (result == nullptr || (bytesNeeded && !bytesHeld && result->complete)) {
            std::unique_ptr<WholeEncoder> kept;
            std::vector<char> scratch;
            result = compressContent(content, kept, *encoder, level, scratch);
            if (result == nullptr) {
                // Memory ran out: the content goes to libzip as it is, which
                // compresses it itself in far less.
                leftToLibzip = true;
                window->release(slot);
                return false;
            }
            bytesHeld = true;
            delivered = false;
        }
        return result->complete;
    }

    bool writesInChunks() const { return window != nullptr && inChunks; }

    // What libzip is to see of the content before reading it in chunks: its
    // size (unless the chunks could outgrow what a header without zip64
    // holds), compressed with the encoder's method, CRC and compressed size
    // to come.
    zip_int64_t describeChunksToCome(zip_stat_t& stat) {
        if (zip_source_stat(content, &stat) != 0) {
            return failedWith(content);
        }
        stat.valid &= ~(ZIP_STAT_CRC | ZIP_STAT_COMP_SIZE);
        stat.comp_method = encoder->method;
        stat.encryption_method = ZIP_EM_NONE;
        stat.valid |= ZIP_STAT_COMP_METHOD | ZIP_STAT_ENCRYPTION_METHOD;
        if ((stat.valid & ZIP_STAT_SIZE) != 0 &&
            ChunkedCompression::largestCompressed(*encoder, stat.size) > 0xffffffffu) {
            stat.valid &= ~ZIP_STAT_SIZE;
        }
        return 0;
    }

    zip_int64_t openChunks() {
        zip_stat_init(&chunkedStat);
        if (zip_source_stat(content, &chunkedStat) != 0 || zip_source_open(content) != 0) {
            return failedWith(content);
        }
        try {
            chunks = std::make_unique<ChunkedCompression>(content, *encoder, level, threads);
        } catch (const std::bad_alloc&) {
            zip_source_close(content);
            return failWith(ZIP_ER_MEMORY);
        }
        delivered = false;
        return 0;
    }

    zip_int64_t readChunks(void* data, zip_uint64_t length) {
        const zip_int64_t n = chunks->read(data, length);
        if (n < 0) {
            if (chunks->readFailed()) {
                return failedWith(content);
            }
            return failWith(chunks->error());
        }
        if (n == 0 && !delivered) {
            delivered = true;
            zip_stat_t& stat = chunkedStat;
            stat.size = chunks->contentSize();
            stat.crc = chunks->crc();
            stat.comp_size = chunks->compressedSize();
            stat.comp_method = encoder->method;
            stat.encryption_method = ZIP_EM_NONE;
            stat.valid = (stat.valid & ZIP_STAT_MTIME) | ZIP_STAT_SIZE | ZIP_STAT_CRC | ZIP_STAT_COMP_SIZE |
                         ZIP_STAT_COMP_METHOD | ZIP_STAT_ENCRYPTION_METHOD;
        }
        return n;
    }

    zip_int64_t closeChunks() {
        chunks.reset();
        return zip_source_close(content) == 0 ? 0 : failedWith(content);
    }

    // Gives the result's bytes back; libzip has read them, or stopped.
    void giveBytesBack() {
        delivered = position == result->bytes.size();
        result->bytes = std::vector<char>();
        bytesHeld = false;
        window->release(slot);
    }
};

zip_source_t* makeCompressingSource(zip_t* za, zip_source_t* content, CompressingEntry*& entry) {
    auto made = std::make_unique<CompressingEntry>(content);
    CompressingEntry* state = made.get();
    zip_source_t* source = createSourceOf(za, std::move(made));
    if (source != nullptr) {
        entry = state;
    }
    return source;
}

// Entries each thread may hold ahead of the write, and content each thread
// may hold in flight, whatever the number of entries: entries near the
// largest compressed whole are limited by the first, many small ones by the
// second. Part of memoryPerThread.
constexpr std::size_t entriesAheadPerThread = 2;
constexpr std::uint64_t bytesInFlightPerThread = std::uint64_t{2} << 20;

CompressionWindow::CompressionWindow(const std::vector<Job>& jobs, unsigned threadCount)
    : chunkThreads(std::max(threadCount, 1u)), entriesAhead(entriesAheadPerThread * std::max(threadCount, 1u)),
      bytesInFlight(bytesInFlightPerThread * std::max(threadCount, 1u)), awaited(jobs.size()) {
    // The thread libzip asks on is one of them.
    const auto whole =
        static_cast<std::size_t>(std::count_if(jobs.begin(), jobs.end(), [](const Job& job) { return !job.inChunks; }));
    const std::size_t helpers = std::min<std::size_t>(chunkThreads - 1, whole);
    // Room first: once an entry is attached, nothing may throw.
    slots.reserve(jobs.size());
    threads.reserve(helpers);
    for (const Job& job : jobs) {
        // A reference of the window's own, so a thread never reads content
        // whose entry went away.
        zip_source_keep(job.entry->content);
        // Chunks are compressed as libzip reads them, never ahead.
        slots.push_back(Slot{job.entry, job.entry->content, job.encoder, job.level, job.size,
                             job.inChunks ? SlotState::Released : SlotState::Waiting, nullptr});
        job.entry->attach(this, slots.size() - 1, job.encoder, job.level, job.inChunks, chunkThreads);
    }
    while (oldestHeld < slots.size() && slots[oldestHeld].state == SlotState::Released) {
        ++oldestHeld;
    }
    for (std::size_t i = 0; i < helpers; ++i) {
        try {
            threads.emplace_back([this] { work(); });
        } catch (const std::system_error&) {
            // The system made no more threads: the ones made, and the thread
            // libzip asks on, compress every entry; the bytes are the same.
            break;
        } catch (const std::bad_alloc&) {
            break;
        }
    }
}

CompressionWindow::~CompressionWindow() {
    {
        std::lock_guard<std::mutex> held(lock);
        stopping = true;
    }
    roomMade.notify_all();
    for (std::thread& thread : threads) {
        thread.join();
    }
    for (Slot& slot : slots) {
        if (slot.entry != nullptr) {
            slot.entry->detach();
        }
        zip_source_free(slot.content);
    }
}

bool CompressionWindow::mayTakeNext() {
    while (firstWaiting < slots.size() && slots[firstWaiting].state != SlotState::Waiting) {
        ++firstWaiting;
    }
    return firstWaiting < slots.size() &&
           (firstWaiting < oldestHeld + entriesAhead || bytesHeld + slots[firstWaiting].size <= bytesInFlight);
}

void CompressionWindow::claim(Slot& slot) {
    slot.state = SlotState::Working;
    bytesHeld += slot.size;
}

void CompressionWindow::work() {
    std::unique_ptr<WholeEncoder> kept;
    std::vector<char> scratch;
    std::unique_lock<std::mutex> held(lock);
    for (;;) {
        roomMade.wait(held, [&] { return stopping || mayTakeNext() || firstWaiting == slots.size(); });
        if (stopping || firstWaiting == slots.size()) {
            return;
        }
        const std::size_t taken = firstWaiting;
        Slot& slot = slots[taken];
        claim(slot);
        // Passed on, so threads wake one at a time as room allows.
        if (mayTakeNext()) {
            roomMade.notify_one();
        }
        held.unlock();
        std::unique_ptr<Compressed> result = compressContent(slot.content, kept, *slot.encoder, slot.level, scratch);
        held.lock();
        if (slot.state == SlotState::Working) {
            slot.result = std::move(result);
            slot.state = SlotState::Ready;
        }
        if (awaited == taken) {
            resultMade.notify_one();
        }
    }
}

std::unique_ptr<Compressed> CompressionWindow::take(std::size_t at) {
    std::unique_lock<std::mutex> held(lock);
    Slot& slot = slots[at];
    while (slot.state == SlotState::Waiting || slot.state == SlotState::Working) {
        if (slot.state == SlotState::Waiting) {
            claim(slot);
            held.unlock();
            std::unique_ptr<Compressed> result =
                compressContent(slot.content, askerEncoder, *slot.encoder, slot.level, askerScratch);
            held.lock();
            slot.state = SlotState::Taken;
            return result;
        }
        // While a thread compresses this entry, the asking thread compresses the
        // next one waiting, so it counts among the threads.
        if (mayTakeNext()) {
            Slot& next = slots[firstWaiting];
            claim(next);
            held.unlock();
            std::unique_ptr<Compressed> result =
                compressContent(next.content, askerEncoder, *next.encoder, next.level, askerScratch);
            held.lock();
            if (next.state == SlotState::Working) {
                next.result = std::move(result);
                next.state = SlotState::Ready;
            }
            continue;
        }
        awaited = at;
        resultMade.wait(held, [&] { return slot.state != SlotState::Working; });
        awaited = slots.size();
    }
    if (slot.state != SlotState::Ready) {
        return nullptr;
    }
    slot.state = SlotState::Taken;
    return std::move(slot.result);
}

void CompressionWindow::release(std::size_t at) {
    {
        std::lock_guard<std::mutex> held(lock);
        Slot& slot = slots[at];
        if (slot.state == SlotState::Released) {
            return;
        }
        if (slot.state != SlotState::Waiting) {
            bytesHeld -= slot.size;
        }
        // A thread still working on it drops its result when done.
        slot.state = SlotState::Released;
        slot.result.reset();
        while (oldestHeld < slots.size() && slots[oldestHeld].state == SlotState::Released) {
            ++oldestHeld;
        }
    }
    roomMade.notify_one();
}

void CompressionWindow::forget(std::size_t at) {
    slots[at].entry = nullptr;
    release(at);
}

} // namespace Zip::detail
