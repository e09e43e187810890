#include "Inflate64.h"

#include <array>
#include <cstdint>
#include <cstring>
#include <utility>
#include <vector>

namespace Zip::detail {

namespace {

constexpr int maxCodeLength = 15;
constexpr std::size_t windowSize = std::size_t{1} << 16;
// Inflated bytes gathered before they go out, beyond the window kept for
// matches to copy from.
constexpr std::size_t outputPiece = std::size_t{1} << 18;
// Length code 285's base 3 and 16 extra bits. Inflation pauses for the
// bytes to go out once less room than this is left, so every match fits.
constexpr std::size_t longestMatch = 3 + 65535;
static_assert(outputPiece >= longestMatch, "room for the longest match beside the window");

constexpr std::uint16_t lengthBase[29] = {3,  4,  5,  6,  7,  8,  9,  10, 11,  13,  15,  17,  19,  23, 27,
                                          31, 35, 43, 51, 59, 67, 83, 99, 115, 131, 163, 195, 227, 3};
constexpr std::uint8_t lengthExtra[29] = {0, 0, 0, 0, 0, 0, 0, 0, 1, 1, 1, 1, 2, 2, 2,
                                          2, 3, 3, 3, 3, 4, 4, 4, 4, 5, 5, 5, 5, 16};
constexpr std::uint16_t distanceBase[32] = {1,    2,    3,    4,     5,     7,     9,     13,    17,    25,   33,
                                            49,   65,   97,   129,   193,   257,   385,   513,   769,   1025, 1537,
                                            2049, 3073, 4097, 6145,  8193,  12289, 16385, 24577, 32769, 49153};
constexpr std::uint8_t distanceExtra[32] = {0, 0, 0, 0, 1, 1, 2, 2,  3,  3,  4,  4,  5,  5,  6,  6,
                                            7, 7, 8, 8, 9, 9, 10, 10, 11, 11, 12, 12, 13, 13, 14, 14};
// The order in which a dynamic block gives the code length code's lengths.
constexpr std::uint8_t codeLengthOrder[19] = {16, 17, 18, 0, 8, 7, 9, 6, 10, 5, 11, 4, 12, 3, 13, 2, 14, 1, 15};

// Full: the window has no room for the longest match, so the inflated bytes
// must go out before inflation goes on.
enum class Step { Ok, Full, Damaged, Truncated, ReadFailed };

// The compressed bytes, taken a bit at a time from the lowest bit of each
// byte, as deflate packs them.
class BitInput {
public:
    explicit BitInput(const Inflate64Input& source) : source(source), bytes(1 << 16) {}

    // At least count (up to 57) bits in hand.
    Step need(unsigned count) {
        while (held < count) {
            if (position == filled) {
                const Step fetched = fetch();
                if (fetched != Step::Ok) {
                    return fetched;
                }
            }
            bits |= static_cast<std::uint64_t>(bytes[position++]) << held;
            held += 8;
        }
        return Step::Ok;
    }
    // As many bits as there are, up to count: near the end of the stream a
    // short code may need fewer than the longest one.
    void gather(unsigned count) {
        while (held < count && (position < filled || fetch() == Step::Ok)) {
            bits |= static_cast<std::uint64_t>(bytes[position++]) << held;
            held += 8;
        }
    }
    std::uint32_t peek(unsigned count) const { return static_cast<std::uint32_t>(bits & ((1ull << count) - 1)); }
    void drop(unsigned count) {
        bits >>= count;
        held -= count;
    }
    unsigned available() const { return held; }
    // Takes count bits, which need() made sure of.
    std::uint32_t take(unsigned count) {
        const std::uint32_t value = peek(count);
        drop(count);
        return value;
    }
    // Drops the bits up to the next byte boundary.
    void alignToByte() { drop(held % 8); }

private:
    Step fetch() {
        const std::ptrdiff_t n = source(bytes.data(), bytes.size());
        if (n < 0) {
            return Step::ReadFailed;
        }
        if (n == 0) {
            return Step::Truncated;
        }
        position = 0;
        filled = static_cast<std::size_t>(n);
        return Step::Ok;
    }

    const Inflate64Input& source;
    std::vector<unsigned char> bytes;
    std::size_t position = 0;
    std::size_t filled = 0;
    std::uint64_t bits = 0;
    unsigned held = 0;
};

// A canonical Huffman code: the count of codes of each length and the symbols
// in code order (decoded a bit at a time, as zlib's puff does), with a table
// for the codes of up to fastBits bits.
class Huffman {
public:
    static constexpr unsigned fastBits = 10;

    // From each symbol's code length (0: unused). False for a code that is
    // over-subscribed, or incomplete with more than one code.
    bool build(const std::uint8_t* lengths, int symbols) {
        counts.fill(0);
        for (int symbol = 0; symbol < symbols; ++symbol) {
            ++counts[lengths[symbol]];
        }
        const int used = symbols - counts[0];
        int left = 1;
        for (int length = 1; length <= maxCodeLength; ++length) {
            left = (left << 1) - counts[length];
            if (left < 0) {
                return false;
            }
        }
        if (left > 0 && used > 1) {
            return false;
        }
        placeSymbols(lengths, symbols);
        fillFastTable(lengths, symbols);
        return true;
    }

    Step decode(BitInput& in, int& symbol) const {
        in.gather(maxCodeLength);
        const std::uint32_t entry = fast[in.peek(fastBits)];
        const unsigned length = entry >> 16;
        if (length != 0 && length <= in.available()) {
            in.drop(length);
            symbol = static_cast<int>(entry & 0xffff);
            return Step::Ok;
        }
        return decodeSlowly(in, symbol);
    }

private:
    void placeSymbols(const std::uint8_t* lengths, int symbols) {
        std::array<int, maxCodeLength + 2> offsets{};
        for (int length = 1; length <= maxCodeLength; ++length) {
            offsets[length + 1] = offsets[length] + counts[length];
        }
        for (int symbol = 0; symbol < symbols; ++symbol) {
            if (lengths[symbol] != 0) {
                ordered[offsets[lengths[symbol]]++] = static_cast<std::uint16_t>(symbol);
            }
        }
    }

    void fillFastTable(const std::uint8_t* lengths, int symbols) {
        fast.fill(0);
        std::array<unsigned, maxCodeLength + 1> next{};
        unsigned code = 0;
        for (int length = 1; length <= maxCodeLength; ++length) {
            code = (code + counts[length - 1] * (length > 1 ? 1u : 0u)) << 1;
            next[length] = code;
        }
        for (int symbol = 0; symbol < symbols; ++symbol) {
            const unsigned length = lengths[symbol];
            if (length == 0 || length > fastBits) {
                continue;
            }
            const unsigned reversed = reverse(next[length]++, length);
            for (unsigned slot = reversed; slot < fast.size(); slot += 1u << length) {
                fast[slot] = static_cast<std::uint32_t>(symbol) | (length << 16);
            }
        }
    }

    static unsigned reverse(unsigned code, unsigned length) {
        unsigned reversed = 0;
        for (unsigned i = 0; i < length; ++i) {
            reversed = (reversed << 1) | ((code >> i) & 1);
        }
        return reversed;
    }

    Step decodeSlowly(BitInput& in, int& symbol) const {
        int code = 0;
        int first = 0;
        int index = 0;
        for (int length = 1; length <= maxCodeLength; ++length) {
            if (const Step got = in.need(1); got != Step::Ok) {
                return got;
            }
            code |= static_cast<int>(in.take(1));
            const int count = counts[length];
            if (code - count < first) {
                symbol = ordered[index + (code - first)];
                return Step::Ok;
            }
            index += count;
            first = (first + count) << 1;
            code <<= 1;
        }
        return Step::Damaged;
    }

    std::array<int, maxCodeLength + 1> counts{};
    std::array<std::uint16_t, 320> ordered{};
    std::array<std::uint32_t, 1u << fastBits> fast{};
};

} // namespace

class Inflate64Stream::Inflater {
public:
    explicit Inflater(Inflate64Input source) : input(std::move(source)), in(input), window(windowSize + outputPiece) {}

    // Inflates until the window is full or the final block ended; then
    // sendPending() gives the bytes to go out.
    Step inflateMore() {
        makeRoom();
        for (;;) {
            Step step = Step::Ok;
            switch (phase) {
            case Phase::BlockHeader:
                step = blockHeader();
                break;
            case Phase::Stored:
                step = storedBytes();
                break;
            case Phase::Codes:
                step = codes();
                break;
            case Phase::Ended:
                return Step::Ok;
            }
            if (step != Step::Ok) {
                return step;
            }
        }
    }

    bool ended() const { return phase == Phase::Ended; }

    // The inflated bytes not yet sent out, which are then sent.
    std::size_t sendPending(const char*& bytes) {
        bytes = reinterpret_cast<const char*>(window.data() + sent);
        const std::size_t size = written - sent;
        sent = written;
        return size;
    }

private:
    // Where the next bits belong: a block's header, a stored block's bytes,
    // a compressed block's codes, or nowhere after the final block.
    enum class Phase { BlockHeader, Stored, Codes, Ended };

    bool full() const { return window.size() - written < longestMatch; }

    // Keeps the last window's worth of what went out, for matches to copy
    // from, when what follows could not fit after it.
    void makeRoom() {
        if (!full()) {
            return;
        }
        const std::size_t kept = written < windowSize ? written : windowSize;
        std::memmove(window.data(), window.data() + written - kept, kept);
        written = kept;
        sent = kept;
    }

    void blockEnded() { phase = last ? Phase::Ended : Phase::BlockHeader; }

    Step blockHeader() {
        if (const Step got = in.need(3); got != Step::Ok) {
            return got;
        }
        last = in.take(1) == 1;
        switch (in.take(2)) {
        case 0:
            return storedHeader();
        case 1:
            fixedCodes();
            return Step::Ok;
        case 2:
            return dynamicHeader();
        default:
            return Step::Damaged;
        }
    }

    Step storedHeader() {
        in.alignToByte();
        if (const Step got = in.need(32); got != Step::Ok) {
            return got;
        }
        storedLeft = in.take(16);
        if ((in.take(16) ^ 0xffff) != storedLeft) {
            return Step::Damaged;
        }
        phase = Phase::Stored;
        return Step::Ok;
    }

    Step storedBytes() {
        for (; storedLeft > 0; --storedLeft) {
            if (full()) {
                return Step::Full;
            }
            if (const Step got = in.need(8); got != Step::Ok) {
                return got;
            }
            window[written++] = static_cast<unsigned char>(in.take(8));
        }
        blockEnded();
        return Step::Ok;
    }

    void fixedCodes() {
        std::uint8_t lengths[288 + 32];
        std::memset(lengths, 8, 144);
        std::memset(lengths + 144, 9, 112);
        std::memset(lengths + 256, 7, 24);
        std::memset(lengths + 280, 8, 8);
        std::memset(lengths + 288, 5, 32);
        literals.build(lengths, 288);
        distances.build(lengths + 288, 32);
        phase = Phase::Codes;
    }

    Step dynamicHeader() {
        if (const Step got = in.need(14); got != Step::Ok) {
            return got;
        }
        const int literalCount = static_cast<int>(in.take(5)) + 257;
        const int distanceCount = static_cast<int>(in.take(5)) + 1;
        const int lengthCodeCount = static_cast<int>(in.take(4)) + 4;
        if (literalCount > 286) {
            return Step::Damaged;
        }
        std::uint8_t lengths[286 + 32] = {};
        for (int i = 0; i < lengthCodeCount; ++i) {
            if (const Step got = in.need(3); got != Step::Ok) {
                return got;
            }
            lengths[codeLengthOrder[i]] = static_cast<std::uint8_t>(in.take(3));
        }
        Huffman lengthCode;
        if (!lengthCode.build(lengths, 19)) {
            return Step::Damaged;
        }
        std::memset(lengths, 0, sizeof lengths);
        if (const Step read = codeLengths(lengthCode, lengths, literalCount + distanceCount); read != Step::Ok) {
            return read;
        }
        if (lengths[256] == 0) {
            return Step::Damaged;
        }
        if (!literals.build(lengths, literalCount) || !distances.build(lengths + literalCount, distanceCount)) {
            return Step::Damaged;
        }
        phase = Phase::Codes;
        return Step::Ok;
    }

    // The code lengths of a dynamic block's two codes, run-length coded.
    Step codeLengths(const Huffman& lengthCode, std::uint8_t* lengths, int count) {
        int index = 0;
        while (index < count) {
            int symbol = 0;
            if (const Step got = lengthCode.decode(in, symbol); got != Step::Ok) {
                return got;
            }
            if (symbol < 16) {
                lengths[index++] = static_cast<std::uint8_t>(symbol);
            } else if (const Step repeated = repeatLength(symbol, lengths, index, count); repeated != Step::Ok) {
                return repeated;
            }
        }
        return Step::Ok;
    }

    // Symbols 16 to 18 of a code-length code: the last length, or zero,
    // repeated a number of times the extra bits give.
    Step repeatLength(int symbol, std::uint8_t* lengths, int& index, int count) {
        if (symbol == 16 && index == 0) {
            return Step::Damaged;
        }
        const std::uint8_t repeated = symbol == 16 ? lengths[index - 1] : 0;
        const unsigned extra = symbol == 16 ? 2 : symbol == 17 ? 3 : 7;
        if (const Step got = in.need(extra); got != Step::Ok) {
            return got;
        }
        const int times = static_cast<int>(in.take(extra)) + (symbol == 18 ? 11 : 3);
        if (index + times > count) {
            return Step::Damaged;
        }
        std::memset(lengths + index, repeated, static_cast<std::size_t>(times));
        index += times;
        return Step::Ok;
    }

    // The literals and matches of a block, up to its end code, pausing
    // between two codes when the window is full.
    Step codes() {
        for (;;) {
            if (full()) {
                return Step::Full;
            }
            int symbol = 0;
            if (const Step got = literals.decode(in, symbol); got != Step::Ok) {
                return got;
            }
            if (symbol < 256) {
                window[written++] = static_cast<unsigned char>(symbol);
            } else if (symbol == 256) {
                blockEnded();
                return Step::Ok;
            } else if (const Step copied = match(symbol - 257); copied != Step::Ok) {
                return copied;
            }
        }
    }

    Step match(int lengthSymbol) {
        if (lengthSymbol >= 29) {
            return Step::Damaged;
        }
        if (const Step got = in.need(lengthExtra[lengthSymbol]); got != Step::Ok) {
            return got;
        }
        const std::size_t length = lengthBase[lengthSymbol] + in.take(lengthExtra[lengthSymbol]);
        int distanceSymbol = 0;
        if (const Step got = distances.decode(in, distanceSymbol); got != Step::Ok) {
            return got;
        }
        if (const Step got = in.need(distanceExtra[distanceSymbol]); got != Step::Ok) {
            return got;
        }
        const std::size_t distance = distanceBase[distanceSymbol] + in.take(distanceExtra[distanceSymbol]);
        // The window holds every byte inflated, or the last 64 KiB of them.
        if (distance > written) {
            return Step::Damaged;
        }
        // Byte by byte: a match may overlap what it writes.
        const unsigned char* from = window.data() + written - distance;
        unsigned char* to = window.data() + written;
        for (std::size_t i = 0; i < length; ++i) {
            to[i] = from[i];
        }
        written += length;
        return Step::Ok;
    }

    const Inflate64Input input;
    BitInput in;
    std::vector<unsigned char> window;
    // Inflated bytes in the window, and how many of them went out.
    std::size_t written = 0;
    std::size_t sent = 0;
    Phase phase = Phase::BlockHeader;
    bool last = false;
    std::uint32_t storedLeft = 0;
    Huffman literals;
    Huffman distances;
};

Inflate64Stream::Inflate64Stream(Inflate64Input input) : inflater(new Inflater(std::move(input))) {}

Inflate64Stream::~Inflate64Stream() = default;

bool Inflate64Stream::next(const char*& bytes, std::size_t& size) {
    while (!over) {
        size = inflater->sendPending(bytes);
        if (size > 0) {
            return true;
        }
        if (inflater->ended()) {
            ended = Inflate64Result::Done;
            over = true;
            break;
        }
        switch (inflater->inflateMore()) {
        case Step::Ok:
        case Step::Full:
            break;
        case Step::Damaged:
            ended = Inflate64Result::Damaged;
            over = true;
            break;
        case Step::Truncated:
            ended = Inflate64Result::Truncated;
            over = true;
            break;
        case Step::ReadFailed:
            ended = Inflate64Result::ReadFailed;
            over = true;
            break;
        }
    }
    return false;
}

} // namespace Zip::detail
