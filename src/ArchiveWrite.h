#pragma once

// Writing an archive's pending changes, and discarding them.
//
// A write hands the open handle to libzip's zip_close, unless the file
// changed on disk since it was opened (then nothing is written, and with
// changes pending that is refused). Before it, new content whose method has
// an encoder (Encoders.h) gets a compressing source attached to a window of
// threads that compress ahead of the write (ParallelCompression.h); libzip's progress and cancel callbacks
// reach the caller's through the record.

#include "ArchiveData.h"
#include "FailureRecord.h"

namespace Zip::detail {

// Writes the archive's changes and gives its handle back to libzip: null on
// success and when nothing needed writing. On failure the handle stays,
// with every change, except where the outcome says otherwise. Only a caller
// of close() (callerListens) hears progress or may cancel.
Outcome writeArchive(ArchiveData& archive, bool callerListens);

// What the write writeArchive just made did, in words (Archive's
// lastWriteDescription), for an archive that had entries live before it.
std::string describeWrite(const ArchiveData& archive, int entries);

// Drops every pending change, the archive comment's included, and sets the
// record's counts from what remains.
ErrorCode discardPendingChanges(ArchiveData& archive);

} // namespace Zip::detail
