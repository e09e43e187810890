#pragma once

// Opening an archive from a file or from memory, and reading the bytes of an
// archive written to memory back out.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>

#include <zip.h>

#include "zip/Archive.h"

#include "AppendJournal.h"
#include "ArchiveFileSource.h"
#include "FailureRecord.h"
#include "FileAccess.h"
#include "LocalHeaderCheck.h"

namespace Zip::detail {

// The file a path stands for once symbolic links are followed: the archive is
// written there, its journal is beside it, and a link stays a link.
std::string followLinks(const std::string& path);

struct OpenedFile {
    zip_t* za = nullptr;
    // The file written at close: the path with symbolic links followed.
    std::string written;
    int flags = 0;
    // The file as it was before libzip read it.
    FileIdentity identity;
    // What waits beside it under the journal's name; with a view, the
    // archive was read through it.
    JournalFinding journal;
    // The bytes before an archive whose offsets do not count them, which
    // opens read-only past them (PrefixedArchive.h); 0 for any other.
    std::uint64_t unadjustedPrefix = 0;
};

// Opens the archive at path (creating an empty one when create is set and
// nothing is there) with libzip, changing nothing: while the journal of an
// append (under way, or cut off by a crash) waits beside it, the archive is
// read as the journal describes it. Checks what check asks: with LocalHeaders, layout gets what
// LocalHeaderCheck.h finds, and a fault refuses the archive with
// Inconsistent. Its writes go as writes asks at the time
// (ArchiveFileSource.h).
Outcome openFile(const std::string& path, bool create, Archive::OpenCheck check, FileWrites* writes, OpenedFile& opened,
                 LayoutFindings& layout);

// Opens a copy of size bytes at bytes as an archive held in memory, checked
// as openFile checks; memory is the source that keeps its bytes, written
// ones included, beyond the handle. An archive past an unadjusted prefix
// opens as from a file, and prefix gets its size (else 0).
Outcome openMemory(const char* bytes, std::size_t size, Archive::OpenCheck check, zip_t*& za, zip_source_t*& memory,
                   LayoutFindings& layout, std::uint64_t& prefix);

// Hands the archive bytes memory holds to sink piece by piece; WriteError
// when sink stops.
Outcome readMemory(zip_source_t* memory, const std::function<bool(const char*, std::size_t)>& sink);

} // namespace Zip::detail
