// Deflate64 (method 9), which libzip cannot inflate, through Inflate64.h;
// its faults worded as libzip words deflate's.

#include <algorithm>
#include <cstring>

#include <zip.h>
#include <zlib.h>

#include "Decoders.h"
#include "Inflate64.h"

namespace Zip::detail {

namespace {

// Adapts the pull-style Inflate64Stream to the Decoder interface: decode() drains pieces into the
// caller's buffer, the stream calls back into input for compressed bytes, and ended() turns the
// stream's result into 0 or a failure.
class Deflate64Decoder final : public Decoder {
public:
    // The lambda needs this->input because the parameter of the same name has been moved from; it
    // holds this, so the object must stay at its address.
    Deflate64Decoder(std::unique_ptr<CompressedInput> input, const DeclaredContent& declared)
        : input(std::move(input)), declaredSize(declared.size),
          stream([this](unsigned char* into, std::size_t room) { return this->input->read(into, room); }) {}

protected:
    // The stream's pieces copied out; bytes before a failure or the end go
    // out first.
    std::ptrdiff_t decode(char* into, std::size_t room) override {
        std::size_t filled = 0;
        while (filled < room) {
            if (pieceLeft == 0 && !stream.next(piece, pieceLeft)) {
                // Zeroed so that the next call asks the stream again and, with nothing filled,
                // reaches ended().
                pieceLeft = 0;
                if (filled == 0) {
                    return ended();
                }
                break;
            }
            // A piece may outlast the buffer: 10 bytes with a room of 4 go out as 4, 4 and 2 over
            // three calls.
            const std::size_t copied = std::min(pieceLeft, room - filled);
            std::memcpy(into + filled, piece, copied);
            piece += copied;
            pieceLeft -= copied;
            filled += copied;
        }
        given += filled;
        return static_cast<std::ptrdiff_t>(filled);
    }

private:
    std::ptrdiff_t ended() {
        switch (stream.result()) {
        case Inflate64Result::Done:
            // UINT64_MAX turns the size check off; otherwise 8 bytes given of 10 declared is
            // ZIP_ER_INCONS.
            return given < declaredSize && declaredSize != UINT64_MAX ? fail(Outcome::ofLibzip(ZIP_ER_INCONS)) : 0;
        case Inflate64Result::Damaged:
            return fail(Outcome::ofLibzip(ZIP_ER_ZLIB, Z_DATA_ERROR));
        case Inflate64Result::Truncated:
            return fail(Outcome::ofLibzip(ZIP_ER_EOF));
        case Inflate64Result::ReadFailed:
            break;
        }
        return fail(input->failure());
    }

    // Declared before stream, so it outlives the stream that reads through it.
    std::unique_ptr<CompressedInput> input;
    const std::uint64_t declaredSize;
    Inflate64Stream stream;
    // What is left of the stream's last piece.
    const char* piece = nullptr;
    std::size_t pieceLeft = 0;
    std::uint64_t given = 0;
};

} // namespace

std::unique_ptr<Decoder> deflate64Decoder(std::unique_ptr<CompressedInput> input, const DeclaredContent& declared) {
    return std::make_unique<Deflate64Decoder>(std::move(input), declared);
}

} // namespace Zip::detail
