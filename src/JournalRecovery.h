#pragma once

// recover() of an archive an append left unfinished. While a journal that
// belongs to the file waits beside it, open() reads the archive as the
// journal describes it, which is the archive before that append; recovery
// gives the same archive, byte for byte, rather than one rebuilt from the
// local headers, which would lose what only the central directory holds
// (modes, times, comments) and meet the append's half-written entries.

#include <string>

#include "zip/ErrorCode.h"
#include "zip/Recovery.h"

namespace Zip::detail {

// When the journal of an append waits beside the file at path (links
// followed, as open() follows them) and libzip opens the archive it
// describes: writes that archive to sink, fills report, sets result (NoError,
// WriteError when sink returned false, ReadError, OutOfMemory) and answers
// true. False, with nothing given to sink and report untouched, when there is
// no such archive. Never throws of its own.
bool recoverThroughJournal(const std::string& path, const RecoverySink& sink, RecoveryReport& report,
                           ErrorCode& result);

} // namespace Zip::detail
