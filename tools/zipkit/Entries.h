#pragma once

#include <string>
#include <vector>

#include "zip/Archive.h"
#include "zip/ArchiveIterator.h"

namespace zipkit {

// Opens the archive at path, reporting a failure.
bool openArchive(Zip::Archive& archive, const std::string& path, bool create);

// Writes the archive; a failed write is reported and is the command's failure.
int closeArchive(Zip::Archive& archive, const std::string& path);

// Every live entry, in index order.
std::vector<Zip::ArchiveIterator> liveEntries(const Zip::Archive& archive);

// The entries with the given names, or every live entry when none is named.
// Names that no entry has are reported (path names the archive) and make the
// answer false; the entries found are selected all the same.
bool selectEntries(const Zip::Archive& archive, const std::string& path, const std::vector<std::string>& names,
                   std::vector<Zip::ArchiveIterator>& selected);

} // namespace zipkit
