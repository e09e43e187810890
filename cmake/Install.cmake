# Install rules: the library, the public headers, the tool, a CMake package
# and a pkg-config file, each in one of three components, which are also the
# three Debian packages cpack makes from a shared build:
#   runtime      the shared library (.so.N or DLL)         -> libzipkitN
#   development  headers, the link-time library (.so link,
#                import or static library), the CMake
#                package and zipkit.pc                     -> libzipkit-dev
#   tool         the zipkit program, its manual page and
#                bash completion                           -> zipkit
# Every install rule names one of these components. Each carries the licence,
# as its package's copyright file.
include(CMakePackageConfigHelpers)

set(ZIPKIT_CMAKE_DIR ${CMAKE_INSTALL_LIBDIR}/cmake/zipkit)
set(ZIPKIT_RUNTIME_PACKAGE libzipkit${PROJECT_VERSION_MAJOR})
set(ZIPKIT_DEVELOPMENT_PACKAGE libzipkit-dev)
set(ZIPKIT_TOOL_PACKAGE zipkit)

install(TARGETS zipkit EXPORT zipkitTargets
  RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT runtime
  LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT runtime NAMELINK_COMPONENT development
  ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT development)
install(DIRECTORY include/zip DESTINATION ${CMAKE_INSTALL_INCLUDEDIR} COMPONENT development)
set(ZIPKIT_COMPONENTS development)
if(ZIPKIT_LIBRARY_TYPE STREQUAL "SHARED_LIBRARY")
  list(APPEND ZIPKIT_COMPONENTS runtime)
endif()
if(TARGET zipkit-tool)
  install(TARGETS zipkit-tool RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT tool)
  list(APPEND ZIPKIT_COMPONENTS tool)
endif()
foreach(component IN LISTS ZIPKIT_COMPONENTS)
  string(TOUPPER ${component} upper)
  install(FILES LICENSE RENAME copyright
    DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/doc/${ZIPKIT_${upper}_PACKAGE} COMPONENT ${component})
endforeach()

install(EXPORT zipkitTargets NAMESPACE zipkit:: DESTINATION ${ZIPKIT_CMAKE_DIR} COMPONENT development)
configure_package_config_file(cmake/zipkitConfig.cmake.in ${PROJECT_BINARY_DIR}/zipkitConfig.cmake
  INSTALL_DESTINATION ${ZIPKIT_CMAKE_DIR})
# Before 1.0 a minor version may change the interface, so only the same
# major.minor is compatible; from 1.0 on, the same major version.
if(PROJECT_VERSION_MAJOR EQUAL 0)
  set(ZIPKIT_COMPATIBILITY SameMinorVersion)
else()
  set(ZIPKIT_COMPATIBILITY SameMajorVersion)
endif()
write_basic_package_version_file(${PROJECT_BINARY_DIR}/zipkitConfigVersion.cmake
  COMPATIBILITY ${ZIPKIT_COMPATIBILITY})
install(FILES ${PROJECT_BINARY_DIR}/zipkitConfig.cmake ${PROJECT_BINARY_DIR}/zipkitConfigVersion.cmake
  DESTINATION ${ZIPKIT_CMAKE_DIR} COMPONENT development)
if(ZIPKIT_LIBRARY_TYPE STREQUAL "STATIC_LIBRARY")
  # A static consumer links zipkit's dependencies itself; the package finds
  # them as the build did.
  install(FILES cmake/zipkitDependencies.cmake DESTINATION ${ZIPKIT_CMAKE_DIR} COMPONENT development)
endif()

# The prefix is found from the .pc file's own place, so an installed tree can
# be moved.
file(RELATIVE_PATH ZIPKIT_PC_UP /prefix/${CMAKE_INSTALL_LIBDIR}/pkgconfig /prefix)
set(ZIPKIT_PC_PREFIX "\${pcfiledir}/${ZIPKIT_PC_UP}")
if(IS_ABSOLUTE "${CMAKE_INSTALL_LIBDIR}")
  set(ZIPKIT_PC_LIBDIR "${CMAKE_INSTALL_LIBDIR}")
else()
  set(ZIPKIT_PC_LIBDIR "\${prefix}/${CMAKE_INSTALL_LIBDIR}")
endif()
if(IS_ABSOLUTE "${CMAKE_INSTALL_INCLUDEDIR}")
  set(ZIPKIT_PC_INCLUDEDIR "${CMAKE_INSTALL_INCLUDEDIR}")
else()
  set(ZIPKIT_PC_INCLUDEDIR "\${prefix}/${CMAKE_INSTALL_INCLUDEDIR}")
endif()
# A program linking the shared library needs nothing of its dependencies, so
# its zipkit.pc names none: pkg-config would insist on finding each one's
# file even for --libs. The static library's names them for --static.
if(ZIPKIT_LIBRARY_TYPE STREQUAL "STATIC_LIBRARY")
  list(JOIN ZIPKIT_PC_REQUIRES_PRIVATE " " ZIPKIT_PC_REQUIRES)
  list(JOIN ZIPKIT_PC_LIBS_PRIVATE " " ZIPKIT_PC_LIBS)
  set(ZIPKIT_PC_CFLAGS "-I\${includedir} -DZIPKIT_STATIC")
else()
  set(ZIPKIT_PC_REQUIRES)
  set(ZIPKIT_PC_LIBS)
  set(ZIPKIT_PC_CFLAGS "-I\${includedir}")
endif()
configure_file(cmake/zipkit.pc.in ${PROJECT_BINARY_DIR}/zipkit.pc @ONLY)
install(FILES ${PROJECT_BINARY_DIR}/zipkit.pc DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig COMPONENT development)

# Debian packages: cpack -G DEB in a shared build configured with
# CMAKE_INSTALL_PREFIX=/usr. A description's first line is its package's
# synopsis.
set(CPACK_PACKAGE_NAME zipkit)
set(CPACK_PACKAGE_VENDOR "the zipkit authors")
set(CPACK_PACKAGE_CONTACT "zipkit developers <zipkit@localhost>")
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_RESOURCE_FILE_LICENSE ${PROJECT_SOURCE_DIR}/LICENSE)
set(CPACK_GENERATOR DEB)
set(CPACK_DEB_COMPONENT_INSTALL ON)
set(CPACK_COMPONENTS_ALL ${ZIPKIT_COMPONENTS})
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_ENABLE_COMPONENT_DEPENDS ON)
# Before 1.0 every release may change the binary interface, so programs
# depend on the exact library version they were built with.
set(CPACK_DEBIAN_PACKAGE_GENERATE_SHLIBS ON)
set(CPACK_DEBIAN_PACKAGE_GENERATE_SHLIBS_POLICY "=")
# The tool's dependency on the library is stated below; dpkg-shlibdeps only
# has to find the library in the build tree.
if(CMAKE_LIBRARY_OUTPUT_DIRECTORY)
  set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS_PRIVATE_DIRS ${CMAKE_LIBRARY_OUTPUT_DIRECTORY})
else()
  set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS_PRIVATE_DIRS ${PROJECT_BINARY_DIR})
endif()

set(CPACK_DEBIAN_RUNTIME_PACKAGE_NAME ${ZIPKIT_RUNTIME_PACKAGE})
set(CPACK_DEBIAN_RUNTIME_PACKAGE_SECTION libs)
set(CPACK_DEBIAN_RUNTIME_PACKAGE_SHLIBDEPS ON)
set(CPACK_COMPONENT_RUNTIME_DESCRIPTION "C++ library for reading and changing zip archives
Reference-counted C++ objects for reading and changing zip archives on
disk, built on libzip. Licence: BSD-3-Clause.")

set(CPACK_DEBIAN_DEVELOPMENT_PACKAGE_NAME ${ZIPKIT_DEVELOPMENT_PACKAGE})
set(CPACK_DEBIAN_DEVELOPMENT_PACKAGE_SECTION libdevel)
set(CPACK_COMPONENT_DEVELOPMENT_DEPENDS runtime)
set(CPACK_COMPONENT_DEVELOPMENT_DESCRIPTION "C++ library for zip archives (development files)
What a C++ program needs to be built against the zipkit shared library:
the headers, the CMake package zipkit::zipkit and zipkit.pc.")

set(CPACK_DEBIAN_TOOL_PACKAGE_NAME ${ZIPKIT_TOOL_PACKAGE})
set(CPACK_DEBIAN_TOOL_PACKAGE_SECTION utils)
set(CPACK_DEBIAN_TOOL_PACKAGE_SHLIBDEPS ON)
set(CPACK_COMPONENT_TOOL_DEPENDS runtime)
set(CPACK_COMPONENT_TOOL_DESCRIPTION "command-line tool for reading and changing zip archives
zipkit lists, reads, tests, extracts, adds, renames and removes the
entries of zip archives, and edits their comments.")
include(CPack)
