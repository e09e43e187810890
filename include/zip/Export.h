#pragma once

// ZIPKIT_API marks the classes that the zipkit shared library exports. The
// library is built with hidden visibility, so on Linux the .so exports exactly
// what the Windows DLL does. ZIPKIT_BUILDING_LIBRARY is defined only while the
// library's own sources are compiled.
#if defined(_WIN32)
#  if defined(ZIPKIT_BUILDING_LIBRARY)
#    define ZIPKIT_API __declspec(dllexport)
#  else
#    define ZIPKIT_API __declspec(dllimport)
#  endif
#else
#  define ZIPKIT_API __attribute__((visibility("default")))
#endif
