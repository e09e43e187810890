#pragma once

#include <string>

#include <zip.h>

namespace Zip::detail {

// The libzip source of an archive's own file, in the place of libzip's file
// source: it reads the file through libzip's, and writes a new archive
// durably (DurableFile.h), so that once a close answers NoError the new
// archive survives a crash or a power loss, and a crash before leaves the old
// one; an archive whose entries are all removed is deleted the same way.
// durable, read at each write, says whether to sync; it outlives the source.
// A path naming something that is no regular file gets libzip's own source,
// which refuses to write it. Null, with error set, where libzip's would be.
zip_source_t* createArchiveFileSource(const std::string& path, const bool* durable, zip_error_t* error);

} // namespace Zip::detail
