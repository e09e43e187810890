#pragma once

#include <string>

#include <zip.h>

namespace Zip::detail {

// A libzip source that reads the named file as it is when the archive is
// written: it is measured and opened only when libzip asks, so a file that
// grew or shrank since it was added goes in whole, with its modification time
// and permissions. Null when the path names no regular file that may be read
// now, so a path that names nothing is refused at add time instead of failing
// the whole archive's close.
zip_source_t* createFileSource(zip_t* za, const std::string& path);

} // namespace Zip::detail
