#pragma once

// Archives with other data before them whose offsets do not count it: a
// self-extractor's stub, or anything, put before an archive (cat stub a.zip)
// without the offsets adjusted (zip -A). Every offset in such an archive
// counts from where the archive begins, so libzip, which counts from the
// file's start, finds no central directory where the end record says and
// refuses it. Read through a source that hides the leading bytes, libzip's
// offsets match again; unzip, bsdtar, 7-Zip and Python read them so.

#include <cstddef>
#include <cstdint>
#include <string>

#include <zip.h>

#include "LocalHeaderCheck.h"

namespace Zip::detail {

// How many bytes of other data come before the archive that ends bytes,
// when its offsets count from the archive's own start: the central
// directory (the zip64 end record, for a zip64 archive) stands that much
// further on than the end records say, and the first entry's local header
// too. 0 for an archive whose offsets serve as they are, and for anything
// else.
std::uint64_t unadjustedPrefix(ArchiveBytes& bytes);

// An archive opened past its unadjusted prefix, read-only: libzip refuses
// every change to it, so no write drops the leading bytes or keeps offsets
// that no longer fit them. za is null, and prefix 0, when there is no such
// prefix or libzip refuses the archive behind it too.
struct PrefixedOpen {
    zip_t* za = nullptr;
    std::uint64_t prefix = 0;
};

// For an archive that libzip refused with libzipError: the file at path
// (UTF-8), opened past its prefix.
PrefixedOpen openPastPrefix(const std::string& path, int libzipError);

// The same for size bytes at data, which must outlive the archive: libzip
// reads them in place.
PrefixedOpen openPastPrefix(const char* data, std::size_t size, int libzipError);

} // namespace Zip::detail
