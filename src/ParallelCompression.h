#pragma once

#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include <zip.h>

namespace Zip::detail {

// Compressing pending entries with the table's encoders (Encoders.h) while
// libzip writes the archive, on several threads when the caller asked for
// them.
//
// An entry's new content is wrapped in a compressing source. Outside a write
// it reads as the content itself. Attached to a CompressionWindow for a
// write, it answers libzip with the content compressed whole (or the content
// itself when compressing does not make it smaller), which libzip writes as
// it is; the result is freed as soon as libzip has read it. The window's
// threads compress the entries ahead of libzip, in the order libzip writes
// them and at most a few entries (or MiB) ahead per thread; an entry libzip
// asks for before any thread took it is compressed on the asking thread,
// which also compresses ahead while it waits. An encoder's output depends
// only on the content and the level, so the archive is the same whatever the
// number of threads. Content larger than largestCompressedWhole, or of
// unknown size, is compressed in chunks while libzip reads it, on as many
// threads (see ChunkedCompression).

// Content larger than this (one chunk), or of a size unknown before the
// write, is compressed in chunks as libzip reads it instead of held whole in
// memory: so a close holds a few MiB per thread whatever the entries' sizes,
// and no encoding keeps libzip from reporting progress or asking whether to
// cancel for longer than one chunk takes (a few tens of milliseconds).
constexpr std::uint64_t largestCompressedWhole = std::uint64_t{1} << 20;

struct CompressingEntry;
class WholeEncoder;
struct MethodEncoder;

// One entry's content as libzip is to write it.
struct Compressed {
    // Whether the content was read whole; when not, libzip reads it itself
    // (and reports why it cannot).
    bool complete = false;
    // The bytes to write, compressed or the content itself; given back once
    // libzip has read them.
    std::vector<char> bytes;
    // What they are: size and CRC-32 of the content, the method, compressed
    // size and time.
    zip_stat_t stat;
};

// A new source for za that reads as content does, taking a reference of
// content; null when it cannot be made. entry is the handle attach takes.
zip_source_t* makeCompressingSource(zip_t* za, zip_source_t* content, CompressingEntry*& entry);

// The entries of one write, each compressed once, by the window's threads or
// by the thread libzip asks on. Made just before zip_close and destroyed
// after it: its threads stop (each finishes the entry it holds), and the
// entries still alive read as their content again, keeping nothing.
class CompressionWindow {
public:
    struct Job {
        // From makeCompressingSource, alive until attached here.
        CompressingEntry* entry;
        // The method's row, and its encoder's level.
        const MethodEncoder* encoder;
        int level;
        // The content's size as measured before the write.
        std::uint64_t size;
        // Compressed in chunks as libzip reads it rather than whole ahead:
        // content larger than largestCompressedWhole, or of a size unknown
        // before the write.
        bool inChunks;
    };

    // jobs in the order libzip writes them. threads counts the thread
    // libzip asks on, which compresses an entry no other thread took and,
    // while it waits for one, the next entry waiting; the others (none for
    // one thread, and only as many as the system makes) compress ahead of the
    // write. Throws std::bad_alloc only before it attached any entry.
    CompressionWindow(const std::vector<Job>& jobs, unsigned threads);
    ~CompressionWindow();
    CompressionWindow(const CompressionWindow&) = delete;
    CompressionWindow& operator=(const CompressionWindow&) = delete;

    // For the attached entries: slot's result, waiting for the thread that
    // compresses it, or compressed here when no thread took it yet; null
    // once taken.
    std::unique_ptr<Compressed> take(std::size_t slot);
    // libzip is done with slot's result, or will never ask for it.
    void release(std::size_t slot);
    // slot's entry is gone.
    void forget(std::size_t slot);

private:
    enum class SlotState { Waiting, Working, Ready, Taken, Released };
    struct Slot {
        CompressingEntry* entry;
        zip_source_t* content;
        const MethodEncoder* encoder;
        int level;
        std::uint64_t size;
        SlotState state;
        std::unique_ptr<Compressed> result;
    };

    void work();
    // Whether a thread may take the first waiting slot now: within the
    // entries allowed ahead of the oldest one libzip still holds, or within
    // the content allowed in flight. Moves firstWaiting to it.
    bool mayTakeNext();
    void claim(Slot& slot);

    std::vector<Slot> slots;
    // What an entry compressed in chunks is compressed on.
    const unsigned chunkThreads;
    // What the thread libzip asks on compresses with.
    std::unique_ptr<WholeEncoder> askerEncoder;
    std::vector<char> askerScratch;
    std::size_t entriesAhead;
    std::uint64_t bytesInFlight;
    // The content of the slots taken and not yet released.
    std::uint64_t bytesHeld = 0;
    // The first slot not yet released, and the first possibly waiting.
    std::size_t oldestHeld = 0;
    std::size_t firstWaiting = 0;
    // The slot libzip waits for, or slots.size().
    std::size_t awaited;
    bool stopping = false;
    std::mutex lock;
    // Told when room was made for a thread to take a slot, and when a slot
    // libzip waits for is ready.
    std::condition_variable roomMade;
    std::condition_variable resultMade;
    std::vector<std::thread> threads;
};

} // namespace Zip::detail
