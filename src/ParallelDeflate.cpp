/*
 * Deflates whole entry contents in memory, on several threads if asked, and hands libzip sources
 * that already carry the finished bytes. deflateEntries shares the jobs out through one atomic
 * counter; a worker reads a job's content, compresses it and fills a result slot that no other
 * worker touches. After the threads are joined, the calling thread wraps the filled slots in
 * libzip sources whose callback is readPrepared. From then on libzip owns the state behind such a
 * source and frees it through that callback. A job that could not be prepared leaves its slot
 * without a state and gets no source.
 */
#include "ParallelDeflate.h"

#include <algorithm>
#include <atomic>
#include <memory>
#include <thread>

#include <libdeflate.h>

namespace Zip::detail {

namespace {

// What a prepared source hands libzip: the bytes to write as they are, and
// what its stat and attributes answer.
struct PreparedState {
    std::vector<char> bytes;
    zip_stat_t stat;
    zip_file_attributes_t attributes;
    // The next byte to hand out; opening puts it back to 0, so the source can be read more than
    // once.
    std::size_t position = 0;
    zip_error_t error;
};

// userdata is the PreparedState that deflateEntries released to libzip. A failed command leaves
// its reason in state.error and returns -1; libzip then asks for the reason with ZIP_SOURCE_ERROR.
zip_int64_t readPrepared(void* userdata, void* data, zip_uint64_t length, zip_source_cmd_t command) {
    auto& state = *static_cast<PreparedState*>(userdata);
    switch (command) {
    case ZIP_SOURCE_OPEN:
        state.position = 0;
        return 0;
    case ZIP_SOURCE_READ: {
        // Clamped to what is left, so 10 bytes read 4 at a time give 4, 4, 2 and then 0, which
        // libzip takes as the end.
        const std::size_t n = std::min(static_cast<std::size_t>(length), state.bytes.size() - state.position);
        std::copy_n(state.bytes.data() + state.position, n, static_cast<char*>(data));
        state.position += n;
        return static_cast<zip_int64_t>(n);
    }
    case ZIP_SOURCE_CLOSE:
        return 0;
    case ZIP_SOURCE_STAT: {
        // The macro yields null and sets the error when length is too small for the struct.
        auto* stat = ZIP_SOURCE_GET_ARGS(zip_stat_t, data, length, &state.error);
        if (stat == nullptr) {
            return -1;
        }
        *stat = state.stat;
        return 0;
    }
    case ZIP_SOURCE_GET_FILE_ATTRIBUTES: {
        auto* attributes = ZIP_SOURCE_GET_ARGS(zip_file_attributes_t, data, length, &state.error);
        if (attributes == nullptr) {
            return -1;
        }
        *attributes = state.attributes;
        return 0;
    }
    case ZIP_SOURCE_ERROR:
        return zip_error_to_data(&state.error, data, length);
    case ZIP_SOURCE_FREE:
        zip_error_fini(&state.error);
        delete &state;
        return 0;
    case ZIP_SOURCE_SUPPORTS:
        // The list ends with -1. Seeking is not in it, so libzip can only read from front to back.
        return zip_source_make_command_bitmap(ZIP_SOURCE_OPEN, ZIP_SOURCE_READ, ZIP_SOURCE_CLOSE, ZIP_SOURCE_STAT,
                                              ZIP_SOURCE_ERROR, ZIP_SOURCE_FREE, ZIP_SOURCE_GET_FILE_ATTRIBUTES, -1);
    default:
        zip_error_set(&state.error, ZIP_ER_OPNOTSUPP, 0);
        return -1;
    }
}

// One entry compressed, waiting for its source to be made on the caller's
// thread.
struct DeflatedEntry {
    // Null when the content or its attributes could not be read.
    std::unique_ptr<PreparedState> state;
    bool stored = false;
};

// Reads the whole content of source; false when it cannot be read, or is too
// large or of unknown size.
bool readContent(zip_source_t* source, std::vector<char>& content, zip_stat_t& stat) {
    if (zip_source_open(source) != 0) {
        return false;
    }
    zip_stat_init(&stat);
    bool complete = zip_source_stat(source, &stat) == 0 && (stat.valid & ZIP_STAT_SIZE) != 0 &&
                    stat.size <= largestDeflatedWhole;
    if (complete) {
        content.resize(static_cast<std::size_t>(stat.size));
        std::size_t filled = 0;
        // Starts above 0 so that content measured as empty still enters the second loop, which
        // looks for its real end.
        zip_int64_t n = 1;
        while (filled < content.size() && (n = zip_source_read(source, content.data() + filled,
                                                              content.size() - filled)) > 0) {
            filled += static_cast<std::size_t>(n);
        }
        // A source that ended early is cut to what came: 100 bytes promised and 80 read leave 80,
        // with n at 0.
        content.resize(filled);
        // Content that grew since it was measured is taken whole, as libzip
        // would take it.
        char more[16384];
        while (n > 0 && (n = zip_source_read(source, more, sizeof more)) > 0 &&
               content.size() + static_cast<std::size_t>(n) <= largestDeflatedWhole) {
            content.insert(content.end(), more, more + n);
        }
        // Only a read that returned 0 proves the end was reached: n is negative after a read
        // error, and still positive when the next piece would pass the limit.
        complete = n == 0;
    }
    zip_source_close(source);
    return complete;
}

// Owns one libdeflate compressor, reused from entry to entry within one thread. Copying is deleted
// because two owners would free it twice.
class Deflater {
public:
    explicit Deflater(int level) : compressor_(libdeflate_alloc_compressor(level)) {}
    ~Deflater() { libdeflate_free_compressor(compressor_); }
    Deflater(const Deflater&) = delete;
    Deflater& operator=(const Deflater&) = delete;

    // The deflate stream of content in scratch, or 0 when it is not smaller
    // than content.
    std::size_t deflate(const std::vector<char>& content, std::vector<char>& scratch) {
        // Without this check, size() - 1 below would wrap around for empty content. A compressor
        // that could not be allocated also ends in storing the entry.
        if (content.size() < 2 || compressor_ == nullptr) {
            return 0;
        }
        // One byte less room than the content makes libdeflate itself refuse a useless result: 100
        // bytes get room for 99, and a stream that needs 100 returns 0.
        scratch.resize(content.size() - 1);
        return libdeflate_deflate_compress(compressor_, content.data(), content.size(), scratch.data(),
                                           scratch.size());
    }

private:
    libdeflate_compressor* compressor_;
};

// Runs on the worker threads, so it works only on its own job and on the calling thread's deflater
// and scratch. An early return leaves entry.state null, which makes deflateEntries skip the job.
DeflatedEntry deflateEntry(const DeflateJob& job, Deflater& deflater, std::vector<char>& scratch) {
    DeflatedEntry entry;
    auto state = std::make_unique<PreparedState>();
    zip_stat_t original;
    if (!readContent(job.content, state->bytes, original)) {
        return entry;
    }
    zip_file_attributes_init(&state->attributes);
    if (zip_source_get_file_attributes(job.content, &state->attributes) != 0) {
        return entry;
    }
    zip_stat_init(&state->stat);
    zip_stat_t& stat = state->stat;
    // Size and CRC-32 describe the uncompressed content, so both are taken before the compressed
    // bytes replace it.
    stat.size = state->bytes.size();
    stat.crc = static_cast<zip_uint32_t>(libdeflate_crc32(0, state->bytes.data(), state->bytes.size()));
    stat.encryption_method = ZIP_EM_NONE;
    stat.valid = ZIP_STAT_SIZE | ZIP_STAT_CRC | ZIP_STAT_COMP_SIZE | ZIP_STAT_COMP_METHOD | ZIP_STAT_ENCRYPTION_METHOD;
    if ((original.valid & ZIP_STAT_MTIME) != 0) {
        stat.mtime = original.mtime;
        stat.valid |= ZIP_STAT_MTIME;
    }
    const std::size_t deflated = deflater.deflate(state->bytes, scratch);
    if (deflated == 0) {
        stat.comp_method = ZIP_CM_STORE;
        stat.comp_size = stat.size;
        entry.stored = true;
    } else {
        stat.comp_method = ZIP_CM_DEFLATE;
        stat.comp_size = deflated;
        // A new vector, so the content's room is given back now.
        state->bytes = std::vector<char>(scratch.data(), scratch.data() + deflated);
    }
    // Initialised only after the early returns, which therefore have no error to finish.
    zip_error_init(&state->error);
    entry.state = std::move(state);
    return entry;
}

} // namespace

void deflateEntries(zip_t* za, std::vector<DeflateJob>& jobs, unsigned threads) {
    std::vector<DeflatedEntry> results(jobs.size());
    std::atomic<std::size_t> next{0};
    // Each thread takes the next job in entry order, so it holds one entry's
    // content at a time; compressors are made per level as jobs need them.
    const auto work = [&] {
        std::vector<char> scratch;
        std::unique_ptr<Deflater> deflater;
        // Matches no level from 1 to 9, so a thread's first job makes a compressor. A thread that
        // gets levels 6, 6 and 9 makes two.
        int deflaterLevel = -1;
        for (std::size_t i = next++; i < jobs.size(); i = next++) {
            if (deflaterLevel != jobs[i].level) {
                deflater = std::make_unique<Deflater>(jobs[i].level);
                deflaterLevel = jobs[i].level;
            }
            results[i] = deflateEntry(jobs[i], *deflater, scratch);
        }
    };
    // The caller works too, so 4 threads and 10 jobs start 3 helpers; a count of 0 is treated as
    // 1.
    const std::size_t helpers = std::min<std::size_t>(threads > 0 ? threads - 1 : 0, jobs.size());
    std::vector<std::thread> pool;
    pool.reserve(helpers);
    for (std::size_t i = 0; i < helpers; ++i) {
        pool.emplace_back(work);
    }
    work();
    // The helpers use this function's locals by reference, so they must end before it returns.
    // Joining also makes their results visible to the loop below without a lock.
    for (std::thread& thread : pool) {
        thread.join();
    }

    for (std::size_t i = 0; i < jobs.size(); ++i) {
        DeflatedEntry& result = results[i];
        if (result.state == nullptr) {
            continue;
        }
        // The source takes over the state only if it can be made; otherwise the state is freed
        // here and prepared stays as it was.
        PreparedState* state = result.state.release();
        zip_source_t* source = zip_source_function(za, readPrepared, state);
        if (source == nullptr) {
            zip_error_fini(&state->error);
            delete state;
            continue;
        }
        jobs[i].prepared = source;
        jobs[i].stored = result.stored;
    }
}

} // namespace Zip::detail
