#pragma once

// The check behind Archive::OpenCheck::LocalHeaders: every entry's local
// header and span of data against the central directory libzip read.
//
// libzip's own check (ZIP_CHECKCONS) is all or nothing, refuses archives that
// every other reader takes (trailing bytes, another date in a local header,
// padding, other writers' zip64 layouts), and sees no overlapping entries.
// This one reads the records itself and sorts what it finds: a fault is
// content that cannot be read as the central directory says (a local header
// that names another entry, another method, sizes or CRC-32 a streaming reader
// would follow, a broken extra field, entries that overlap each other or the
// central directory); a note is what is merely untidy.

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include <zip.h>

#include "ErrorReason.h"

namespace Zip::detail {

// Random access to an archive's bytes.
class ArchiveBytes {
public:
    virtual std::uint64_t size() const = 0;
    // Reads exactly length bytes at offset; false when they are not there or
    // the read failed.
    virtual bool read(std::uint64_t offset, void* into, std::size_t length) = 0;

protected:
    ~ArchiveBytes() = default;
};

// The archive's bytes through a libzip source of them, which it opens for
// as long as it lives; size() is 0 and every read fails when it cannot.
class SourceBytes final : public ArchiveBytes {
public:
    explicit SourceBytes(zip_source_t* source);
    ~SourceBytes();
    SourceBytes(const SourceBytes&) = delete;
    SourceBytes& operator=(const SourceBytes&) = delete;

    std::uint64_t size() const override { return size_; }
    bool read(std::uint64_t offset, void* into, std::size_t length) override;

private:
    zip_source_t* source_;
    bool open_ = false;
    std::uint64_t size_ = 0;
};

// What the check found, one sentence each; names are the stored bytes.
struct LayoutFindings {
    std::vector<std::string> faults;
    std::vector<std::string> notes;
};

// Checks the archive za was opened on (without ZIP_CHECKCONS), whose bytes
// are bytes. The central directory checked is the one libzip read: the end
// record whose directory holds libzip's entries, name for name. An archive
// without entries or bytes has nothing to check.
LayoutFindings checkLocalHeaders(zip_t* za, ArchiveBytes& bytes);

// As checkLocalHeaders, reading the archive's file at path (UTF-8) from
// the offset start on (where an archive opened past its prefix begins,
// PrefixedArchive.h), or its bytes in memory.
LayoutFindings checkLocalHeaders(zip_t* za, const std::string& path, std::uint64_t start);
LayoutFindings checkLocalHeaders(zip_t* za, const char* data, std::size_t size);
// As checkLocalHeaders, reading the archive through source, which it frees
// (as the journal of an append describes the archive).
LayoutFindings checkLocalHeadersThrough(zip_t* za, zip_source_t* source);

// The reason an archive with faults is refused for: the first of them.
ErrorReason layoutFailure(const LayoutFindings& findings);

} // namespace Zip::detail
