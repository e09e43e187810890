#pragma once

// ZIPKIT_API marks what the zipkit shared library exports. The library is
// built with hidden visibility, so on Linux the .so exports exactly what the
// Windows DLL does. ZIPKIT_BUILDING_LIBRARY is defined only while the shared
// library's own sources are compiled; ZIPKIT_STATIC is defined for the static
// library and everything built against it (its CMake target and pkg-config
// file carry it), where nothing is imported or exported.
#if defined(ZIPKIT_STATIC)
#  define ZIPKIT_API
#elif defined(_WIN32)
#  if defined(ZIPKIT_BUILDING_LIBRARY)
#    define ZIPKIT_API __declspec(dllexport)
#  else
#    define ZIPKIT_API __declspec(dllimport)
#  endif
#else
#  define ZIPKIT_API __attribute__((visibility("default")))
#endif
