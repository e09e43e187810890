#include "LocalHeaderCheck.h"

#include <algorithm>
#include <cstdio>
#include <map>
#include <optional>
#include <set>

#include <zlib.h>

#include "LittleEndian.h"

namespace Zip::detail {

// The source is opened here and closed by the destructor but not freed, so whoever made it frees
// it, and only after this object is gone.
SourceBytes::SourceBytes(zip_source_t* source) : source_(source) {
    zip_stat_t stat;
    zip_stat_init(&stat);
    // Records are found by counting back from the end, so a source that cannot tell its size is of
    // no use and is left unopened, like a null one.
    if (source_ == nullptr || zip_source_stat(source_, &stat) != 0 || (stat.valid & ZIP_STAT_SIZE) == 0) {
        return;
    }
    open_ = zip_source_open(source_) == 0;
    // A source that cannot be opened looks empty, and read then refuses every request.
    size_ = open_ ? stat.size : 0;
}

SourceBytes::~SourceBytes() {
    if (open_) {
        zip_source_close(source_);
    }
}

bool SourceBytes::read(std::uint64_t offset, void* into, std::size_t length) {
    // The offset is compared first so that the subtraction cannot wrap. With 100 bytes, reading 20
    // at offset 90 is refused because only 10 are left.
    if (!open_ || offset > size_ || length > size_ - offset) {
        return false;
    }
    if (zip_source_seek(source_, static_cast<zip_int64_t>(offset), SEEK_SET) != 0) {
        return false;
    }
    auto* at = static_cast<char*>(into);
    while (length > 0) {
        // A source may deliver fewer bytes than asked, so reading goes on until length is used up.
        // An end or error before that fails the whole read, though into may already be partly
        // overwritten.
        const zip_int64_t n = zip_source_read(source_, at, length);
        if (n <= 0) {
            return false;
        }
        at += n;
        length -= static_cast<std::size_t>(n);
    }
    return true;
}

namespace {

constexpr std::uint32_t localSignature = 0x04034b50;
constexpr std::uint32_t centralSignature = 0x02014b50;
constexpr std::uint32_t endSignature = 0x06054b50;
constexpr std::uint32_t zip64EndSignature = 0x06064b50;
constexpr std::uint32_t zip64LocatorSignature = 0x07064b50;
constexpr std::uint32_t descriptorSignature = 0x08074b50;
constexpr std::size_t localHeaderSize = 30;
constexpr std::size_t centralRecordSize = 46;
constexpr std::size_t endRecordSize = 22;
constexpr std::size_t zip64LocatorSize = 20;
constexpr std::size_t zip64EndSize = 56;
constexpr std::uint16_t zip64Field = 0x0001;
constexpr std::uint16_t unicodePathField = 0x7075;
constexpr std::uint16_t encryptedFlag = 1u << 0;
constexpr std::uint16_t descriptorFlag = 1u << 3;
// A 32-bit field with every bit set says that the real value is in the zip64 field.
constexpr std::uint32_t wide32 = 0xFFFFFFFFu;

std::uint16_t get16(const unsigned char* at) {
    return static_cast<std::uint16_t>(readLittle(at, 2));
}
std::uint32_t get32(const unsigned char* at) {
    return static_cast<std::uint32_t>(readLittle(at, 4));
}
std::uint64_t get64(const unsigned char* at) {
    return readLittle(at, 8);
}

// A well-formed extra field, split into its records. libzip takes up to
// three zero bytes after the last record (Android's alignment padding).
struct ExtraFields {
    bool wellFormed = true;
    const unsigned char* zip64 = nullptr;
    std::size_t zip64Length = 0;
    // The first Info-ZIP Unicode path field, as libzip takes it.
    const unsigned char* unicodePath = nullptr;
    std::size_t unicodePathLength = 0;
};

ExtraFields parseExtra(const unsigned char* data, std::size_t length) {
    ExtraFields fields;
    std::size_t at = 0;
    while (length - at >= 4) {
        const std::uint16_t id = get16(data + at);
        const std::size_t size = get16(data + at + 2);
        if (size > length - at - 4) {
            fields.wellFormed = false;
            return fields;
        }
        if (id == zip64Field && fields.zip64 == nullptr) {
            fields.zip64 = data + at + 4;
            fields.zip64Length = size;
        }
        if (id == unicodePathField && fields.unicodePath == nullptr) {
            fields.unicodePath = data + at + 4;
            fields.unicodePathLength = size;
        }
        at += 4 + size;
    }
    fields.wellFormed = std::all_of(data + at, data + length, [](unsigned char byte) { return byte == 0; });
    return fields;
}

// The next 8 bytes of a zip64 field, when there are 8 more.
bool takeWide(const ExtraFields& fields, std::size_t& at, std::uint64_t& value) {
    // Neither at nor value moves on failure. Successive calls with the same at therefore take the
    // values one after another.
    if (fields.zip64 == nullptr || fields.zip64Length < at + 8) {
        return false;
    }
    value = get64(fields.zip64 + at);
    at += 8;
    return true;
}

struct CentralRecord {
    // The stored bytes, which name the entry in findings.
    std::string name;
    // The UTF-8 name of a Unicode path field (version 1, a CRC-32 of the
    // stored name) that may stand for it: libzip 1.7.3 takes it when it is
    // UTF-8 text without control characters, later releases when it is
    // UTF-8 text. Empty when there is none.
    std::string unicodeName;
    std::uint16_t versionNeeded = 0;
    std::uint16_t flags = 0;
    std::uint16_t method = 0;
    std::uint32_t modified = 0;
    std::uint32_t crc = 0;
    std::uint64_t compressedSize = 0;
    std::uint64_t size = 0;
    std::uint64_t offset = 0;
};

struct CentralDirectory {
    std::uint64_t offset = 0;
    std::uint64_t size = 0;
    // Where the records that end the archive begin: the zip64 end record,
    // or the end record.
    std::uint64_t endRecords = 0;
    // Just past the end record's comment, as its length says.
    std::uint64_t end = 0;
    std::vector<CentralRecord> records;
};

// The name a Unicode path field gives for the stored name, or "".
std::string unicodePathName(const ExtraFields& extra, const std::string& stored) {
    const std::size_t header = 5;
    if (extra.unicodePath == nullptr || extra.unicodePathLength <= header || extra.unicodePath[0] != 1) {
        return std::string();
    }
    const uLong crc =
        crc32(crc32(0L, Z_NULL, 0), reinterpret_cast<const Bytef*>(stored.data()), static_cast<uInt>(stored.size()));
    if (get32(extra.unicodePath + 1) != crc) {
        return std::string();
    }
    return std::string(reinterpret_cast<const char*>(extra.unicodePath + header), extra.unicodePathLength - header);
}

// One central record at data (left bytes there); its length, or 0 when it is
// broken.
std::size_t parseCentralRecord(const unsigned char* data, std::size_t left, CentralRecord& record) {
    if (left < centralRecordSize || get32(data) != centralSignature) {
        return 0;
    }
    const std::size_t nameLength = get16(data + 28);
    const std::size_t extraLength = get16(data + 30);
    const std::size_t total = centralRecordSize + nameLength + extraLength + get16(data + 32);
    if (total > left) {
        return 0;
    }
    record.versionNeeded = get16(data + 6);
    record.flags = get16(data + 8);
    record.method = get16(data + 10);
    record.modified = get32(data + 12);
    record.crc = get32(data + 16);
    record.compressedSize = get32(data + 20);
    record.size = get32(data + 24);
    record.offset = get32(data + 42);
    record.name.assign(reinterpret_cast<const char*>(data + centralRecordSize), nameLength);
    // The zip64 field holds, in this order, each value whose 32-bit field is full.
    const ExtraFields extra = parseExtra(data + centralRecordSize + nameLength, extraLength);
    record.unicodeName = unicodePathName(extra, record.name);
    std::size_t at = 0;
    for (std::uint64_t* value : {&record.size, &record.compressedSize, &record.offset}) {
        if (*value == wide32 && !takeWide(extra, at, *value)) {
            return 0;
        }
    }
    return total;
}

// The zip64 end record the locator before the end record at endAt points to.
bool readZip64End(ArchiveBytes& bytes, std::uint64_t endAt, CentralDirectory& directory, std::uint64_t& entries) {
    unsigned char locator[zip64LocatorSize];
    // The locator lies directly before the end record. Without 20 bytes there, the subtraction
    // would wrap, so that is tested first.
    if (endAt < zip64LocatorSize || !bytes.read(endAt - zip64LocatorSize, locator, sizeof locator) ||
        get32(locator) != zip64LocatorSignature) {
        return false;
    }
    const std::uint64_t recordAt = get64(locator + 8);
    unsigned char record[zip64EndSize];
    if (!bytes.read(recordAt, record, sizeof record) || get32(record) != zip64EndSignature) {
        return false;
    }
    // Nothing is assigned until both signatures have matched, so after a false return the caller's
    // entry count from the plain end record still stands.
    entries = get64(record + 32);
    directory.size = get64(record + 40);
    directory.offset = get64(record + 48);
    directory.endRecords = recordAt;
    return true;
}

// The central directory that the end record at endAt describes, or nothing.
std::optional<CentralDirectory> readDirectory(ArchiveBytes& bytes, std::uint64_t endAt) {
    unsigned char end[endRecordSize];
    if (!bytes.read(endAt, end, sizeof end) || get32(end) != endSignature) {
        return std::nullopt;
    }
    CentralDirectory directory;
    // The comment's length is taken as stated and not checked against the archive's size; run
    // compares this end with the real one.
    directory.end = endAt + endRecordSize + get16(end + 20);
    std::uint64_t entries = get16(end + 10);
    // When a zip64 end record is found, its count, size and offset replace those of the end
    // record, whether or not the latter are full.
    if (!readZip64End(bytes, endAt, directory, entries)) {
        directory.size = get32(end + 12);
        directory.offset = get32(end + 16);
        directory.endRecords = endAt;
    }
    // The directory must end at or before the records that close the archive. This also bounds the
    // allocation below by the archive's size, and checkDirectoryPlace relies on it for its
    // subtraction.
    if (directory.offset > directory.endRecords || directory.size > directory.endRecords - directory.offset) {
        return std::nullopt;
    }
    std::vector<unsigned char> records(static_cast<std::size_t>(directory.size));
    if (!records.empty() && !bytes.read(directory.offset, records.data(), records.size())) {
        return std::nullopt;
    }
    // By the bytes, not the count: Info-ZIP stores the count modulo 65536.
    for (std::size_t at = 0; at < records.size();) {
        CentralRecord record;
        const std::size_t length = parseCentralRecord(records.data() + at, records.size() - at, record);
        // A parsed record is at least 46 bytes long, so the loop always advances. One broken
        // record, or stray bytes after the last, rejects the whole directory.
        if (length == 0) {
            return std::nullopt;
        }
        directory.records.push_back(std::move(record));
        at += length;
    }
    // With 70000 entries a plain end record may say 4464, and 70000 % 65536 is 4464 too, so the
    // directory is accepted.
    if (directory.records.size() % 65536 != entries % 65536) {
        return std::nullopt;
    }
    return directory;
}

// Whether the directory holds libzip's entries, in libzip's order: each
// under its stored name, or the one its Unicode path field gives where
// libzip took that.
bool isLibzipsDirectory(zip_t* za, const CentralDirectory& directory) {
    const zip_int64_t count = zip_get_num_entries(za, ZIP_FL_UNCHANGED);
    if (count < 0 || static_cast<std::uint64_t>(count) != directory.records.size()) {
        return false;
    }
    for (std::size_t index = 0; index < directory.records.size(); ++index) {
        zip_stat_t stat;
        zip_stat_init(&stat);
        const CentralRecord& record = directory.records[index];
        if (zip_stat_index(za, index, ZIP_FL_UNCHANGED | ZIP_FL_ENC_RAW, &stat) != 0 || stat.name == nullptr ||
            (record.name != stat.name && (record.unicodeName.empty() || record.unicodeName != stat.name)) ||
            record.compressedSize != stat.comp_size || record.size != stat.size) {
            return false;
        }
    }
    return true;
}

// The directory libzip read: of the end records in the archive's last 64 KiB
// and a bit, the one nearest the end whose directory holds libzip's entries.
std::optional<CentralDirectory> findLibzipsDirectory(zip_t* za, ArchiveBytes& bytes) {
    const std::uint64_t size = bytes.size();
    // An end record's comment has a 16-bit length, so the record starts at most 65535 + 22 = 65557
    // bytes before the end when nothing follows it. For an archive of 100000 bytes the tail starts
    // at 34443.
    const std::uint64_t tailSize = std::min<std::uint64_t>(size, 65535 + endRecordSize);
    std::vector<unsigned char> tail(static_cast<std::size_t>(tailSize));
    if (tail.size() < endRecordSize || !bytes.read(size - tailSize, tail.data(), tail.size())) {
        return std::nullopt;
    }
    // The test lowers at before the body runs, so the first place tried is the last where a whole
    // end record fits, and the final one is 0. A tail of exactly 22 bytes is tried once.
    for (std::size_t at = tail.size() - endRecordSize + 1; at-- > 0;) {
        if (get32(tail.data() + at) != endSignature) {
            continue;
        }
        std::optional<CentralDirectory> directory = readDirectory(bytes, size - tailSize + at);
        // The signature's bytes may also occur inside a comment or an entry's data. Such a place
        // fails to parse or holds other entries, and the search goes on towards the front.
        if (directory && isLibzipsDirectory(za, *directory)) {
            return directory;
        }
    }
    return std::nullopt;
}

// Where an entry lies: from its local header to the end of its data, and
// the data descriptor that may follow.
struct Span {
    std::uint64_t start = 0;
    std::uint64_t dataEnd = 0;
    // Kept apart from dataEnd because it is inferred from the bytes and the header. Only notes
    // about gaps depend on it; overlaps are judged by dataEnd.
    std::size_t descriptorSize = 0;
    std::size_t index = 0;
};

// Findings of one kind about many entries, told once.
class NoteTally {
public:
    void add(const std::string& kind, const std::string& name) {
        // A new kind starts with a count of zero, so the name stored is that of the first entry
        // added, which is the earliest in the directory.
        auto& [count, first] = tally[kind];
        if (count++ == 0) {
            first = name;
        }
    }
    void tell(std::vector<std::string>& notes) const {
        for (const auto& [kind, seen] : tally) {
            // One entry is told by its name. Three with another time become "3 entries: the local
            // header has another modification time (the first: a.txt)". Kinds come out in
            // alphabetical order, as the map keeps them.
            notes.push_back(seen.first == 1 ? seen.second + ": the local header " + kind
                                            : std::to_string(seen.first) + " entries: the local header " + kind +
                                                  " (the first: " + seen.second + ")");
        }
    }

private:
    std::map<std::string, std::pair<std::size_t, std::string>> tally;
};

std::string hex(std::uint32_t value) {
    char text[16];
    std::snprintf(text, sizeof text, "%08x", static_cast<unsigned>(value));
    return text;
}

std::string versionText(std::uint16_t version) {
    // The low byte holds ten times the version, so 45 gives "4.5", and 0x032D, whose low byte is
    // also 45, gives the same.
    const unsigned number = version & 0xFFu;
    return std::to_string(number / 10) + "." + std::to_string(number % 10);
}

// What the local header says of the entry's data, zip64 fields applied.
struct LocalRecord {
    std::uint16_t versionNeeded = 0;
    std::uint16_t flags = 0;
    std::uint16_t method = 0;
    std::uint32_t modified = 0;
    std::uint32_t crc = 0;
    std::uint64_t compressedSize = 0;
    std::uint64_t size = 0;
    bool wide = false;
    // Sizes of 0xFFFFFFFF before a data descriptor with no zip64 field to
    // give them: only the descriptor tells them, in 4 or 8 bytes each.
    bool sizesInDescriptor = false;
    std::string name;
    std::uint64_t dataStart = 0;
};

// The sizes a local header gives as 0xFFFFFFFF, from its zip64 field; a
// fault's text when they are not there.
std::string applyWideSizes(const ExtraFields& extra, LocalRecord& local) {
    if (local.size != wide32 && local.compressedSize != wide32) {
        return std::string();
    }
    if (extra.zip64 == nullptr && (local.flags & descriptorFlag) != 0) {
        // Streamed, as libzip writes it: a reader takes the sizes from the
        // descriptor.
        local.sizesInDescriptor = true;
        local.size = local.size == wide32 ? 0 : local.size;
        local.compressedSize = local.compressedSize == wide32 ? 0 : local.compressedSize;
        return std::string();
    }
    // Here the zip64 field holds both sizes, though writers differ.
    std::size_t at = 0;
    std::uint64_t size = 0;
    const bool both = extra.zip64Length >= 16;
    if ((local.size == wide32 || both) && !takeWide(extra, at, size)) {
        return "the local header's zip64 field is missing";
    }
    local.size = local.size == wide32 ? size : local.size;
    if (local.compressedSize == wide32 && !takeWide(extra, at, local.compressedSize)) {
        return "the local header's zip64 field is missing";
    }
    return std::string();
}

// Reads the local header at offset; a fault's text when it is not one.
std::string readLocal(ArchiveBytes& bytes, std::uint64_t offset, LocalRecord& local) {
    unsigned char header[localHeaderSize];
    if (!bytes.read(offset, header, sizeof header) || get32(header) != localSignature) {
        return "no local header at offset " + std::to_string(offset);
    }
    local.versionNeeded = get16(header + 4);
    local.flags = get16(header + 6);
    local.method = get16(header + 8);
    local.modified = get32(header + 10);
    local.crc = get32(header + 14);
    local.compressedSize = get32(header + 18);
    local.size = get32(header + 22);
    const std::size_t nameLength = get16(header + 26);
    const std::size_t extraLength = get16(header + 28);
    std::vector<unsigned char> variable(nameLength + extraLength);
    if (!variable.empty() && !bytes.read(offset + localHeaderSize, variable.data(), variable.size())) {
        return "the local header runs past the end of the archive";
    }
    local.name.assign(reinterpret_cast<const char*>(variable.data()), nameLength);
    local.dataStart = offset + localHeaderSize + variable.size();
    const ExtraFields extra = parseExtra(variable.data() + nameLength, extraLength);
    if (!extra.wellFormed) {
        return "the local header's extra field is malformed";
    }
    if (const std::string missing = applyWideSizes(extra, local); !missing.empty()) {
        return missing;
    }
    local.wide = extra.zip64 != nullptr;
    return std::string();
}

// A field of the local header against the central directory's: what a
// reader led by the local header would be told otherwise.
std::string sizesFault(const LocalRecord& local, const CentralRecord& central) {
    // The first difference found is the only one reported for the entry.
    if (local.compressedSize != central.compressedSize) {
        return "the local header gives " + std::to_string(local.compressedSize) +
               " compressed bytes, the central directory " + std::to_string(central.compressedSize);
    }
    if (local.size != central.size) {
        return "the local header gives " + std::to_string(local.size) + " bytes, the central directory " +
               std::to_string(central.size);
    }
    if (local.crc != central.crc) {
        return "the local header gives CRC-32 " + hex(local.crc) + ", the central directory " + hex(central.crc);
    }
    return std::string();
}

std::string localFault(const LocalRecord& local, const CentralRecord& central, NoteTally& notes) {
    // Differences that would give a reader another entry, method or encryption come first and end
    // the comparison, so an entry with such a fault adds no notes.
    if (local.name != central.name) {
        return "the local header names another entry, " + local.name;
    }
    if (local.method != central.method) {
        return "the local header gives method " + std::to_string(local.method) + ", the central directory " +
               std::to_string(central.method);
    }
    if ((local.flags & encryptedFlag) != (central.flags & encryptedFlag)) {
        return (local.flags & encryptedFlag) != 0 ? "the local header says encrypted, the central directory not"
                                                  : "the central directory says encrypted, the local header not";
    }
    if (local.modified != central.modified) {
        notes.add("has another modification time", central.name);
    }
    // The version is the low byte; some writers put a system in the high one.
    if ((local.versionNeeded & 0xFF) > (central.versionNeeded & 0xFF)) {
        // The versions are part of the kind, so entries are counted together only when both
        // numbers agree. A local 45 against a central 20 reads "needs zip version 4.5, the central
        // directory 2.0".
        notes.add("needs zip version " + versionText(local.versionNeeded) + ", the central directory " +
                      versionText(central.versionNeeded),
                  central.name);
    }
    // Before a data descriptor each of the local header's sizes and CRC-32
    // may be zero (writers differ in which), or anything: readers of the
    // stream take them from the descriptor.
    if ((local.flags & descriptorFlag) != 0) {
        // Zero means not given. Against a central size of 120, a local 0 or 120 passes, while 119
        // is noted.
        const auto differs = [](std::uint64_t given, std::uint64_t expected) {
            return given != 0 && given != expected;
        };
        if (differs(local.crc, central.crc) || differs(local.compressedSize, central.compressedSize) ||
            differs(local.size, central.size)) {
            notes.add("gives other sizes or CRC-32 before its data descriptor", central.name);
        }
        return std::string();
    }
    return sizesFault(local, central);
}

// The data descriptor's length after an entry's data: with or without its
// signature, sizes of 4 or 8 bytes (8 with a zip64 field in the local
// header; without one that could give them, 8 where those are the central
// directory's sizes, as libzip 1.11 reads them).
std::size_t descriptorSize(ArchiveBytes& bytes, const LocalRecord& local, const CentralRecord& central,
                           std::uint64_t dataEnd) {
    if ((local.flags & descriptorFlag) == 0) {
        return 0;
    }
    unsigned char signature[4];
    const bool hasSignature =
        bytes.read(dataEnd, signature, sizeof signature) && get32(signature) == descriptorSignature;
    const std::size_t start = hasSignature ? 4 : 0;
    bool wideSizes = local.wide;
    if (local.sizesInDescriptor) {
        unsigned char sizes[16];
        wideSizes = bytes.read(dataEnd + start + 4, sizes, sizeof sizes) && get64(sizes) == central.compressedSize &&
                    get64(sizes + 8) == central.size;
    }
    return start + 4 + (wideSizes ? 16 : 8);
}

class Checker {
public:
    // Only references are kept, so the bytes and the directory must outlive the checker.
    Checker(ArchiveBytes& bytes, const CentralDirectory& directory) : bytes(bytes), directory(directory) {}

    // The order matters: checkEntry fills the spans that checkSpans walks, and the tallied notes
    // can be told only once all entries have been seen. Findings and spans accumulate, so a
    // checker serves for one run.
    LayoutFindings run() {
        for (std::size_t index = 0; index < directory.records.size(); ++index) {
            checkEntry(index);
        }
        checkSpans();
        checkNames();
        notes.tell(findings.notes);
        const std::uint64_t size = bytes.size();
        if (directory.end < size) {
            findings.notes.push_back(std::to_string(size - directory.end) + " bytes after the end of the archive");
        }
        return findings;
    }

private:
    const std::string& name(std::size_t index) const { return directory.records[index].name; }

    void checkEntry(std::size_t index) {
        const CentralRecord& central = directory.records[index];
        LocalRecord local;
        if (const std::string unreadable = readLocal(bytes, central.offset, local); !unreadable.empty()) {
            findings.faults.push_back(central.name + ": " + unreadable);
            return;
        }
        // A header that disagrees still takes its place among the spans.
        if (const std::string fault = localFault(local, central, notes); !fault.empty()) {
            findings.faults.push_back(central.name + ": " + fault);
        }
        Span span;
        span.start = central.offset;
        span.dataEnd = local.dataStart + central.compressedSize;
        span.descriptorSize = descriptorSize(bytes, local, central, span.dataEnd);
        span.index = index;
        spans.push_back(span);
    }

    void checkSpans() {
        // Directory order need not be the order in the file. Sorting by start lets one pass find
        // overlaps and gaps.
        std::sort(spans.begin(), spans.end(), [](const Span& a, const Span& b) { return a.start < b.start; });
        std::uint64_t padding = 0;
        std::size_t gaps = 0;
        std::uint64_t reached = 0;
        const Span* furthest = nullptr;
        for (const Span& span : spans) {
            if (furthest == nullptr && span.start > 0) {
                findings.notes.push_back(std::to_string(span.start) + " bytes before the first entry");
            }
            // The comparison is with the entry reaching furthest, not the previous one. With spans
            // 0-100, 10-40 and 50-90, the third is clear of the second but lies inside the first.
            // Two records pointing to one header are caught as well, since dataEnd is at least 30
            // past start.
            if (furthest != nullptr && span.start < furthest->dataEnd) {
                findings.faults.push_back("entries overlap: " + name(furthest->index) + " and " + name(span.index));
            } else if (furthest != nullptr && span.start > reached) {
                // If data ends at 100 and a 16-byte descriptor follows, reached is 116, and an
                // entry at 120 adds 4 bytes of padding. An entry starting between 100 and 116 is
                // neither an overlap nor a gap.
                padding += span.start - reached;
                ++gaps;
            }
            if (furthest == nullptr || span.dataEnd > furthest->dataEnd) {
                // The pointer stays valid because spans is neither reordered nor extended after
                // the sort.
                furthest = &span;
            }
            reached = std::max(reached, span.dataEnd + span.descriptorSize);
        }
        if (gaps > 0) {
            findings.notes.push_back(std::to_string(padding) + " bytes of padding in " + std::to_string(gaps) +
                                     (gaps == 1 ? " gap" : " gaps") + " between entries");
        }
        checkDirectoryPlace(furthest, reached);
    }

    void checkDirectoryPlace(const Span* furthest, std::uint64_t reached) {
        // Spans are absent when the archive has no entries or no local header could be read;
        // furthest is then null and only the place of the end records is checked.
        if (furthest != nullptr && furthest->dataEnd > directory.offset) {
            findings.faults.push_back(name(furthest->index) + ": the entry overlaps the central directory");
        } else if (furthest != nullptr && reached < directory.offset) {
            findings.notes.push_back(std::to_string(directory.offset - reached) +
                                     " bytes between the last entry and the central directory");
        }
        const std::uint64_t directoryEnd = directory.offset + directory.size;
        // The end here is the zip64 end record when there is one, so that record and its locator
        // are not counted as stray bytes.
        if (directoryEnd < directory.endRecords) {
            findings.notes.push_back(std::to_string(directory.endRecords - directoryEnd) +
                                     " bytes between the central directory and its end record");
        }
    }

    void checkNames() {
        std::set<std::string> seen;
        std::set<std::string> repeated;
        for (const CentralRecord& record : directory.records) {
            // The second set is reached only for a name already seen and accepts it once, so a
            // name used three times gives a single note.
            if (!seen.insert(record.name).second && repeated.insert(record.name).second) {
                findings.notes.push_back("more than one entry is named " + record.name +
                                         "; a look-up by name finds the first");
            }
        }
    }

    ArchiveBytes& bytes;
    const CentralDirectory& directory;
    LayoutFindings findings;
    NoteTally notes;
    std::vector<Span> spans;
};

} // namespace

LayoutFindings checkLocalHeaders(zip_t* za, ArchiveBytes& bytes) {
    // An archive without entries may have no bytes to look at, such as an empty file, which libzip
    // opens as an empty archive. No end record is expected then.
    if (bytes.size() < endRecordSize && zip_get_num_entries(za, ZIP_FL_UNCHANGED) == 0) {
        return LayoutFindings{};
    }
    // Faults about entries would mean nothing if they came from a directory other than the one
    // libzip uses, so a failed search is itself the fault.
    const std::optional<CentralDirectory> directory = findLibzipsDirectory(za, bytes);
    if (!directory) {
        LayoutFindings findings;
        findings.faults.push_back("the central directory cannot be found where libzip read it");
        return findings;
    }
    return Checker(bytes, *directory).run();
}

LayoutFindings checkLocalHeadersThrough(zip_t* za, zip_source_t* source) {
    LayoutFindings findings;
    {
        SourceBytes bytes(source);
        findings = checkLocalHeaders(za, bytes);
    }
    zip_source_free(source);
    return findings;
}

LayoutFindings checkLocalHeaders(zip_t* za, const std::string& path, std::uint64_t start) {
    return checkLocalHeadersThrough(za, zip_source_file_create(path.c_str(), start, -1, nullptr));
}

LayoutFindings checkLocalHeaders(zip_t* za, const char* data, std::size_t size) {
    return checkLocalHeadersThrough(za, zip_source_buffer_create(data, size, 0, nullptr));
}

ErrorReason layoutFailure(const LayoutFindings& findings) {
    ErrorReason reason;
    reason.libzipError = ZIP_ER_INCONS;
    // Faults about single entries are recorded before overlaps, so one of those is named first.
    // Without faults the text is empty, but the error code is set all the same, so callers should
    // ask only when there is a fault.
    reason.ownText = findings.faults.empty() ? std::string() : findings.faults.front();
    return reason;
}

} // namespace Zip::detail
