#pragma once

// What open() adds to its reason when an archive it refuses may still be
// recovered (see zip/Recovery.h).

#include <cstddef>
#include <string>

#include "ErrorReason.h"
#include "zip/ErrorCode.h"

namespace Zip::detail {

// For an archive refused as NotZipArchive or Inconsistent that starts with a
// local header: adds to reason that recovery may read what its local headers
// hold. The input is the file at path, or size bytes at start.
void addRecoveryHint(ErrorReason& reason, ErrorCode refused, const std::string& path);
void addRecoveryHint(ErrorReason& reason, ErrorCode refused, const char* start, std::size_t size);

} // namespace Zip::detail
