/*
 * Checks a method and level before they go to libzip, records an accepted choice there, and works
 * out how many threads a write may use. checkCompression tests the arguments first and asks libzip
 * about support second, so a bad level is InvalidArgument even for a method libzip cannot write.
 * setEntryCompression does not repeat those checks.
 */
#include "CompressionChoice.h"

#include <algorithm>
#include <thread>

#include "Libzip.h"

namespace Zip::detail {

bool isNamedMethod(CompressionMethod method) {
    switch (method) {
    case CompressionMethod::Store:
    case CompressionMethod::Deflate:
    case CompressionMethod::Bzip2:
    case CompressionMethod::Zstd:
    case CompressionMethod::Xz:
        return true;
    }
    return false;
}

bool isWritableMethod(CompressionMethod method) {
    return isNamedMethod(method) && zip_compression_method_supported(static_cast<zip_int32_t>(method), 1) != 0;
}

ErrorCode checkCompression(CompressionChoice choice) {
    // Store takes level 0 alone, so Store at level 6 is refused although 6 is in range.
    const bool storedAtLevel = choice.method == CompressionMethod::Store && choice.level != 0;
    if (!isNamedMethod(choice.method) || choice.level < 0 || choice.level > 9 || storedAtLevel) {
        return ErrorCode::InvalidArgument;
    }
    if (!isWritableMethod(choice.method)) {
        return ErrorCode::CompressionNotSupported;
    }
    return ErrorCode::NoError;
}

// libzip's compression flags are the level, 0 its own default.
int setEntryCompression(zip_t* za, int index, CompressionChoice choice) {
    const int level = choice.method == CompressionMethod::Deflate ? deflateLevel(choice.level) : choice.level;
    return zip_set_file_compression(za, entryIndex(index), static_cast<zip_int32_t>(choice.method),
                                    static_cast<zip_uint32_t>(level));
}

int deflateLevel(int level) {
    return level == 0 ? defaultDeflateLevel : level;
}

unsigned threadsToUse(const CompressionSettings& settings) {
    const unsigned cores = std::thread::hardware_concurrency();
    // hardware_concurrency may answer 0 when the count is unknown.
    const unsigned asked = settings.threads != 0 ? settings.threads : std::max(cores, 1u);
    if (settings.memory == 0) {
        return asked;
    }
    // With 35 MiB and 8 threads asked, 3 fit; 5 MiB divides to 0 and is raised to 1.
    const std::size_t fit = std::max<std::size_t>(settings.memory / memoryPerThread, 1);
    return static_cast<unsigned>(std::min<std::size_t>(asked, fit));
}

} // namespace Zip::detail
