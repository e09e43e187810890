#pragma once

// Which methods and levels an entry may be written with, and what libzip is
// told of the choice. A new method is named in zip/Methods.h and accepted in
// isNamedMethod; the rest follows from libzip's own support.

#include <cstddef>

#include <zip.h>

#include "zip/ErrorCode.h"
#include "zip/Methods.h"

namespace Zip::detail {

// Deflate's level for level 0: Info-ZIP's, close to level 9's size in about
// half its time.
constexpr int defaultDeflateLevel = 6;

struct CompressionChoice {
    CompressionMethod method = CompressionMethod::Deflate;
    // 1 to 9, or 0 for the method's own default.
    int level = 0;
};

// What the archive compresses new content with unless an entry chose.
struct CompressionSettings {
    CompressionChoice byDefault;
    // As Archive::setCompressionThreads took it: 0 for every core.
    unsigned threads = 1;
    // As Archive::setCompressionMemory took it: 0 for memoryPerThread each.
    std::size_t memory = 0;
};

// The most a write holds to compress new content on each of its threads,
// whatever the entries' sizes: its chunks or entries in flight, their
// results waiting for libzip, and the compressors' own state.
constexpr std::size_t memoryPerThread = std::size_t{10} << 20;

// Whether method is one of the methods this library knows by name.
bool isNamedMethod(CompressionMethod method);

// Whether the linked libzip writes method.
bool isWritableMethod(CompressionMethod method);

// Refuses what libzip would take and then write wrongly or not at all:
// InvalidArgument for an unknown method or a level out of range,
// CompressionNotSupported for a method libzip cannot write.
ErrorCode checkCompression(CompressionChoice choice);

// Records choice as the entry's method with libzip; -1 with libzip's error
// when refused.
int setEntryCompression(zip_t* za, int index, CompressionChoice choice);

// The level libdeflate deflates with for level (0: the default).
int deflateLevel(int level);

// The threads a write compresses on for the settings: as many as asked (0:
// every core), and only as many as memory allows (at least one).
unsigned threadsToUse(const CompressionSettings& settings);

} // namespace Zip::detail
