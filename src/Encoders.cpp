#include "Encoders.h"

#include <zip.h>

#include "CompressionChoice.h"

namespace Zip::detail {

namespace {

// Whatever else the linked libzip writes (bzip2, xz, zstd) is compressed by
// libzip.
const MethodEncoder table[] = {
    {ZIP_CM_DEFLATE, deflateEncoder, defaultDeflateLevel, deflateStreamEnd, sizeof deflateStreamEnd,
     largestDeflatedInChunks},
};

} // namespace

const MethodEncoder* encoderFor(std::uint16_t method) {
    for (const MethodEncoder& row : table) {
        if (row.method == method) {
            return &row;
        }
    }
    return nullptr;
}

int encoderLevel(const MethodEncoder& encoder, int level) {
    return level == 0 ? encoder.defaultLevel : level;
}

} // namespace Zip::detail
