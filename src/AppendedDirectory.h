#pragma once

// The central directory an append in place writes. libzip writes every
// entry's central record anew from what it parsed, also for the entries an
// append keeps: an ASCII name flagged UTF-8 (bit 11, as every jar has)
// loses its flag, extra fields come in libzip's order, versions are its
// own; so the old entries' local headers, which stay, no longer agree with
// their central records ("mismatch between local and central GPF bit 11",
// says unzip -t). The append watches libzip's writes for the directory and
// puts each old entry's record back as it was before the file is cut.

#include <cstddef>
#include <cstdint>
#include <string>

namespace Zip::detail {

// Follows libzip's writes to the archive's file in an append, and keeps the
// bytes of the central directory and end records it writes last: libzip
// asks where it is (tell) before each record it writes, and seeks only back
// to an entry's local header and forth again. A run of writes starting with
// a central record's signature right after a tell, and never followed by a
// seek, is the directory.
class DirectoryCapture {
public:
    void toldPosition(std::int64_t position);
    void wrote(const char* bytes, std::size_t size);
    void sought();

    // Hands over the directory and end records written last, and the file
    // offset they start at; false when the writes ended otherwise (or the
    // directory was too large to keep).
    bool take(std::int64_t& start, std::string& bytes);

private:
    enum class State { Idle, Told, Keeping };
    State state = State::Idle;
    std::int64_t start = 0;
    std::string kept;
};

// Puts the old entries' central records (the first records of oldTail, the
// old directory and end records) in the place of the first records of
// written, the directory and end records libzip wrote, and sets the end
// records' directory size and the zip64 locator's offset for the result.
// False, with written left alone, unless each replaced record names the
// same entry with the same CRC-32, sizes and local header offset, and when
// memory runs out.
bool keepOldRecords(const std::string& oldTail, std::string& written);

} // namespace Zip::detail
