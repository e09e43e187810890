#pragma once

// zipkit's version. The build reads it from here, so the library's file name,
// its CMake package and the tool's --version all carry this number.
#define ZIPKIT_VERSION_MAJOR 0
#define ZIPKIT_VERSION_MINOR 1
#define ZIPKIT_VERSION_PATCH 0
#define ZIPKIT_VERSION_STRING "0.1.0"
