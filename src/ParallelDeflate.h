#pragma once

#include <cstdint>
#include <vector>

#include <zip.h>

namespace Zip::detail {

// Compressing pending entries with libdeflate before libzip writes the
// archive, on several threads when the caller asked for them.
//
// Each job reads an entry's new content from the libzip source that holds it
// and deflates it whole. The result is a libzip source that carries the
// compressed bytes with their size, compressed size and CRC-32, which libzip
// writes as they are; a deflated form that is not smaller than the content is
// dropped and the content is stored. libdeflate's output depends only on the
// content and the level, so the archive is the same whatever the number of
// threads.

// Content larger than this is left to libzip, which compresses it as a
// stream instead of holding it whole in memory.
constexpr std::uint64_t largestDeflatedWhole = std::uint64_t{1} << 29;
// The content compressed ahead of one write, at most; its compressed form
// is held in memory until the write.
constexpr std::uint64_t largestDeflatedTogether = std::uint64_t{1} << 30;

struct DeflateJob {
    // The entry's source; only read, never freed here.
    zip_source_t* content = nullptr;
    // libdeflate's level, 1 to 9.
    int level = 6;

    // Filled by deflateEntries: the source to put in content's place (null
    // when the content could not be read: libzip then reads it itself and
    // reports why), and whether the entry is to be stored.
    zip_source_t* prepared = nullptr;
    bool stored = false;
};

// Runs every job, on threads threads counting the caller's (at least one);
// each thread holds one entry's content at a time. The prepared sources are
// made for za.
void deflateEntries(zip_t* za, std::vector<DeflateJob>& jobs, unsigned threads);

} // namespace Zip::detail
