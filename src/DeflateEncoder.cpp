#include <algorithm>
#include <vector>

#include <libdeflate.h>
#include <zlib.h>

#include "Encoders.h"

namespace Zip::detail {

// A final, empty block with fixed codes: ends the stream after the last
// chunk, each of which ends in a non-final empty stored block.
const unsigned char deflateStreamEnd[2] = {0x03, 0x00};

namespace {

// What follows an empty stored block's header once it is on a byte
// boundary: its length, 0, and the length's complement.
constexpr unsigned char emptyStoredLength[] = {0x00, 0x00, 0xff, 0xff};

// What inflate writes into while it walks a chunk's blocks.
constexpr std::size_t walkRoom = std::size_t{1} << 16;

// libdeflate deflates content as a stream of its own, ended by a final
// block. For a chunk, zlib's inflate then walks the stream's blocks to find
// that block, which is marked as not final, and the chunk ends on a byte
// boundary with an empty stored block, as zlib's sync flush would end it.
class DeflateEncoder final : public Encoder {
public:
    DeflateEncoder(int level, Framing framing)
        : compressor(libdeflate_alloc_compressor(level)), inChunks(framing == Framing::Chunk),
          walkerReady(inChunks && inflateInit2(&walker, -15) == Z_OK), walked(inChunks ? walkRoom : 0) {}
    ~DeflateEncoder() override {
        libdeflate_free_compressor(compressor);
        if (walkerReady) {
            inflateEnd(&walker);
        }
    }
    DeflateEncoder(const DeflateEncoder&) = delete;
    DeflateEncoder& operator=(const DeflateEncoder&) = delete;

    bool ready() const override { return compressor != nullptr && (walkerReady || !inChunks); }

    std::size_t bound(std::size_t size) const override {
        const std::size_t stream = libdeflate_deflate_compress_bound(compressor, size);
        // Room for the bytes that end a chunk on a byte boundary, too.
        return inChunks ? stream + 1 + sizeof emptyStoredLength : stream;
    }

    std::size_t encode(const void* content, std::size_t size, void* out, std::size_t room) override {
        if (!ready()) {
            return 0;
        }
        const std::size_t deflated = libdeflate_deflate_compress(compressor, content, size, out, room);
        if (!inChunks || deflated == 0) {
            return deflated;
        }
        return leaveOpen(static_cast<unsigned char*>(out), deflated);
    }

private:
    // The stream's size once it goes on past its size bytes at stream, room
    // for five more included; 0 when its last block cannot be found.
    std::size_t leaveOpen(unsigned char* stream, std::size_t size) {
        if (inflateReset(&walker) != Z_OK) {
            return 0;
        }
        walker.next_in = stream;
        walker.avail_in = static_cast<uInt>(size);
        // In bits from the stream's start: the header of the block walked.
        std::uint64_t header = 0;
        for (;;) {
            walker.next_out = walked.data();
            walker.avail_out = static_cast<uInt>(walked.size());
            // Z_BLOCK stops at each block's end, data_type then holding the
            // bits left in the last byte read, 128, and 64 after the last.
            if (inflate(&walker, Z_BLOCK) != Z_OK) {
                return 0;
            }
            const int type = walker.data_type;
            if ((type & 128) == 0) {
                continue;
            }
            const auto unused = static_cast<unsigned>(type & 7);
            if ((type & 64) == 0) {
                header = std::uint64_t{walker.total_in} * 8 - unused;
                continue;
            }
            unsigned char& first = stream[header / 8];
            const auto finalBit = static_cast<unsigned char>(1u << (header % 8));
            if ((first & finalBit) == 0) {
                return 0;
            }
            first = static_cast<unsigned char>(first & ~finalBit);
            // The stored block's header takes three bits, the zeros that
            // pad the last byte or a byte more.
            std::size_t end = size;
            if (unused < 3) {
                stream[end++] = 0;
            }
            std::copy_n(emptyStoredLength, sizeof emptyStoredLength, stream + end);
            return end + sizeof emptyStoredLength;
        }
    }

    libdeflate_compressor* const compressor;
    const bool inChunks;
    z_stream walker{};
    const bool walkerReady;
    std::vector<unsigned char> walked;
};

} // namespace

std::unique_ptr<Encoder> deflateEncoder(int level, Framing framing) {
    return std::make_unique<DeflateEncoder>(level, framing);
}

std::uint64_t largestDeflatedInChunks(std::uint64_t size, std::size_t chunkSize) {
    // libdeflate stores what does not shrink, five bytes of header for a
    // block of at least a few thousand bytes; with room for each chunk's
    // ending and the final block.
    return size + size / 1000 + (size / chunkSize + 1) * 32 + sizeof deflateStreamEnd;
}

} // namespace Zip::detail
