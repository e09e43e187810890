#pragma once

// The decoders of the methods this library reads itself, one file each,
// behind one table. A decoder turns an entry's compressed bytes, pulled from
// a CompressedInput, into its content, given out into the caller's bytes.
// What every method shares, the declared size as a limit and the CRC-32, is
// CheckedContent's (CheckedContent.h), never a decoder's. Where the
// compressed bytes come from is the caller's: libzip gives an archive's
// entries (EntryReader.cpp opens them, LibzipDecoder.h reads what no row
// here decodes), and any other source of an entry's bytes (a walk of a
// damaged file's local headers, say) can feed the same decoders.
//
// A new method: its decoder in a file of its own, declared at the end of
// this header, and its row in Decoders.cpp.

#include <cstddef>
#include <cstdint>
#include <memory>

#include "FailureRecord.h"

namespace Zip::detail {

// What an entry's records declare of its content.
struct DeclaredContent {
    // UINT64_MAX when no record says: no limit then.
    std::uint64_t size = UINT64_MAX;
    std::uint64_t compressedSize = 0;
    std::uint32_t crc = 0;
    // Whether crc was declared (WinZip's AE-2 declares 0 and guards the data
    // by its HMAC alone).
    bool crcDeclared = false;
};

// An entry's compressed bytes, in order.
class CompressedInput {
public:
    virtual ~CompressedInput() = default;
    // Fills up to room bytes at into: how many, 0 at their end, -1 when they
    // cannot be read, which failure() words.
    virtual std::ptrdiff_t read(unsigned char* into, std::size_t room) = 0;
    virtual Outcome failure() const = 0;
};

// An entry's content, decoded on request into the caller's bytes.
class Decoder {
public:
    virtual ~Decoder() = default;

    // Fills up to room (> 0) bytes at into with the next content: how many
    // (bytes decoded before a failure go out first), 0 at its end, -1 on a
    // failure, which failure() words. After the end or a failure every call
    // answers the same.
    std::ptrdiff_t fill(char* into, std::size_t room);
    const Outcome& failure() const { return failure_; }

protected:
    // fill's work, called until it answers 0 or -1.
    virtual std::ptrdiff_t decode(char* into, std::size_t room) = 0;
    // Keeps outcome as the failure and answers -1.
    std::ptrdiff_t fail(Outcome outcome);

private:
    Outcome failure_{ErrorCode::NoError, std::nullopt};
    bool over_ = false;
};

using DecoderMaker = std::unique_ptr<Decoder> (*)(std::unique_ptr<CompressedInput> input,
                                                  const DeclaredContent& declared);

// A row of the table: a method by its number and its decoder. Two facts
// about libzip as the source of the bytes go with the row, for EntryReader's
// choice of decoder.
struct MethodDecoder {
    std::uint16_t method;
    DecoderMaker makeDecoder;
    // libzip holds the compressed bytes it gives to the declared CRC-32 and
    // size itself, as it does a stored entry's (whose bytes are its content),
    // and words their faults; CheckedContent then adds no check of its own.
    bool checkedByLibzip;
    // The decoder words no fault as libzip does; libzip's own read of the
    // entry takes over from where it stopped and has the last word. libzip
    // must open the entry again for that, so an encrypted one, whose
    // password a stream keeps no longer than its open, is left to libzip.
    bool libzipHasLastWord;
};

// The row of the method, or null for one this library leaves to libzip.
const MethodDecoder* decoderFor(std::uint16_t method);

// The decoders. Each may throw std::bad_alloc as it is made, never later.

// Store (0): the bytes are the content. StoreDecoder.cpp.
std::unique_ptr<Decoder> storeDecoder(std::unique_ptr<CompressedInput> input, const DeclaredContent& declared);
// Deflate (8) through ISA-L; a stream that ends before the compressed bytes
// do fails. DeflateDecoder.cpp.
std::unique_ptr<Decoder> deflateDecoder(std::unique_ptr<CompressedInput> input, const DeclaredContent& declared);
// Deflate64 (9) through Inflate64.h; content shorter than declared fails
// (Inconsistent). Deflate64Decoder.cpp.
std::unique_ptr<Decoder> deflate64Decoder(std::unique_ptr<CompressedInput> input, const DeclaredContent& declared);

} // namespace Zip::detail
