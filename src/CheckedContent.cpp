#include "CheckedContent.h"

#include <algorithm>
#include <new>
#include <string>

#include <isa-l/crc.h>
#include <zip.h>

namespace Zip::detail {

namespace {

// The piece libzip's read is skipped through, up to where the decoder it
// takes over from stopped.
constexpr std::size_t skipPiece = std::size_t{1} << 16;

} // namespace

CheckedContent::CheckedContent(std::unique_ptr<Decoder> decoder, const DeclaredContent& declared, bool checkedByLibzip,
                               LastWord lastWord)
    : decoder_(std::move(decoder)), declared_(declared), checks_(!checkedByLibzip), lastWord_(std::move(lastWord)) {}

std::ptrdiff_t CheckedContent::fill(char* into, std::size_t room) {
    if (over_) {
        return failure_.failed() ? -1 : 0;
    }
    // Handing the read to libzip and wording a fault allocate.
    try {
        return checkedFill(into, room);
    } catch (const std::bad_alloc&) {
        return stop(Outcome{ErrorCode::OutOfMemory, std::nullopt});
    }
}

std::ptrdiff_t CheckedContent::checkedFill(char* into, std::size_t room) {
    // At the limit one byte is asked for: content that goes on shows.
    const std::uint64_t left = declared_.size - position_;
    char beyond = 0;
    const bool atLimit = left == 0;
    const std::size_t asked = atLimit ? 1 : static_cast<std::size_t>(std::min<std::uint64_t>(room, left));
    const std::ptrdiff_t n = decoder_->fill(atLimit ? &beyond : into, asked);
    if (n < 0) {
        return fault(decoder_->failure(), into, room);
    }
    if (n == 0) {
        return atEnd(into, room);
    }
    if (atLimit) {
        return fault(longerThanDeclared(declared_.size), into, room);
    }
    if (checks_ && declared_.crcDeclared) {
        // ISA-L's CRC-32, zlib's, at about twice libdeflate's speed.
        crc_ = crc32_gzip_refl(crc_, reinterpret_cast<const unsigned char*>(into), static_cast<std::uint64_t>(n));
    }
    position_ += static_cast<std::uint64_t>(n);
    return n;
}

// libzip's order: the CRC-32 first.
std::ptrdiff_t CheckedContent::atEnd(char* into, std::size_t room) {
    if (checks_) {
        if (declared_.size != UINT64_MAX && position_ < declared_.size) {
            return fault(Outcome::ofLibzip(ZIP_ER_INCONS), into, room);
        }
        if (declared_.crcDeclared && crc_ != declared_.crc) {
            return fault(Outcome::ofLibzip(ZIP_ER_CRC), into, room);
        }
    }
    over_ = true;
    return 0;
}

std::ptrdiff_t CheckedContent::fault(Outcome outcome, char* into, std::size_t room) {
    if (!lastWord_) {
        return stop(std::move(outcome));
    }
    if (!handToLibzip()) {
        return -1;
    }
    return checkedFill(into, room);
}

std::ptrdiff_t CheckedContent::stop(Outcome outcome) {
    failure_ = std::move(outcome);
    over_ = true;
    return -1;
}

// libzip's read replaces the decoder and skips what the decoder gave; a
// fault of libzip's while it skips is then the read's, from the next fill.
bool CheckedContent::handToLibzip() {
    const LastWord lastWord = std::move(lastWord_);
    lastWord_ = nullptr;
    Outcome failed{ErrorCode::NoError, std::nullopt};
    std::unique_ptr<Decoder> libzipRead = lastWord(failed);
    if (libzipRead == nullptr) {
        stop(failed);
        return false;
    }
    const std::unique_ptr<char[]> scratch(new (std::nothrow) char[skipPiece]);
    if (scratch == nullptr) {
        stop(Outcome{ErrorCode::OutOfMemory, std::nullopt});
        return false;
    }
    for (std::uint64_t skipped = 0; skipped < position_;) {
        const std::ptrdiff_t n = libzipRead->fill(
            scratch.get(), static_cast<std::size_t>(std::min<std::uint64_t>(skipPiece, position_ - skipped)));
        if (n <= 0) {
            break;
        }
        skipped += static_cast<std::uint64_t>(n);
    }
    decoder_ = std::move(libzipRead);
    checks_ = false;
    return true;
}

Outcome longerThanDeclared(std::uint64_t declaredSize) {
    ErrorReason reason;
    reason.libzipError = ZIP_ER_INCONS;
    reason.ownText = "the content is longer than the " + std::to_string(declaredSize) + " bytes its entry declares";
    return Outcome{ErrorCode::Inconsistent, reason};
}

} // namespace Zip::detail
