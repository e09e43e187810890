#pragma once

#include "zip/Export.h"

// zipkit's version. The build reads it from here, so the library's file name,
// its CMake package and the tool's --version all carry this number. These
// macros give the version of the headers a program was compiled with;
// Zip::libraryVersion gives the version of the library it runs with.
#define ZIPKIT_VERSION_MAJOR 0
#define ZIPKIT_VERSION_MINOR 1
#define ZIPKIT_VERSION_PATCH 0
#define ZIPKIT_VERSION_STRING "0.1.0"

namespace Zip {

/// The version of the zipkit library this program runs with, such as "0.1.0":
/// the shared library or DLL actually loaded, which can be newer than the
/// headers the program was compiled with (ZIPKIT_VERSION_STRING). The text is
/// static and never freed.
ZIPKIT_API const char* libraryVersion();

}  // namespace Zip
