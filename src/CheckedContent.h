#pragma once

// An entry's content as every read gives it, whatever its method: a
// decoder's bytes held to what the entry's records declare, in one place.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>

#include "Decoders.h"
#include "FailureRecord.h"

namespace Zip::detail {

class CheckedContent {
public:
    // libzip's own read of the entry from its first byte, for a decoder
    // whose faults libzip words; null with the reason when it cannot open.
    using LastWord = std::function<std::unique_ptr<Decoder>(Outcome& failed)>;

    // The declared size is a limit: content that goes on beyond it gives
    // the declared bytes, then longerThanDeclared. Unless checkedByLibzip
    // (libzip checked the bytes as it gave them, and words their faults),
    // content shorter than declared then fails (Inconsistent), and content
    // of another CRC-32 than declared fails (CrcError) at its end. With a
    // lastWord, any fault, the decoder's or one of these, hands the read to
    // libzip from where it stopped; libzip's faults are then the answer.
    CheckedContent(std::unique_ptr<Decoder> decoder, const DeclaredContent& declared, bool checkedByLibzip,
                   LastWord lastWord);

    // As Decoder::fill.
    std::ptrdiff_t fill(char* into, std::size_t room);
    const Outcome& failure() const { return failure_; }
    // Whether the content ended, checked.
    bool finished() const { return over_ && !failure_.failed(); }

private:
    std::ptrdiff_t checkedFill(char* into, std::size_t room);
    std::ptrdiff_t atEnd(char* into, std::size_t room);
    std::ptrdiff_t fault(Outcome outcome, char* into, std::size_t room);
    std::ptrdiff_t stop(Outcome outcome);
    bool handToLibzip();

    std::unique_ptr<Decoder> decoder_;
    const DeclaredContent declared_;
    bool checks_;
    LastWord lastWord_;
    std::uint64_t position_ = 0;
    std::uint32_t crc_ = 0;
    bool over_ = false;
    Outcome failure_{ErrorCode::NoError, std::nullopt};
};

// Content that goes on beyond the declared size: Inconsistent, with libzip's
// ZIP_ER_INCONS and a reason that gives the size.
Outcome longerThanDeclared(std::uint64_t declaredSize);

} // namespace Zip::detail
