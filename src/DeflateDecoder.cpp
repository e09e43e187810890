// Deflate through ISA-L's inflate, several times as fast as zlib's. Its
// faults are worded plainly (a damaged or cut stream, bytes after it); where
// libzip gives the bytes, libzip's own read words them instead (the table's
// libzipHasLastWord).

#include <algorithm>
#include <memory>

#include <isa-l/igzip_lib.h>
#include <zlib.h>

#include <zip.h>

#include "Decoders.h"

namespace Zip::detail {

namespace {

// Large pieces of compressed input: few calls through the input's layers; a
// small entry gets a piece no larger than itself.
constexpr std::uint64_t smallestInputPiece = std::uint64_t{1} << 12;
constexpr std::uint64_t largestInputPiece = std::uint64_t{1} << 18;

std::size_t inputPiece(const DeclaredContent& declared) {
    return static_cast<std::size_t>(std::clamp(declared.compressedSize + 1, smallestInputPiece, largestInputPiece));
}

class DeflateDecoder final : public Decoder {
public:
    DeflateDecoder(std::unique_ptr<CompressedInput> input, const DeclaredContent& declared)
        : input_(std::move(input)), size_(inputPiece(declared)), bytes_(new unsigned char[size_]),
          // Left uninitialised: isal_inflate_init sets what it needs of its 85 KiB.
          state_(new inflate_state) {
        isal_inflate_init(state_.get());
    }

protected:
    // Fills into as far as the stream goes; the content ends where the
    // stream does, which must be where the compressed bytes end (bits of the
    // last byte may be padding).
    std::ptrdiff_t decode(char* into, std::size_t room) override {
        inflate_state& state = *state_;
        state.next_out = reinterpret_cast<std::uint8_t*>(into);
        state.avail_out = static_cast<std::uint32_t>(std::min<std::size_t>(room, UINT32_MAX));
        const std::uint32_t asked = state.avail_out;
        while (state.avail_out > 0 && !finished()) {
            if (state.avail_in == 0 && !inputEnded_ && !readInput()) {
                return fail(input_->failure());
            }
            const std::uint32_t inputBefore = state.avail_in;
            const std::uint32_t outputBefore = state.avail_out;
            if (isal_inflate(&state) != ISAL_DECOMP_OK) {
                return fail(Outcome::ofLibzip(ZIP_ER_ZLIB, Z_DATA_ERROR));
            }
            // No step forward: the stream needs bytes that are not there.
            if (!finished() && state.avail_in == inputBefore && state.avail_out == outputBefore) {
                return fail(Outcome::ofLibzip(ZIP_ER_EOF));
            }
        }
        const std::uint32_t produced = asked - state.avail_out;
        if (produced > 0) {
            return static_cast<std::ptrdiff_t>(produced);
        }
        return endsWithInput() ? 0 : fail(Outcome::ofLibzip(ZIP_ER_INCONS));
    }

private:
    bool finished() const { return state_->block_state == ISAL_BLOCK_FINISH; }

    bool readInput() {
        const std::ptrdiff_t n = input_->read(bytes_.get(), size_);
        if (n < 0) {
            return false;
        }
        inputEnded_ = n == 0;
        state_->next_in = bytes_.get();
        state_->avail_in = static_cast<std::uint32_t>(n);
        return true;
    }

    bool endsWithInput() {
        const inflate_state& state = *state_;
        if (state.avail_in != 0 || state.read_in_length >= 8 || state.tmp_in_size != 0) {
            return false;
        }
        if (inputEnded_) {
            return true;
        }
        unsigned char extra = 0;
        return input_->read(&extra, 1) == 0;
    }

    std::unique_ptr<CompressedInput> input_;
    std::size_t size_;
    std::unique_ptr<unsigned char[]> bytes_;
    std::unique_ptr<inflate_state> state_;
    bool inputEnded_ = false;
};

} // namespace

std::unique_ptr<Decoder> deflateDecoder(std::unique_ptr<CompressedInput> input, const DeclaredContent& declared) {
    return std::make_unique<DeflateDecoder>(std::move(input), declared);
}

} // namespace Zip::detail
