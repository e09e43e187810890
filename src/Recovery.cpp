// Rebuilding an archive from its local headers. The walk goes forwards only:
// a record is found (a signature at a record boundary, or the next one found
// by a scan past damage), checked, copied when sound, and the walk goes on
// after its end. Nothing before that end is searched again, so a hostile input
// made of signatures costs no more than a sound one. Before the walk, a sound
// central directory is read for the sizes of data that ends in a descriptor.
#include "zip/Recovery.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <limits>
#include <memory>
#include <new>
#include <vector>

#include <zlib.h>

#include "FileAccess.h"
#include "JournalRecovery.h"
#include "LittleEndian.h"
#include "PrintableText.h"
#include "Recovery.h"

namespace Zip {

namespace {

constexpr std::uint32_t localSignature = 0x04034b50;
constexpr std::uint32_t centralSignature = 0x02014b50;
constexpr std::uint32_t endSignature = 0x06054b50;
constexpr std::uint32_t zip64EndSignature = 0x06064b50;
constexpr std::uint32_t zip64LocatorSignature = 0x07064b50;
constexpr std::uint32_t descriptorSignature = 0x08074b50;
constexpr std::size_t localHeaderSize = 30;
constexpr std::uint16_t encryptedFlag = 0x0001;
constexpr std::uint16_t descriptorFlag = 0x0008;
constexpr std::uint16_t strongEncryptionFlag = 0x0040;
constexpr std::uint16_t utf8Flag = 0x0800;
constexpr std::uint16_t zip64Field = 0x0001;
constexpr std::uint16_t aesField = 0x9901;
constexpr std::uint32_t sizeUnknown = 0xFFFFFFFF;
constexpr std::uint16_t methodStore = 0;
constexpr std::uint16_t methodDeflate = 8;
constexpr std::uint16_t methodAes = 99;
// How much of the input is looked at in one piece: the largest local header
// (30 bytes, a name and an extra field of up to 65535 bytes each) fits.
constexpr std::size_t windowSize = 256 * 1024;
constexpr std::size_t pieceSize = 64 * 1024;

using detail::appendLittle;
using detail::readLittle;

// Random access to the damaged archive.
class Input {
public:
    explicit Input(std::uint64_t size) : size_(size) {}
    virtual ~Input() = default;
    Input(const Input&) = delete;
    Input& operator=(const Input&) = delete;
    std::uint64_t size() const { return size_; }
    // count bytes (at most windowSize) at offset, or null when fewer remain
    // or the read failed (failed() then says so).
    virtual const unsigned char* at(std::uint64_t offset, std::size_t count) = 0;
    bool failed() const { return failed_; }
    // The bytes there are, up to count, from offset.
    std::size_t available(std::uint64_t offset, std::size_t count) const {
        return offset >= size_ ? 0 : static_cast<std::size_t>(std::min<std::uint64_t>(count, size_ - offset));
    }

protected:
    bool failed_ = false;

private:
    std::uint64_t size_;
};

class MemoryInput final : public Input {
public:
    MemoryInput(const char* bytes, std::size_t size)
        : Input(size), bytes_(reinterpret_cast<const unsigned char*>(bytes)) {}
    const unsigned char* at(std::uint64_t offset, std::size_t count) override {
        return available(offset, count) == count ? bytes_ + offset : nullptr;
    }

private:
    const unsigned char* bytes_;
};

// A file read through one window that moves forwards with the walk, so each
// byte comes from the file about once per pass over it.
class FileInput final : public Input {
public:
    FileInput(std::FILE* file, std::uint64_t size) : Input(size), file_(file), window_(windowSize) {}
    ~FileInput() override { std::fclose(file_); }
    const unsigned char* at(std::uint64_t offset, std::size_t count) override {
        if (available(offset, count) != count) {
            return nullptr;
        }
        if (offset < windowStart_ || offset + count > windowStart_ + windowLength_) {
            windowLength_ = 0;
            const std::size_t wanted = available(offset, windowSize);
            if (!detail::seekFile(file_, offset) || std::fread(window_.data(), 1, wanted, file_) != wanted) {
                failed_ = true;
                return nullptr;
            }
            windowStart_ = offset;
            windowLength_ = wanted;
        }
        return window_.data() + (offset - windowStart_);
    }

private:
    std::FILE* file_;
    std::vector<unsigned char> window_;
    std::uint64_t windowStart_ = 0;
    std::size_t windowLength_ = 0;
};

bool isRecordSignature(std::uint32_t signature) {
    return signature == localSignature || signature == centralSignature || signature == endSignature ||
           signature == zip64EndSignature;
}

// What a central directory lists of an entry whose data ends in a data
// descriptor.
struct ListedSizes {
    std::uint64_t localOffset = 0;
    std::uint32_t nameCrc = 0;
    std::uint32_t crc = 0;
    std::uint64_t compressedSize = 0;
    std::uint64_t size = 0;
};

struct LocalEntry {
    std::uint64_t start = 0;
    std::uint64_t dataStart = 0;
    std::uint16_t versionNeeded = 0;
    std::uint16_t flags = 0;
    std::uint16_t method = 0;
    std::uint16_t time = 0;
    std::uint16_t date = 0;
    std::uint32_t crc = 0;
    std::uint64_t compressedSize = 0;
    std::uint64_t size = 0;
    // The header holds a zip64 field: its data descriptor has 8-byte sizes.
    bool zip64 = false;
    // A size field holds 0xFFFFFFFF, yet no zip64 field gives the size:
    // libzip cannot read such a header.
    bool zip64Missing = false;
    // For method 99, the AES field as libzip reads it: the key's strength (1
    // to 3 for 128 to 256 bits; 0 when the field is missing or unreadable)
    // and the method of the data inside.
    int aesStrength = 0;
    std::uint16_t aesMethod = 0;
    std::string name;
    std::string extra;
    // What a sound central directory lists for the entry; null when nothing.
    const ListedSizes* listed = nullptr;
};

enum class HeaderRead { Plausible, Implausible, Cut };

// Whether a method number is one the zip format names; any other makes the
// signature a chance match in other data.
bool isKnownMethod(std::uint16_t method) {
    return method <= 20 || (method >= 93 && method <= 99);
}

// A local header's zip64 field as libzip reads it: the uncompressed size
// where the header's field is 0xFFFFFFFF (else its place is skipped), then
// the compressed size only where that field is 0xFFFFFFFF, and the zip64
// field must end there. libzip takes a longer field only when the rest holds
// what a local header has: no offset, disk 0.
bool readZip64(LocalEntry& entry, const unsigned char* value, std::size_t length) {
    entry.zip64 = true;
    const bool sizeWanted = entry.size == sizeUnknown;
    const bool compressedSizeWanted = entry.compressedSize == sizeUnknown;
    if (!sizeWanted && !compressedSizeWanted) {
        return true;
    }
    const std::size_t read = compressedSizeWanted ? 16 : 8;
    if (length < read) {
        return false;
    }
    entry.size = sizeWanted ? readLittle(value, 8) : entry.size;
    entry.compressedSize = compressedSizeWanted ? readLittle(value + 8, 8) : entry.compressedSize;
    const bool longerAgrees = (length == 24 || length == 28) && readLittle(value, 8) == entry.size &&
                              readLittle(value + 8, 8) == entry.compressedSize && readLittle(value + 16, 8) == 0 &&
                              (length == 24 || readLittle(value + 24, 4) == 0);
    return length == read || longerAgrees;
}

// The first AES field, when it is one libzip reads: 7 bytes, version 1 or
// 2, vendor "AE", a strength of 1 to 3, the method inside.
void readAes(LocalEntry& entry, const unsigned char* value, std::size_t length) {
    const std::uint64_t version = length == 7 ? readLittle(value, 2) : 0;
    if ((version == 1 || version == 2) && value[2] == 'A' && value[3] == 'E' && value[4] >= 1 && value[4] <= 3) {
        entry.aesStrength = value[4];
        entry.aesMethod = static_cast<std::uint16_t>(readLittle(value + 5, 2));
    }
}

// Reads the extra field's zip64 sizes and AES field, and refuses a field that runs past
// the end. Up to 3 zero bytes of padding after the last field, which
// aligning tools leave, are accepted, as libzip accepts them.
bool readExtra(LocalEntry& entry) {
    const auto* bytes = reinterpret_cast<const unsigned char*>(entry.extra.data());
    std::size_t at = 0;
    bool seenAes = false;
    while (entry.extra.size() - at >= 4) {
        const auto id = static_cast<std::uint16_t>(readLittle(bytes + at, 2));
        const auto length = static_cast<std::size_t>(readLittle(bytes + at + 2, 2));
        if (entry.extra.size() - at - 4 < length) {
            return false;
        }
        if (id == zip64Field && !readZip64(entry, bytes + at + 4, length)) {
            return false;
        }
        if (id == aesField && !seenAes) {
            readAes(entry, bytes + at + 4, length);
            seenAes = true;
        }
        at += 4 + length;
    }
    return entry.extra.find_first_not_of('\0', at) == std::string::npos;
}

// Whether a record's signature stands in a header's name or extra field.
// No writer puts one there; refusing such a header at the first one keeps
// the cost of refused headers linear, since no header is then read past the
// next signature, where the next candidate starts.
bool holdsRecordSignature(const unsigned char* bytes, std::size_t size) {
    for (const unsigned char* at = bytes; size >= 4;) {
        const auto* found = static_cast<const unsigned char*>(std::memchr(at, 'P', size - 3));
        if (found == nullptr) {
            return false;
        }
        if (isRecordSignature(static_cast<std::uint32_t>(readLittle(found, 4)))) {
            return true;
        }
        size -= static_cast<std::size_t>(found - at) + 1;
        at = found + 1;
    }
    return false;
}

HeaderRead readLocalHeader(Input& input, std::uint64_t start, LocalEntry& entry) {
    entry = LocalEntry();
    entry.start = start;
    const unsigned char* fixed = input.at(start, localHeaderSize);
    if (fixed == nullptr) {
        return HeaderRead::Cut;
    }
    entry.versionNeeded = static_cast<std::uint16_t>(readLittle(fixed + 4, 2));
    entry.flags = static_cast<std::uint16_t>(readLittle(fixed + 6, 2));
    entry.method = static_cast<std::uint16_t>(readLittle(fixed + 8, 2));
    entry.time = static_cast<std::uint16_t>(readLittle(fixed + 10, 2));
    entry.date = static_cast<std::uint16_t>(readLittle(fixed + 12, 2));
    entry.crc = static_cast<std::uint32_t>(readLittle(fixed + 14, 4));
    entry.compressedSize = readLittle(fixed + 18, 4);
    entry.size = readLittle(fixed + 22, 4);
    const auto nameLength = static_cast<std::size_t>(readLittle(fixed + 26, 2));
    const auto extraLength = static_cast<std::size_t>(readLittle(fixed + 28, 2));
    if ((entry.versionNeeded & 0xFF) > 63 || !isKnownMethod(entry.method) || nameLength == 0) {
        return HeaderRead::Implausible;
    }
    const unsigned char* variable = input.at(start + localHeaderSize, nameLength + extraLength);
    if (variable == nullptr) {
        return HeaderRead::Cut;
    }
    if (std::memchr(variable, 0, nameLength) != nullptr || holdsRecordSignature(variable, nameLength + extraLength)) {
        return HeaderRead::Implausible;
    }
    entry.name.assign(reinterpret_cast<const char*>(variable), nameLength);
    entry.extra.assign(reinterpret_cast<const char*>(variable) + nameLength, extraLength);
    if (!readExtra(entry)) {
        return HeaderRead::Implausible;
    }
    entry.zip64Missing = !entry.zip64 && (entry.compressedSize == sizeUnknown || entry.size == sizeUnknown);
    entry.dataStart = start + localHeaderSize + nameLength + extraLength;
    return HeaderRead::Plausible;
}

// The outcome of checking one entry's data.
struct Checked {
    enum Kind { Recovered, Lost, Cut } kind = Lost;
    // Where the walk goes on: after its data and data descriptor.
    std::uint64_t end = 0;
    std::uint32_t crc = 0;
    std::uint64_t compressedSize = 0;
    std::uint64_t size = 0;
    const char* reason = "";
    // A data descriptor to write after the record, in place of one the end
    // of the input cut short.
    std::string descriptor;
};

Checked lost(std::uint64_t end, const char* reason) {
    Checked checked;
    checked.end = end;
    checked.reason = reason;
    return checked;
}

Checked cut() {
    Checked checked;
    checked.kind = Checked::Cut;
    return checked;
}

Checked recovered(std::uint64_t end, std::uint32_t crc, std::uint64_t compressedSize, std::uint64_t size) {
    Checked checked;
    checked.kind = Checked::Recovered;
    checked.end = end;
    checked.crc = crc;
    checked.compressedSize = compressedSize;
    checked.size = size;
    return checked;
}

// The CRC-32 of count bytes at offset; false when they cannot be read.
bool crcOf(Input& input, std::uint64_t offset, std::uint64_t count, std::uint32_t& crc) {
    uLong value = crc;
    while (count > 0) {
        const auto piece = static_cast<std::size_t>(std::min<std::uint64_t>(count, pieceSize));
        const unsigned char* bytes = input.at(offset, piece);
        if (bytes == nullptr) {
            return false;
        }
        value = crc32(value, bytes, static_cast<uInt>(piece));
        offset += piece;
        count -= piece;
    }
    crc = static_cast<std::uint32_t>(value);
    return true;
}

// A data descriptor's layouts: with or without its signature, 4- or 8-byte
// sizes.
struct DescriptorLayout {
    bool signature;
    int sizeBytes;
    std::size_t length() const { return (signature ? 4 : 0) + 4 + 2 * static_cast<std::size_t>(sizeBytes); }
};
constexpr DescriptorLayout descriptorLayouts[] = {{true, 4}, {true, 8}, {false, 4}, {false, 8}};
constexpr std::size_t longestDescriptor = 24;

// Whether the descriptor at bytes in layout holds exactly these values.
bool descriptorSays(const unsigned char* bytes, DescriptorLayout layout, std::uint32_t crc,
                    std::uint64_t compressedSize, std::uint64_t size) {
    if (layout.signature && readLittle(bytes, 4) != descriptorSignature) {
        return false;
    }
    const unsigned char* fields = bytes + (layout.signature ? 4 : 0);
    return readLittle(fields, 4) == crc && readLittle(fields + 4, layout.sizeBytes) == compressedSize &&
           readLittle(fields + 4 + layout.sizeBytes, layout.sizeBytes) == size;
}

// The length of the data descriptor at offset that holds these values, 0
// when none does. A zip64 header's layouts are tried first.
std::size_t matchingDescriptor(Input& input, std::uint64_t offset, bool zip64, std::uint32_t crc,
                               std::uint64_t compressedSize, std::uint64_t size) {
    const std::size_t room = input.available(offset, longestDescriptor);
    const unsigned char* bytes = input.at(offset, room);
    if (bytes == nullptr) {
        return 0;
    }
    for (int pass = 0; pass < 2; ++pass) {
        for (const DescriptorLayout layout : descriptorLayouts) {
            const bool wide = layout.sizeBytes == 8;
            if (wide == (pass == 0 ? zip64 : !zip64) && layout.length() <= room &&
                descriptorSays(bytes, layout, crc, compressedSize, size)) {
                return layout.length();
            }
        }
    }
    return 0;
}

// The whole data descriptor of these values for one the input ends in, when
// what is left of it begins as that descriptor would, its CRC included; ""
// otherwise. The data then checks out as any other.
std::string cutDescriptor(Input& input, std::uint64_t offset, bool zip64, std::uint32_t crc,
                          std::uint64_t compressedSize, std::uint64_t size) {
    const std::size_t room = input.available(offset, longestDescriptor);
    const unsigned char* left = input.at(offset, room);
    for (int pass = 0; left != nullptr && offset + room == input.size() && pass < 2; ++pass) {
        for (const DescriptorLayout layout : descriptorLayouts) {
            const bool wide = layout.sizeBytes == 8;
            if (wide != (pass == 0 ? zip64 : !zip64) || layout.length() <= room || room < (layout.signature ? 8u : 4u)) {
                continue;
            }
            std::string whole;
            if (layout.signature) {
                appendLittle(whole, descriptorSignature, 4);
            }
            appendLittle(whole, crc, 4);
            appendLittle(whole, compressedSize, layout.sizeBytes);
            appendLittle(whole, size, layout.sizeBytes);
            if (std::memcmp(whole.data(), left, room) == 0) {
                return whole;
            }
        }
    }
    return std::string();
}

Checked checkStored(Input& input, const LocalEntry& entry) {
    const std::uint64_t end = entry.dataStart + entry.compressedSize;
    if (entry.compressedSize > input.size() || end > input.size()) {
        return cut();
    }
    std::uint32_t crc = 0;
    if (!crcOf(input, entry.dataStart, entry.compressedSize, crc)) {
        return cut();
    }
    if (entry.size != entry.compressedSize) {
        return lost(end, "its sizes disagree");
    }
    if (crc != entry.crc) {
        return lost(end, "its data does not match its CRC");
    }
    return recovered(end, crc, entry.compressedSize, entry.size);
}

// Inflates an entry's data, counting what goes in and out, until the stream
// ends, fails, gives more than the entry may hold (Longer), or the input (or
// limit) runs out.
struct Inflated {
    enum Kind { Ended, Corrupt, Longer, Short } kind = Short;
    std::uint64_t in = 0;
    std::uint64_t out = 0;
    std::uint32_t crc = 0;
};

class Inflater {
public:
    Inflater() { ok_ = inflateInit2(&stream_, -MAX_WBITS) == Z_OK; }
    ~Inflater() {
        if (ok_) {
            inflateEnd(&stream_);
        }
    }
    Inflater(const Inflater&) = delete;
    Inflater& operator=(const Inflater&) = delete;
    bool ok() const { return ok_; }
    z_stream& stream() { return stream_; }

private:
    z_stream stream_{};
    bool ok_ = false;
};

// Feeds one piece to the stream; false when the stream ended, failed or gave
// more than mostOut bytes.
bool inflatePiece(z_stream& stream, const unsigned char* bytes, std::size_t size, std::vector<unsigned char>& output,
                  std::uint64_t mostOut, Inflated& result) {
    stream.next_in = const_cast<Bytef*>(bytes);
    stream.avail_in = static_cast<uInt>(size);
    while (stream.avail_in > 0) {
        stream.next_out = output.data();
        stream.avail_out = static_cast<uInt>(output.size());
        const int status = inflate(&stream, Z_NO_FLUSH);
        const std::size_t produced = output.size() - stream.avail_out;
        result.crc = static_cast<std::uint32_t>(crc32(result.crc, output.data(), static_cast<uInt>(produced)));
        result.out += produced;
        if (status == Z_STREAM_END) {
            result.kind = Inflated::Ended;
            return false;
        }
        if (status != Z_OK && !(status == Z_BUF_ERROR && produced > 0)) {
            result.kind = Inflated::Corrupt;
            return false;
        }
        if (result.out > mostOut) {
            result.kind = Inflated::Longer;
            return false;
        }
    }
    return true;
}

Inflated inflateData(Input& input, std::uint64_t offset, std::uint64_t limit, std::uint64_t mostOut) {
    Inflated result;
    Inflater inflater;
    if (!inflater.ok()) {
        result.kind = Inflated::Corrupt;
        return result;
    }
    z_stream& stream = inflater.stream();
    std::vector<unsigned char> output(pieceSize);
    std::uint64_t fed = 0;
    while (fed < limit) {
        const auto piece = static_cast<std::size_t>(std::min<std::uint64_t>(limit - fed, pieceSize));
        const unsigned char* bytes = input.at(offset + fed, piece);
        if (bytes == nullptr) {
            break;
        }
        const bool more = inflatePiece(stream, bytes, piece, output, mostOut, result);
        fed += piece - stream.avail_in;
        if (!more) {
            break;
        }
    }
    result.in = fed;
    return result;
}

// The most an entry's data may inflate to: the size its header declares,
// also beside a data descriptor when it gives one (as Info-ZIP does), or the
// size a sound central directory lists. Inflating stops past it, so a stream
// that declares 10 bytes and inflates to 2 GiB costs what 10 bytes cost.
// Without any, the stream's own end bounds the work: at most about 1,000
// times the input's length.
std::uint64_t mostInflated(const LocalEntry& entry) {
    if ((entry.flags & descriptorFlag) == 0 || entry.size != 0) {
        return entry.size;
    }
    return entry.listed != nullptr ? entry.listed->size : std::numeric_limits<std::uint64_t>::max();
}

Checked checkDeflated(Input& input, const LocalEntry& entry) {
    const bool descriptor = (entry.flags & descriptorFlag) != 0;
    const std::uint64_t left = input.size() - entry.dataStart;
    const std::uint64_t limit = descriptor ? left : std::min(entry.compressedSize, left);
    const Inflated inflated = inflateData(input, entry.dataStart, limit, mostInflated(entry));
    const std::uint64_t end = entry.dataStart + inflated.in;
    if (inflated.kind == Inflated::Corrupt || inflated.kind == Inflated::Longer) {
        return lost(descriptor ? end : entry.dataStart + std::min(entry.compressedSize, left),
                    inflated.kind == Inflated::Corrupt ? "its compressed data is corrupt" : "its sizes disagree");
    }
    if (inflated.kind == Inflated::Short) {
        return limit < entry.compressedSize || descriptor || input.failed()
                   ? cut()
                   : lost(end, "its compressed data ends early");
    }
    if (!descriptor) {
        const std::uint64_t recordEnd = entry.dataStart + entry.compressedSize;
        if (inflated.in != entry.compressedSize || inflated.out != entry.size) {
            return lost(recordEnd, "its sizes disagree");
        }
        return inflated.crc == entry.crc ? recovered(recordEnd, inflated.crc, inflated.in, inflated.out)
                                         : lost(recordEnd, "its data does not match its CRC");
    }
    const std::size_t length = matchingDescriptor(input, end, entry.zip64, inflated.crc, inflated.in, inflated.out);
    if (length != 0) {
        return recovered(end + length, inflated.crc, inflated.in, inflated.out);
    }
    Checked checked = recovered(end, inflated.crc, inflated.in, inflated.out);
    checked.descriptor = cutDescriptor(input, end, entry.zip64, inflated.crc, inflated.in, inflated.out);
    if (!checked.descriptor.empty()) {
        return checked;
    }
    return input.available(end, 16) < 16 ? cut() : lost(end, "its data descriptor disagrees with its data");
}

// A data descriptor found after data of unknown length by what its fields
// say of that length.
struct FoundDescriptor {
    bool found = false;
    // Whether its signature vouches for it; one without is trusted only with
    // the CRC of non-empty data, or with a record's signature right after it.
    bool signed_ = false;
    std::size_t length = 0;
    std::uint32_t crc = 0;
    std::uint64_t compressedSize = 0;
    std::uint64_t size = 0;
};

// Whether a record's signature stands at offset.
bool recordAt(Input& input, std::uint64_t offset) {
    const unsigned char* bytes = input.at(offset, 4);
    return bytes != nullptr && isRecordSignature(static_cast<std::uint32_t>(readLittle(bytes, 4)));
}

// Whether a record's signature follows offset, or the input ends before a
// whole one could.
bool recordFollows(Input& input, std::uint64_t offset) {
    return input.available(offset, 4) < 4 || recordAt(input, offset);
}

// The descriptor at offset whose compressed size is the data's length, if
// any; with equalSizes (stored data) its size must be too.
FoundDescriptor descriptorAt(Input& input, std::uint64_t offset, std::uint64_t length, bool equalSizes) {
    FoundDescriptor found;
    const std::size_t room = input.available(offset, longestDescriptor);
    const unsigned char* bytes = input.at(offset, room);
    for (const DescriptorLayout layout : descriptorLayouts) {
        if (bytes == nullptr || layout.length() > room) {
            continue;
        }
        if (layout.signature && readLittle(bytes, 4) != descriptorSignature) {
            continue;
        }
        const unsigned char* fields = bytes + (layout.signature ? 4 : 0);
        const std::uint64_t compressedSize = readLittle(fields + 4, layout.sizeBytes);
        const std::uint64_t size = readLittle(fields + 4 + layout.sizeBytes, layout.sizeBytes);
        if (compressedSize != length || (equalSizes && size != length)) {
            continue;
        }
        found = {true, layout.signature, layout.length(), static_cast<std::uint32_t>(readLittle(fields, 4)),
                 compressedSize, size};
        return found;
    }
    return found;
}

// The data of an entry that a sound central directory lists, when a data
// descriptor stands where the directory's compressed size ends the data and
// says what the directory says; stored data must match the CRC. Without
// one, the search decides.
bool fromListedSizes(Input& input, const LocalEntry& entry, bool stored, Checked& checked) {
    const ListedSizes* listed = entry.listed;
    if (listed == nullptr || listed->compressedSize > input.size() - entry.dataStart ||
        (stored && listed->size != listed->compressedSize)) {
        return false;
    }
    const std::uint64_t end = entry.dataStart + listed->compressedSize;
    const std::size_t length =
        matchingDescriptor(input, end, entry.zip64, listed->crc, listed->compressedSize, listed->size);
    if (length == 0) {
        return false;
    }
    std::uint32_t crc = 0;
    if (stored && !crcOf(input, entry.dataStart, listed->compressedSize, crc)) {
        checked = cut();
    } else if (stored && crc != listed->crc) {
        checked = lost(end + length, "its data does not match its CRC");
    } else {
        checked = recovered(end + length, listed->crc, listed->compressedSize, listed->size);
    }
    return true;
}

// The candidates a search for a data descriptor found without a record
// after them: the first that fits, how many fit, and the first signed one
// whose CRC failed. Once one is noted, the search ends at the next record.
class UnfollowedDescriptors {
public:
    void note(const FoundDescriptor& found, std::uint64_t end, bool fits) {
        if (fits) {
            if (fits_++ == 0) {
                fitting_ = recovered(end, found.crc, found.compressedSize, found.size);
            }
        } else if (found.signed_ && failing_.kind == Checked::Cut) {
            failing_ = lost(end, "its data does not match its CRC");
        } else {
            return;
        }
        stopFrom_ = std::min(stopFrom_, end);
    }

    // Whether the search ends at a record that starts at offset.
    bool endsAt(std::uint64_t offset) const { return offset >= stopFrom_; }

    // The one that fits; none or more than one leave the entry lost, the
    // walk going on where the search stopped; none at all: cut.
    Checked outcome(std::uint64_t stopped) const {
        if (fits_ > 1) {
            return lost(stopped, "more than one data descriptor fits its data");
        }
        return fits_ == 1 ? fitting_ : failing_;
    }

private:
    Checked fitting_ = cut();
    Checked failing_ = cut();
    int fits_ = 0;
    std::uint64_t stopFrom_ = std::numeric_limits<std::uint64_t>::max();
};

// Searches the data of unknown length that starts at dataStart for the data
// descriptor that ends it: one whose compressed size is its own offset in
// the data and, for stored data, whose CRC is that of the bytes before it.
// Stored data may hold a descriptor of its own first bytes, so a candidate
// with a record (or the end of the input) right after it is taken first;
// without, UnfollowedDescriptors decides. Each byte is looked at once or
// twice, and its CRC taken once.
Checked findDescriptor(Input& input, const LocalEntry& entry, bool stored) {
    Checked checked;
    if (fromListedSizes(input, entry, stored, checked)) {
        return checked;
    }
    std::uint32_t crc = 0;
    std::uint64_t crcDone = entry.dataStart;
    UnfollowedDescriptors unfollowed;
    std::uint64_t at = entry.dataStart;
    for (; input.available(at, 12) == 12 && !(unfollowed.endsAt(at) && recordAt(input, at)); ++at) {
        const FoundDescriptor found = descriptorAt(input, at, at - entry.dataStart, stored);
        if (!found.found) {
            continue;
        }
        if (stored && !crcOf(input, crcDone, at - crcDone, crc)) {
            return cut();
        }
        crcDone = at;
        const std::uint64_t end = at + found.length;
        const bool matches = !stored || crc == found.crc;
        if (!recordFollows(input, end)) {
            // Twelve zero bytes read as the unsigned descriptor of empty data.
            const bool fits = found.signed_ || (stored && at > entry.dataStart);
            unfollowed.note(found, end, matches && fits);
        } else if (matches) {
            return recovered(end, found.crc, found.compressedSize, found.size);
        } else if (found.signed_) {
            return lost(end, "its data does not match its CRC");
        }
    }
    return unfollowed.outcome(at);
}

// An entry whose data cannot be checked here: its extent, from the header or
// from its data descriptor.
Checked extentOnly(Input& input, const LocalEntry& entry) {
    if ((entry.flags & descriptorFlag) != 0) {
        return findDescriptor(input, entry, false);
    }
    const std::uint64_t end = entry.dataStart + entry.compressedSize;
    if (entry.compressedSize > input.size() || end > input.size()) {
        return cut();
    }
    return recovered(end, entry.crc, entry.compressedSize, entry.size);
}

// A header that leaves its values to a data descriptor holds zeros in their
// place, or (as Info-ZIP writes the size) the same values; other values are
// a contradiction.
Checked agreeingWithHeader(const LocalEntry& entry, Checked checked) {
    const auto agrees = [](std::uint64_t header, std::uint64_t found) { return header == 0 || header == found; };
    const bool agreeing = agrees(entry.crc, checked.crc) && agrees(entry.compressedSize, checked.compressedSize) &&
                          agrees(entry.size, checked.size);
    if (checked.kind == Checked::Recovered && (entry.flags & descriptorFlag) != 0 && !agreeing) {
        return lost(checked.end, "its local header disagrees with its data descriptor");
    }
    return checked;
}

// An encrypted entry, whose data needs the password to be checked: its
// extent, the AES field of method 99, and for stored data the sizes, which
// differ by what the encryption adds (12 bytes, or AES's salt, check and
// code), as readers check them.
Checked checkEncrypted(Input& input, const LocalEntry& entry) {
    const Checked checked = extentOnly(input, entry);
    if (checked.kind != Checked::Recovered) {
        return checked;
    }
    const bool aes = entry.method == methodAes;
    if (aes && entry.aesStrength == 0) {
        return lost(checked.end, "its AES field is missing or damaged");
    }
    const std::uint64_t added = aes ? 16 + 4 * static_cast<std::uint64_t>(entry.aesStrength) : 12;
    const bool sizesKnown =
        (aes ? entry.aesMethod : entry.method) == methodStore && (aes || (entry.flags & strongEncryptionFlag) == 0);
    if (sizesKnown && (checked.compressedSize < added || checked.compressedSize - added != checked.size)) {
        return lost(checked.end, "its sizes disagree");
    }
    return checked;
}

Checked checkData(Input& input, const LocalEntry& entry) {
    if ((entry.flags & encryptedFlag) != 0) {
        return checkEncrypted(input, entry);
    }
    if (entry.method == methodDeflate) {
        return checkDeflated(input, entry);
    }
    if (entry.method == methodStore) {
        return (entry.flags & descriptorFlag) != 0 ? findDescriptor(input, entry, true) : checkStored(input, entry);
    }
    Checked checked = extentOnly(input, entry);
    if (checked.kind == Checked::Recovered) {
        checked = lost(checked.end, "its compression method cannot be checked");
    }
    return checked;
}

// How many continuation bytes follow a UTF-8 lead byte; 0 for a byte that
// leads no sequence.
std::size_t continuationsAfter(unsigned char lead) {
    if ((lead & 0xE0) == 0xC0) {
        return 1;
    }
    if ((lead & 0xF0) == 0xE0) {
        return 2;
    }
    return (lead & 0xF8) == 0xF0 ? 3 : 0;
}

// Whether a name flagged UTF-8 is UTF-8 as libzip reads it: libzip refuses
// the whole directory for one that is not, and libzip 1.7.3 for a control
// character in it too. Both are refused whichever libzip is linked, so the
// rebuilt archive is the same bytes everywhere.
bool isReadableUtf8(const std::string& name) {
    const auto* bytes = reinterpret_cast<const unsigned char*>(name.data());
    for (std::size_t i = 0; i < name.size(); ++i) {
        const unsigned char byte = bytes[i];
        if (byte < 0x80) {
            if (byte < 0x20 && byte != '\r' && byte != '\n' && byte != '\t') {
                return false;
            }
            continue;
        }
        const std::size_t following = continuationsAfter(byte);
        if (following == 0 || i + following >= name.size()) {
            return false;
        }
        for (std::size_t j = 1; j <= following; ++j) {
            if ((bytes[i + j] & 0xC0) != 0x80) {
                return false;
            }
        }
        i += following;
    }
    return true;
}

// Whether the rebuilt local header takes the values the data descriptor
// gave in place of its own: it leaves them to one, holds no zip64 field, and
// they fit.
bool headerTakesValues(const LocalEntry& entry, const Checked& checked) {
    return (entry.flags & descriptorFlag) != 0 && !entry.zip64 && checked.compressedSize < sizeUnknown &&
           checked.size < sizeUnknown;
}

Checked checkEntry(Input& input, const LocalEntry& entry) {
    Checked checked = agreeingWithHeader(entry, checkData(input, entry));
    if (checked.kind == Checked::Recovered && entry.zip64Missing && !headerTakesValues(entry, checked)) {
        checked = lost(checked.end, "its local header leaves a size to a zip64 field it does not hold");
    }
    if (checked.kind == Checked::Recovered && (entry.flags & utf8Flag) != 0 && !isReadableUtf8(entry.name)) {
        checked = lost(checked.end, "its name is flagged UTF-8 but is not UTF-8 text");
    }
    return checked;
}

// The new central directory's record for an entry, and the end records.
class CentralDirectory {
public:
    void add(const LocalEntry& entry, const Checked& checked, std::uint64_t offset) {
        std::string extra = extraWithoutZip64(entry.extra);
        std::string zip64;
        const std::uint32_t size = field(checked.size, zip64);
        const std::uint32_t compressedSize = field(checked.compressedSize, zip64);
        const std::uint32_t localOffset = field(offset, zip64);
        if (!zip64.empty()) {
            std::string header;
            appendLittle(header, zip64Field, 2);
            appendLittle(header, zip64.size(), 2);
            zip64 = header + zip64;
        }
        if (extra.size() + zip64.size() > 0xFFFF) {
            extra.clear();
        }
        extra += zip64;
        const bool folder = entry.name.back() == '/';
        const std::uint16_t needed = zip64.empty() ? entry.versionNeeded : std::max<std::uint16_t>(entry.versionNeeded, 45);
        appendLittle(records_, centralSignature, 4);
        appendLittle(records_, static_cast<std::uint16_t>(std::max(needed & 0xFF, 20)), 2); // made by MS-DOS
        appendLittle(records_, needed, 2);
        appendLittle(records_, entry.flags, 2);
        appendLittle(records_, entry.method, 2);
        appendLittle(records_, entry.time, 2);
        appendLittle(records_, entry.date, 2);
        appendLittle(records_, checked.crc, 4);
        appendLittle(records_, compressedSize, 4);
        appendLittle(records_, size, 4);
        appendLittle(records_, entry.name.size(), 2);
        appendLittle(records_, extra.size(), 2);
        appendLittle(records_, 0, 2 + 2 + 2); // comment, disk, internal attributes
        appendLittle(records_, folder ? 0x10 : 0, 4);
        appendLittle(records_, localOffset, 4);
        records_ += entry.name;
        records_ += extra;
        ++count_;
    }

    // The directory and its end records, for a directory written at offset.
    std::string finish(std::uint64_t offset) const {
        std::string out = records_;
        const std::uint64_t size = records_.size();
        const bool zip64 = count_ >= 0xFFFF || size >= sizeUnknown || offset >= sizeUnknown || endsLikeALocator();
        if (zip64) {
            const std::uint64_t zip64End = offset + size;
            appendLittle(out, zip64EndSignature, 4);
            appendLittle(out, 44, 8);
            appendLittle(out, 45, 2);
            appendLittle(out, 45, 2);
            appendLittle(out, 0, 4 + 4);
            appendLittle(out, count_, 8);
            appendLittle(out, count_, 8);
            appendLittle(out, size, 8);
            appendLittle(out, offset, 8);
            appendLittle(out, zip64LocatorSignature, 4);
            appendLittle(out, 0, 4);
            appendLittle(out, zip64End, 8);
            appendLittle(out, 1, 4);
        }
        appendLittle(out, endSignature, 4);
        appendLittle(out, 0, 2 + 2);
        appendLittle(out, std::min<std::uint64_t>(count_, 0xFFFF), 2);
        appendLittle(out, std::min<std::uint64_t>(count_, 0xFFFF), 2);
        appendLittle(out, std::min<std::uint64_t>(size, sizeUnknown), 4);
        appendLittle(out, std::min<std::uint64_t>(offset, sizeUnknown), 4);
        appendLittle(out, 0, 2);
        return out;
    }

private:
    // Whether the directory's last 20 bytes start with the zip64 locator's
    // signature (a CRC, an offset or a time can spell it): readers take them
    // for a locator, so a real one must stand there.
    bool endsLikeALocator() const {
        constexpr std::size_t locatorSize = 20;
        return records_.size() >= locatorSize &&
               readLittle(reinterpret_cast<const unsigned char*>(records_.data()) + records_.size() - locatorSize, 4) ==
                   zip64LocatorSignature;
    }

    // A value as the fixed field holds it, its zip64 form appended when it
    // does not fit.
    static std::uint32_t field(std::uint64_t value, std::string& zip64) {
        if (value < sizeUnknown) {
            return static_cast<std::uint32_t>(value);
        }
        appendLittle(zip64, value, 8);
        return sizeUnknown;
    }

    // The local extra field without its zip64 part, whose values are the
    // local header's; the central one gets its own.
    static std::string extraWithoutZip64(const std::string& extra) {
        std::string kept;
        const auto* bytes = reinterpret_cast<const unsigned char*>(extra.data());
        std::size_t at = 0;
        while (extra.size() - at >= 4) {
            const std::size_t length = 4 + static_cast<std::size_t>(readLittle(bytes + at + 2, 2));
            if (readLittle(bytes + at, 2) != zip64Field) {
                kept.append(extra, at, length);
            }
            at += length;
        }
        return kept;
    }

    std::string records_;
    std::uint64_t count_ = 0;
};

// What the walk meets where it looks for the next record.
struct NextRecord {
    bool found = false;
    std::uint64_t offset = 0;
    std::uint32_t signature = 0;
};

// The first record signature at or after from; each byte looked at once.
NextRecord nextRecord(Input& input, std::uint64_t from) {
    NextRecord next;
    while (input.available(from, 4) == 4) {
        const std::size_t length = input.available(from, pieceSize);
        const unsigned char* bytes = input.at(from, length);
        if (bytes == nullptr) {
            return next;
        }
        for (const unsigned char* at = bytes; at + 4 <= bytes + length; ++at) {
            at = static_cast<const unsigned char*>(std::memchr(at, 'P', static_cast<std::size_t>(bytes + length - 3 - at)));
            if (at == nullptr) {
                break;
            }
            const auto signature = static_cast<std::uint32_t>(readLittle(at, 4));
            if (isRecordSignature(signature)) {
                next = {true, from + static_cast<std::uint64_t>(at - bytes), signature};
                return next;
            }
        }
        from += length - 3;
    }
    return next;
}

// The sizes a sound central directory lists for the entries that end in a
// data descriptor, by where their local headers start in the input (the
// directory's offsets moved by any data before the archive). A directory
// any part of which does not parse lists nothing.
class ListedEntries {
public:
    explicit ListedEntries(Input& input) {
        if (!read(input)) {
            listed_.clear();
        }
        std::sort(listed_.begin(), listed_.end(),
                  [](const ListedSizes& a, const ListedSizes& b) { return a.localOffset < b.localOffset; });
    }

    // What the directory lists for the entry, or null.
    const ListedSizes* find(const LocalEntry& entry) const {
        const auto found = std::lower_bound(
            listed_.begin(), listed_.end(), entry.start,
            [](const ListedSizes& listed, std::uint64_t offset) { return listed.localOffset < offset; });
        if (found == listed_.end() || found->localOffset != entry.start ||
            found->nameCrc !=
                crc32(0, reinterpret_cast<const Bytef*>(entry.name.data()), static_cast<uInt>(entry.name.size()))) {
            return nullptr;
        }
        return &*found;
    }

private:
    struct Directory {
        std::uint64_t start = 0;
        std::uint64_t end = 0;
        std::uint64_t count = 0;
        std::uint64_t shift = 0;
    };

    // The directory the end record names, which must end where the end
    // record (or its zip64 end record) starts.
    static bool locate(Input& input, Directory& directory) {
        const std::uint64_t size = input.size();
        const std::uint64_t tailStart = size - std::min<std::uint64_t>(size, 22 + 0xFFFF);
        const unsigned char* tail = input.at(tailStart, static_cast<std::size_t>(size - tailStart));
        std::uint64_t end = size;
        for (std::uint64_t at = size; tail != nullptr && at >= tailStart + 22 && end == size; --at) {
            const unsigned char* record = tail + (at - 22 - tailStart);
            if (readLittle(record, 4) == endSignature && readLittle(record + 20, 2) == size - at) {
                end = at - 22;
            }
        }
        if (end == size) {
            return false;
        }
        const unsigned char* record = tail + (end - tailStart);
        directory.count = readLittle(record + 10, 2);
        std::uint64_t length = readLittle(record + 12, 4);
        std::uint64_t offset = readLittle(record + 16, 4);
        constexpr std::uint64_t zip64Records = 56 + 20;
        const unsigned char* zip64End = end >= zip64Records ? input.at(end - zip64Records, zip64Records) : nullptr;
        if (zip64End != nullptr && readLittle(zip64End, 4) == zip64EndSignature &&
            readLittle(zip64End + 56, 4) == zip64LocatorSignature) {
            end -= zip64Records;
            directory.count = readLittle(zip64End + 32, 8);
            length = readLittle(zip64End + 40, 8);
            offset = readLittle(zip64End + 48, 8);
        }
        if (length > end || offset > end - length) {
            return false;
        }
        directory = {end - length, end, directory.count, end - length - offset};
        return true;
    }

    bool read(Input& input) {
        Directory directory;
        if (!locate(input, directory)) {
            return false;
        }
        std::uint64_t records = 0;
        for (std::uint64_t at = directory.start; at < directory.end; ++records) {
            const unsigned char* fixed = input.at(at, 46);
            if (fixed == nullptr || readLittle(fixed, 4) != centralSignature) {
                return false;
            }
            const std::size_t nameLength = readLittle(fixed + 28, 2);
            const std::size_t extraLength = readLittle(fixed + 30, 2);
            const std::size_t length = 46 + nameLength + extraLength + readLittle(fixed + 32, 2);
            const unsigned char* record = input.at(at, length);
            if (record == nullptr || length > directory.end - at || !add(record, nameLength, extraLength, directory)) {
                return false;
            }
            at += length;
        }
        return records == directory.count || (directory.count == (records & 0xFFFF));
    }

    // Notes a central record's sizes when its entry ends in a descriptor.
    bool add(const unsigned char* record, std::size_t nameLength, std::size_t extraLength, const Directory& directory) {
        ListedSizes listed;
        listed.crc = static_cast<std::uint32_t>(readLittle(record + 16, 4));
        listed.compressedSize = readLittle(record + 20, 4);
        listed.size = readLittle(record + 24, 4);
        listed.localOffset = readLittle(record + 42, 4);
        const unsigned char* extra = record + 46 + nameLength;
        for (std::size_t at = 0; at + 4 <= extraLength;) {
            const std::size_t length = readLittle(extra + at + 2, 2);
            if (length > extraLength - at - 4 ||
                (readLittle(extra + at, 2) == zip64Field && !readCentralZip64(listed, extra + at + 4, length))) {
                return false;
            }
            at += 4 + length;
        }
        if (listed.localOffset > std::numeric_limits<std::uint64_t>::max() - directory.shift) {
            return false;
        }
        listed.localOffset += directory.shift;
        listed.nameCrc = static_cast<std::uint32_t>(crc32(0, record + 46, static_cast<uInt>(nameLength)));
        if ((readLittle(record + 8, 2) & descriptorFlag) != 0) {
            listed_.push_back(listed);
        }
        return true;
    }

    // A central zip64 field holds, in this order, the values whose fixed
    // fields are 0xFFFFFFFF.
    static bool readCentralZip64(ListedSizes& listed, const unsigned char* value, std::size_t length) {
        std::size_t at = 0;
        for (std::uint64_t* field : {&listed.size, &listed.compressedSize, &listed.localOffset}) {
            if (*field == sizeUnknown) {
                if (length - at < 8) {
                    return false;
                }
                *field = readLittle(value + at, 8);
                at += 8;
            }
        }
        return true;
    }

    std::vector<ListedSizes> listed_;
};

class Walk {
public:
    Walk(Input& input, const RecoverySink& sink, RecoveryReport& report)
        : input_(input), sink_(sink), report_(report), listed_(input) {}

    ErrorCode run() {
        report_.inputSize = input_.size();
        std::uint64_t at = 0;
        Step step = Step::Next;
        while (step == Step::Next) {
            step = stepFrom(at);
        }
        if (step == Step::Failed) {
            return failure_;
        }
        if (!seenEntry_) {
            return ErrorCode::NotZipArchive;
        }
        const std::string directory = central_.finish(written_);
        return sink_(directory.data(), directory.size()) ? ErrorCode::NoError : ErrorCode::WriteError;
    }

private:
    enum class Step { Next, Done, Failed };

    Step failed(ErrorCode error) {
        failure_ = input_.failed() ? ErrorCode(ErrorCode::ReadError) : error;
        return Step::Failed;
    }

    // Handles the record found at or after at, and moves at past it.
    Step stepFrom(std::uint64_t& at) {
        const NextRecord next = nextRecord(input_, at);
        if (input_.failed()) {
            return failed(ErrorCode::ReadError);
        }
        if (!next.found) {
            report_.cut = seenEntry_;
            return Step::Done;
        }
        if (next.signature != localSignature) {
            if (!seenEntry_) {
                at = next.offset + 1;
                return Step::Next;
            }
            readEnd(next);
            return Step::Done;
        }
        LocalEntry entry;
        const HeaderRead header = readLocalHeader(input_, next.offset, entry);
        if (header == HeaderRead::Implausible) {
            at = next.offset + 1;
            return Step::Next;
        }
        if (!seenEntry_) {
            report_.prefixBytes = next.offset;
            seenEntry_ = true;
        }
        entry.listed = listed_.find(entry);
        const Checked checked = header == HeaderRead::Cut ? cut() : checkEntry(input_, entry);
        if (input_.failed()) {
            return failed(ErrorCode::ReadError);
        }
        if (checked.kind == Checked::Cut) {
            report_.cut = true;
            report_.lost.push_back({entry.name, entry.start, "the archive ends inside it"});
            return Step::Done;
        }
        if (checked.kind == Checked::Lost) {
            report_.lost.push_back({entry.name, entry.start, checked.reason});
        } else if (!keep(entry, checked)) {
            return failed(ErrorCode::WriteError);
        }
        at = checked.end;
        return Step::Next;
    }

    // The count of the last end record after the central directory, which
    // is not read: one whose comment ends within the input, and, for a
    // count of 0xFFFF, the zip64 end record its locator points at. A count
    // no input of this length could hold is no count. None found: the input
    // is cut.
    void readEnd(const NextRecord& first) {
        bool found = false;
        for (NextRecord next = first; next.found; next = nextRecord(input_, next.offset + 1)) {
            const unsigned char* end = next.signature == endSignature ? input_.at(next.offset, 22) : nullptr;
            if (end != nullptr && next.offset + 22 + readLittle(end + 20, 2) <= input_.size()) {
                found = true;
                report_.listedEntries = endCount(next.offset, readLittle(end + 10, 2));
            }
        }
        report_.cut = !found;
        if (report_.listedEntries > input_.size() / (localHeaderSize + 46)) {
            report_.listedEntries = 0;
        }
    }

    // The count of entries an end record at offset gives.
    std::uint64_t endCount(std::uint64_t offset, std::uint64_t count) {
        const unsigned char* locator = count == 0xFFFF && offset >= 20 ? input_.at(offset - 20, 20) : nullptr;
        if (locator == nullptr || readLittle(locator, 4) != 0x07064b50) {
            return count;
        }
        const std::uint64_t zip64Offset = readLittle(locator + 8, 8);
        const unsigned char* zip64End = zip64Offset < offset ? input_.at(zip64Offset, 56) : nullptr;
        return zip64End != nullptr && readLittle(zip64End, 4) == zip64EndSignature ? readLittle(zip64End + 32, 8) : count;
    }

    // Copies the entry's record as it stands, but for the values a data
    // descriptor gave, and notes it for the directory.
    bool keep(const LocalEntry& entry, const Checked& checked) {
        const std::uint64_t offset = written_;
        const std::string header = headerWithValues(entry, checked);
        if (!sink_(header.data(), header.size())) {
            return false;
        }
        written_ += header.size();
        for (std::uint64_t from = entry.start + header.size(); from < checked.end;) {
            const auto piece = static_cast<std::size_t>(std::min<std::uint64_t>(checked.end - from, pieceSize));
            const unsigned char* bytes = input_.at(from, piece);
            if (bytes == nullptr || !sink_(reinterpret_cast<const char*>(bytes), piece)) {
                return false;
            }
            from += piece;
            written_ += piece;
        }
        if (!checked.descriptor.empty() && !sink_(checked.descriptor.data(), checked.descriptor.size())) {
            return false;
        }
        written_ += checked.descriptor.size();
        central_.add(entry, checked, offset);
        ++report_.recovered;
        if ((entry.flags & encryptedFlag) != 0) {
            ++report_.unchecked;
        }
        return true;
    }

    // The fixed part of the entry's local header. One that leaves its CRC and
    // sizes to a data descriptor gets them written in when they fit, so
    // that it agrees with the new central record: libzip, choosing among
    // end records (one may stand inside an entry's data), prefers the
    // central directory its local headers agree with.
    std::string headerWithValues(const LocalEntry& entry, const Checked& checked) {
        const unsigned char* fixed = input_.at(entry.start, localHeaderSize);
        std::string header(reinterpret_cast<const char*>(fixed), localHeaderSize);
        if (headerTakesValues(entry, checked)) {
            std::string values;
            appendLittle(values, checked.crc, 4);
            appendLittle(values, checked.compressedSize, 4);
            appendLittle(values, checked.size, 4);
            header.replace(14, 12, values);
        }
        return header;
    }

    Input& input_;
    const RecoverySink& sink_;
    RecoveryReport& report_;
    CentralDirectory central_;
    const ListedEntries listed_;
    std::uint64_t written_ = 0;
    bool seenEntry_ = false;
    ErrorCode failure_;
};

ErrorCode walk(Input& input, const RecoverySink& sink, RecoveryReport& report) {
    report = RecoveryReport();
    return Walk(input, sink, report).run();
}

} // namespace

bool RecoveryReport::lostAnything() const {
    return !lost.empty() || cut || listedEntries > recovered;
}

std::string RecoveryReport::summary() const {
    const std::uint64_t seen = std::max<std::uint64_t>(recovered + lost.size(), listedEntries);
    const char* noun = seen == 1 ? "entry" : "entries";
    std::string text;
    if (!lostAnything()) {
        text = "recovered " + std::string(recovered == 1 ? "the " : "all ") + std::to_string(recovered) + " " + noun;
    } else {
        text = "recovered " + std::to_string(recovered) + " of " + (cut ? "at least " : "") + std::to_string(seen) +
               " " + noun;
    }
    if (cut) {
        text += "; the archive is cut at byte " + std::to_string(inputSize);
    }
    if (unchecked != 0) {
        text += "; " + std::to_string(unchecked) + " encrypted, kept unchecked";
    }
    if (!journal.empty()) {
        text += "; the archive as it was before an unfinished append, byte for byte, read through " + detail::printable(journal);
    }
    return text;
}

namespace {

// Memory that runs out (for a name, the new directory) ends the walk with
// OutOfMemory; what the sink was given stays given.
ErrorCode walkWithinMemory(Input& input, const RecoverySink& sink, RecoveryReport& report) {
    try {
        return walk(input, sink, report);
    } catch (const std::bad_alloc&) {
        return ErrorCode::OutOfMemory;
    }
}

} // namespace

ErrorCode recover(const std::string& path, const RecoverySink& sink, RecoveryReport& report) {
    report = RecoveryReport();
    if (ErrorCode copied = ErrorCode::NoError; detail::recoverThroughJournal(path, sink, report, copied)) {
        return copied;
    }
    detail::FileStatus status;
    std::FILE* file = detail::openRegularFile(path, status);
    if (file == nullptr) {
        return errno == ENOENT ? ErrorCode::NoSuchFile : ErrorCode::OpenFailed;
    }
    std::unique_ptr<FileInput> input;
    try {
        input = std::make_unique<FileInput>(file, static_cast<std::uint64_t>(status.size));
    } catch (const std::bad_alloc&) {
        std::fclose(file);
        return ErrorCode::OutOfMemory;
    }
    return walkWithinMemory(*input, sink, report);
}

ErrorCode recoverFromMemory(const char* bytes, std::size_t size, const RecoverySink& sink, RecoveryReport& report) {
    MemoryInput input(bytes, size);
    return walkWithinMemory(input, sink, report);
}

namespace detail {

namespace {

bool mayRecover(ErrorCode refused) {
    return refused == ErrorCode::NotZipArchive || refused == ErrorCode::Inconsistent;
}

void addHintFor(ErrorReason& reason, const char* start, std::size_t size) {
    if (size < 4 || readLittle(reinterpret_cast<const unsigned char*>(start), 4) != localSignature) {
        return;
    }
    const std::string known = reasonText(reason);
    reason.ownText = (known.empty() ? "" : known + "; ") +
                     "the file starts with an entry but has no usable central directory; recovery may read what "
                     "its local headers hold";
}

} // namespace

void addRecoveryHint(ErrorReason& reason, ErrorCode refused, const std::string& path) {
    FileStatus status;
    std::FILE* file = mayRecover(refused) ? openRegularFile(path, status) : nullptr;
    if (file == nullptr) {
        return;
    }
    char start[4] = {};
    const std::size_t size = std::fread(start, 1, sizeof start, file);
    std::fclose(file);
    addHintFor(reason, start, size);
}

void addRecoveryHint(ErrorReason& reason, ErrorCode refused, const char* start, std::size_t size) {
    if (mayRecover(refused)) {
        addHintFor(reason, start, size);
    }
}

} // namespace detail

} // namespace Zip
