#include "FastInflate.h"

#include <algorithm>
#include <memory>
#include <vector>

#include <isa-l/igzip_lib.h>

namespace Zip::detail {

namespace {

// Large pieces of compressed input: few calls through libzip's layers; a
// small entry gets a piece no larger than itself.
constexpr std::uint64_t smallestInputPiece = std::uint64_t{1} << 12;
constexpr std::uint64_t largestInputPiece = std::uint64_t{1} << 18;
// Output pieces for a sink; the whole destination otherwise.
constexpr std::uint32_t sinkPieceSize = std::uint32_t{1} << 18;

// One raw deflate stream read from libzip and inflated by ISA-L, with the
// CRC-32 of everything it gave.
class RawInflater {
public:
    RawInflater(zip_file_t* compressed, const DeclaredContent& declared)
        : compressed_(compressed),
          input_(static_cast<std::size_t>(
              std::clamp(declared.compressedSize + 1, smallestInputPiece, largestInputPiece))),
          // Left uninitialised: isal_inflate_init sets what it needs of its 85 KiB.
          state_(new inflate_state) {
        isal_inflate_init(state_.get());
        state_->crc_flag = ISAL_GZIP_NO_HDR;
    }

    // Fills output as far as the stream goes; false for corrupt or short
    // data or a failed read.
    bool fill(char* output, std::uint32_t size, std::uint32_t& produced) {
        inflate_state& state = *state_;
        state.next_out = reinterpret_cast<std::uint8_t*>(output);
        state.avail_out = size;
        while (state.avail_out > 0 && !finished()) {
            if (state.avail_in == 0 && !inputEnded_ && !readInput()) {
                return false;
            }
            const std::uint32_t inputBefore = state.avail_in;
            const std::uint32_t outputBefore = state.avail_out;
            if (isal_inflate(&state) != ISAL_DECOMP_OK) {
                return false;
            }
            // No step forward: the stream needs bytes that are not there.
            if (!finished() && state.avail_in == inputBefore && state.avail_out == outputBefore) {
                return false;
            }
        }
        produced = size - state.avail_out;
        return true;
    }

    bool finished() const { return state_->block_state == ISAL_BLOCK_FINISH; }

    // The stream ended exactly where the compressed bytes end (bits of the
    // last byte may be padding).
    bool endsWithInput() {
        const inflate_state& state = *state_;
        if (!finished() || state.avail_in != 0 || state.read_in_length >= 8 || state.tmp_in_size != 0) {
            return false;
        }
        if (inputEnded_) {
            return true;
        }
        char extra = 0;
        return zip_fread(compressed_, &extra, 1) == 0;
    }

    std::uint32_t crc() const { return state_->crc; }

private:
    bool readInput() {
        const zip_int64_t n = zip_fread(compressed_, input_.data(), input_.size());
        if (n < 0) {
            return false;
        }
        inputEnded_ = n == 0;
        state_->next_in = input_.data();
        state_->avail_in = static_cast<std::uint32_t>(n);
        return true;
    }

    zip_file_t* compressed_;
    std::vector<std::uint8_t> input_;
    std::unique_ptr<inflate_state> state_;
    bool inputEnded_ = false;
};

// After the declared bytes, the stream must end without giving one more.
bool endsAfterDeclared(RawInflater& inflater, const DeclaredContent& declared) {
    char beyond = 0;
    std::uint32_t produced = 0;
    return inflater.fill(&beyond, 1, produced) && produced == 0 && inflater.endsWithInput() &&
           inflater.crc() == declared.crc;
}

} // namespace

bool inflateInto(zip_file_t* compressed, char* destination, const DeclaredContent& declared) {
    RawInflater inflater(compressed, declared);
    std::uint64_t done = 0;
    while (done < declared.size) {
        const std::uint64_t left = declared.size - done;
        const auto piece = static_cast<std::uint32_t>(left < UINT32_MAX ? left : UINT32_MAX);
        std::uint32_t produced = 0;
        if (!inflater.fill(destination + done, piece, produced) || produced < piece) {
            return false;
        }
        done += produced;
    }
    return endsAfterDeclared(inflater, declared);
}

bool inflateToSink(zip_file_t* compressed, const DeclaredContent& declared, const InflateSink& sink,
                   std::uint64_t& delivered, bool& sinkStopped) {
    delivered = 0;
    sinkStopped = false;
    RawInflater inflater(compressed, declared);
    std::vector<char> piece(static_cast<std::size_t>(std::min<std::uint64_t>(declared.size, sinkPieceSize)));
    while (delivered < declared.size) {
        const std::uint64_t left = declared.size - delivered;
        const auto wanted = static_cast<std::uint32_t>(left < sinkPieceSize ? left : sinkPieceSize);
        std::uint32_t produced = 0;
        if (!inflater.fill(piece.data(), wanted, produced) || produced < wanted) {
            return false;
        }
        if (!sink(piece.data(), produced)) {
            sinkStopped = true;
            return false;
        }
        delivered += produced;
    }
    return endsAfterDeclared(inflater, declared);
}

} // namespace Zip::detail
