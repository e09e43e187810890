#pragma once

// Reading an entry whole into bytes, as a buffer holds them: within the 2 GiB
// a buffer holds, reserved once at a size the archive can plausibly hold.

#include <string>

#include <zip.h>

#include "zip/ErrorCode.h"

#include "FailureRecord.h"

namespace Zip::detail {

// Reads the entry at index of za into bytes as readEntry (EntryReader.h)
// does, with its results; archivePath is the archive's file, which bounds
// how much a declared size may reserve.
Outcome readEntryBytes(zip_t* za, int index, bool contentPending, const char* password,
                       const std::string& archivePath, std::string& bytes);

} // namespace Zip::detail
