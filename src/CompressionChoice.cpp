#include "CompressionChoice.h"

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

unsigned threadsToUse(unsigned asked) {
    if (asked != 0) {
        return asked;
    }
    const unsigned cores = std::thread::hardware_concurrency();
    return cores > 0 ? cores : 1;
}

} // namespace Zip::detail
