#include "AppendedDirectory.h"

#include <algorithm>
#include <cstring>
#include <new>
#include <utility>
#include <vector>

#include "LittleEndian.h"

namespace Zip::detail {

namespace {

const char centralSignature[] = "PK\x01\x02";
const char zip64EndSignature[] = "PK\x06\x06";
const char zip64LocatorSignature[] = "PK\x06\x07";
const char endSignature[] = "PK\x05\x06";

// A directory larger than this (some 700,000 entries) keeps libzip's
// records: keeping it would cost as much memory again, and this bounds what
// entry data that happens to start like a central record costs.
constexpr std::size_t largestKept = std::size_t{64} << 20;

constexpr std::size_t centralFixedSize = 46;

bool hasSignature(const std::string& bytes, std::size_t at, const char* signature) {
    return at + 4 <= bytes.size() && bytes.compare(at, 4, signature, 4) == 0;
}

std::uint64_t field(const std::string& bytes, std::size_t at, int size) {
    return readLittle(reinterpret_cast<const unsigned char*>(bytes.data()) + at, size);
}

// Where each central record in bytes begins, from the start on, and where
// the records end.
std::vector<std::size_t> centralRecords(const std::string& bytes, std::size_t& end) {
    std::vector<std::size_t> records;
    std::size_t at = 0;
    while (hasSignature(bytes, at, centralSignature) && at + centralFixedSize <= bytes.size()) {
        const std::size_t size = centralFixedSize + field(bytes, at + 28, 2) + field(bytes, at + 30, 2) +
                                 field(bytes, at + 32, 2);
        if (at + size > bytes.size()) {
            break;
        }
        records.push_back(at);
        at += size;
    }
    end = at;
    return records;
}

// Whether two central records name the same entry at the same place: its
// name, CRC-32, sizes and local header offset, as stored.
bool sameEntry(const std::string& one, std::size_t a, const std::string& other, std::size_t b) {
    const std::size_t nameLength = field(one, a + 28, 2);
    return nameLength == field(other, b + 28, 2) && one.compare(a + 16, 12, other, b + 16, 12) == 0 &&
           one.compare(a + 42, 4, other, b + 42, 4) == 0 &&
           one.compare(a + centralFixedSize, nameLength, other, b + centralFixedSize, nameLength) == 0;
}

// Sets the end records after the directory (at end, in bytes) for a
// directory of size bytes that grew by delta: the zip64 end record's size,
// the locator's offset of that record, the end record's size. False when
// they are not where and what they must be.
bool fixEndRecords(std::string& bytes, std::size_t end, std::uint64_t size, std::int64_t delta) {
    std::size_t at = end;
    if (hasSignature(bytes, at, zip64EndSignature)) {
        if (at + 56 > bytes.size()) {
            return false;
        }
        const std::uint64_t recordSize = field(bytes, at + 4, 8);
        const std::size_t next = at + 12 + static_cast<std::size_t>(std::min<std::uint64_t>(recordSize, bytes.size()));
        if (next + 20 > bytes.size() || !hasSignature(bytes, next, zip64LocatorSignature)) {
            return false;
        }
        writeLittle(bytes, at + 40, size, 8);
        writeLittle(bytes, next + 8, field(bytes, next + 8, 8) + static_cast<std::uint64_t>(delta), 8);
        at = next + 20;
    }
    if (!hasSignature(bytes, at, endSignature) || at + 22 > bytes.size()) {
        return false;
    }
    if (field(bytes, at + 12, 4) != 0xFFFFFFFFu) {
        if (size >= 0xFFFFFFFFu) {
            return false;
        }
        writeLittle(bytes, at + 12, size, 4);
    }
    return true;
}

} // namespace

void DirectoryCapture::toldPosition(std::int64_t position) {
    if (state != State::Keeping) {
        state = State::Told;
        start = position;
    }
}

void DirectoryCapture::wrote(const char* bytes, std::size_t size) {
    if (state == State::Told) {
        state = size >= 4 && std::memcmp(bytes, centralSignature, 4) == 0 ? State::Keeping : State::Idle;
        kept.clear();
    }
    if (state != State::Keeping) {
        return;
    }
    if (kept.size() + size > largestKept) {
        sought();
        return;
    }
    try {
        kept.append(bytes, size);
    } catch (const std::bad_alloc&) {
        sought();
    }
}

void DirectoryCapture::sought() {
    state = State::Idle;
    std::string().swap(kept);
}

bool DirectoryCapture::take(std::int64_t& at, std::string& bytes) {
    if (state != State::Keeping) {
        return false;
    }
    at = start;
    bytes = std::move(kept);
    state = State::Idle;
    return true;
}

namespace {

bool replaceRecords(const std::string& oldTail, std::string& written) {
    std::size_t oldEnd = 0;
    std::size_t newEnd = 0;
    const std::vector<std::size_t> old = centralRecords(oldTail, oldEnd);
    const std::vector<std::size_t> now = centralRecords(written, newEnd);
    if (old.empty() || now.size() < old.size()) {
        return false;
    }
    for (std::size_t i = 0; i < old.size(); ++i) {
        if (!sameEntry(oldTail, old[i], written, now[i])) {
            return false;
        }
    }
    const std::size_t replacedEnd = now.size() > old.size() ? now[old.size()] : newEnd;
    std::string result = oldTail.substr(0, oldEnd);
    result.append(written, replacedEnd, std::string::npos);
    const std::uint64_t size = oldEnd + (newEnd - replacedEnd);
    const std::int64_t delta = static_cast<std::int64_t>(oldEnd) - static_cast<std::int64_t>(replacedEnd);
    if (!fixEndRecords(result, static_cast<std::size_t>(size), size, delta)) {
        return false;
    }
    written = std::move(result);
    return true;
}

} // namespace

bool keepOldRecords(const std::string& oldTail, std::string& written) {
    try {
        return replaceRecords(oldTail, written);
    } catch (const std::bad_alloc&) {
        return false;
    }
}

} // namespace Zip::detail
