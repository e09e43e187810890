#include "Decoders.h"

#include <zip.h>

namespace Zip::detail {

namespace {

// Whatever else the linked libzip decodes (bzip2, LZMA, xz, zstd) is read
// through libzip.
const MethodDecoder table[] = {
    {ZIP_CM_STORE, storeDecoder, true, false},
    {ZIP_CM_DEFLATE, deflateDecoder, false, true},
    {ZIP_CM_DEFLATE64, deflate64Decoder, false, false},
};

} // namespace

const MethodDecoder* decoderFor(std::uint16_t method) {
    for (const MethodDecoder& row : table) {
        if (row.method == method) {
            return &row;
        }
    }
    return nullptr;
}

std::ptrdiff_t Decoder::fill(char* into, std::size_t room) {
    if (over_) {
        return failure_.failed() ? -1 : 0;
    }
    const std::ptrdiff_t n = decode(into, room);
    over_ = n <= 0;
    return n;
}

std::ptrdiff_t Decoder::fail(Outcome outcome) {
    failure_ = std::move(outcome);
    return -1;
}

} // namespace Zip::detail
