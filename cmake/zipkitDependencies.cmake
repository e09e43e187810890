# Finds the libraries zipkit links and gives each an imported target named
# zipkit_deps::<name>. The build includes this file, and so does the installed
# CMake package when zipkit is a static library, so a static consumer finds
# the same libraries the same ways. Results:
#   ZIPKIT_DEPENDENCY_TARGETS   the targets the library links privately
#   ZIPKIT_DEPENDENCIES_MISSING what was not found, with a hint each
#   ZIPKIT_PC_REQUIRES_PRIVATE  the pkg-config modules of those found so, and
#   ZIPKIT_PC_LIBS_PRIVATE      the files of those found by name, for a static
#                               zipkit.pc
#   ZIPKIT_LIBZIP_FOUND_BY      how libzip was found, for the configure output
#   ZIPKIT_LIBZIP_RELEASE, ZIPKIT_LIBZIP_LIBRARY_DIR  which libzip, and where
# A dependency is added here with a block of its own.
set(ZIPKIT_DEPENDENCY_TARGETS)
set(ZIPKIT_DEPENDENCIES_MISSING)
set(ZIPKIT_PC_REQUIRES_PRIVATE)
set(ZIPKIT_PC_LIBS_PRIVATE)

find_package(PkgConfig QUIET)

# zlib: zipkit deflates large and streamed content in chunks with it and
# calls it for its error texts, and a static libzip needs it after itself on
# the link line. Found first, as a static libzip's CMake package
# names ZLIB::ZLIB without finding it.
find_package(ZLIB QUIET)
if(TARGET ZLIB::ZLIB)
  if(NOT TARGET zipkit_deps::zlib)
    add_library(zipkit_deps::zlib INTERFACE IMPORTED)
    set_property(TARGET zipkit_deps::zlib PROPERTY INTERFACE_LINK_LIBRARIES ZLIB::ZLIB)
  endif()
  list(APPEND ZIPKIT_DEPENDENCY_TARGETS zipkit_deps::zlib)
  list(APPEND ZIPKIT_PC_REQUIRES_PRIVATE zlib)
else()
  list(APPEND ZIPKIT_DEPENDENCIES_MISSING "zlib (Debian: zlib1g-dev)")
endif()

# bzip2: a static libzip built with it names BZip2::BZip2 without finding it,
# as it does zlib.
find_package(BZip2 QUIET)

# libzip: its own CMake package first (vcpkg and Windows have no pkg-config as
# a rule), pkg-config second. The prefix pkg-config reports is a hint for the
# CMake package, so a PKG_CONFIG_PATH pointing at another libzip steers both
# lookups, as CMAKE_PREFIX_PATH does. Debian's libzip CMake package stops the
# configure unless the programs zipcmp, zipmerge and ziptool are installed;
# -DCMAKE_DISABLE_FIND_PACKAGE_libzip=ON skips it.
if(PKG_CONFIG_FOUND)
  pkg_check_modules(ZIPKIT_LIBZIP QUIET IMPORTED_TARGET libzip>=1.7)
endif()
find_package(libzip 1.7 CONFIG QUIET HINTS ${ZIPKIT_LIBZIP_PREFIX})
if(TARGET libzip::zip)
  set(ZIPKIT_LIBZIP_RELEASE ${libzip_VERSION})
  get_target_property(ZIPKIT_LIBZIP_FILE libzip::zip LOCATION)
  get_filename_component(ZIPKIT_LIBZIP_LIBRARY_DIR "${ZIPKIT_LIBZIP_FILE}" DIRECTORY)
  set(ZIPKIT_LIBZIP_FOUND_BY "libzip ${libzip_VERSION} through its CMake package in ${libzip_DIR}")
  set(ZIPKIT_LIBZIP_TARGET libzip::zip)
elseif(TARGET PkgConfig::ZIPKIT_LIBZIP)
  set(ZIPKIT_LIBZIP_RELEASE ${ZIPKIT_LIBZIP_VERSION})
  set(ZIPKIT_LIBZIP_LIBRARY_DIR ${ZIPKIT_LIBZIP_LIBDIR})
  set(ZIPKIT_LIBZIP_FOUND_BY "libzip ${ZIPKIT_LIBZIP_VERSION} through pkg-config in ${ZIPKIT_LIBZIP_LIBDIR}")
  set(ZIPKIT_LIBZIP_TARGET PkgConfig::ZIPKIT_LIBZIP)
else()
  set(ZIPKIT_LIBZIP_FOUND_BY)
  list(APPEND ZIPKIT_DEPENDENCIES_MISSING
    "libzip 1.7 or newer, as a CMake package or through pkg-config (Debian: libzip-dev)")
endif()
if(ZIPKIT_LIBZIP_FOUND_BY)
  if(NOT TARGET zipkit_deps::libzip)
    add_library(zipkit_deps::libzip INTERFACE IMPORTED)
    set_property(TARGET zipkit_deps::libzip PROPERTY INTERFACE_LINK_LIBRARIES ${ZIPKIT_LIBZIP_TARGET} zipkit_deps::zlib)
  endif()
  list(APPEND ZIPKIT_DEPENDENCY_TARGETS zipkit_deps::libzip)
  list(INSERT ZIPKIT_PC_REQUIRES_PRIVATE 0 libzip)
endif()

# ISA-L inflates deflated entries and libdeflate compresses new content, both
# several times faster than zlib. pkg-config first; then the header and the
# library by name, as a MinGW build of their own has no pkg-config file.
macro(zipkit_find_plain_library name module header libraries debian)
  if(NOT TARGET zipkit_deps::${name})
    if(PKG_CONFIG_FOUND)
      pkg_check_modules(ZIPKIT_${name} QUIET IMPORTED_TARGET ${module})
    endif()
    if(TARGET PkgConfig::ZIPKIT_${name})
      add_library(zipkit_deps::${name} INTERFACE IMPORTED)
      set_property(TARGET zipkit_deps::${name} PROPERTY INTERFACE_LINK_LIBRARIES PkgConfig::ZIPKIT_${name})
      set(ZIPKIT_${name}_PC_MODULE ${module})
    else()
      find_path(ZIPKIT_${name}_INCLUDE_DIR ${header})
      find_library(ZIPKIT_${name}_LIBRARY NAMES ${libraries})
      if(ZIPKIT_${name}_INCLUDE_DIR AND ZIPKIT_${name}_LIBRARY)
        add_library(zipkit_deps::${name} INTERFACE IMPORTED)
        set_property(TARGET zipkit_deps::${name} PROPERTY INTERFACE_LINK_LIBRARIES ${ZIPKIT_${name}_LIBRARY})
        set_property(TARGET zipkit_deps::${name} PROPERTY INTERFACE_INCLUDE_DIRECTORIES ${ZIPKIT_${name}_INCLUDE_DIR})
      endif()
    endif()
  endif()
  if(TARGET zipkit_deps::${name})
    list(APPEND ZIPKIT_DEPENDENCY_TARGETS zipkit_deps::${name})
    # A library found without a pkg-config file has none to require.
    if(ZIPKIT_${name}_PC_MODULE)
      list(APPEND ZIPKIT_PC_REQUIRES_PRIVATE ${module})
    else()
      list(APPEND ZIPKIT_PC_LIBS_PRIVATE ${ZIPKIT_${name}_LIBRARY})
    endif()
  else()
    list(APPEND ZIPKIT_DEPENDENCIES_MISSING "${module} (Debian: ${debian})")
  endif()
endmacro()
zipkit_find_plain_library(isal libisal isa-l/igzip_lib.h "isal;isa-l" libisal-dev)
zipkit_find_plain_library(libdeflate libdeflate libdeflate.h "deflate;deflatestatic" libdeflate-dev)

# Threads: close() may compress on several.
find_package(Threads QUIET)
if(TARGET Threads::Threads)
  list(APPEND ZIPKIT_DEPENDENCY_TARGETS Threads::Threads)
else()
  list(APPEND ZIPKIT_DEPENDENCIES_MISSING "a threads library")
endif()
