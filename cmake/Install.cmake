# Install rules: the shared library, the public headers, the tool, a CMake
# package and a pkg-config file, in two components that the Debian packages
# follow (runtime: library and tool; development: headers and build files).
include(CMakePackageConfigHelpers)

set(ZIPKIT_CMAKE_DIR ${CMAKE_INSTALL_LIBDIR}/cmake/zipkit)

install(TARGETS zipkit EXPORT zipkitTargets
  RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT runtime
  LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT runtime NAMELINK_COMPONENT development
  ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT development
  INCLUDES DESTINATION ${CMAKE_INSTALL_INCLUDEDIR})
install(DIRECTORY include/zip DESTINATION ${CMAKE_INSTALL_INCLUDEDIR} COMPONENT development)
if(TARGET zipkit-tool)
  install(TARGETS zipkit-tool RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT runtime)
endif()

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
configure_file(cmake/zipkit.pc.in ${PROJECT_BINARY_DIR}/zipkit.pc @ONLY)
install(FILES ${PROJECT_BINARY_DIR}/zipkit.pc DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig COMPONENT development)

# Debian packages: cpack -G DEB in a build configured with
# CMAKE_INSTALL_PREFIX=/usr.
set(CPACK_PACKAGE_NAME zipkit)
set(CPACK_PACKAGE_VENDOR "zipkit")
set(CPACK_PACKAGE_CONTACT "zipkit developers <zipkit@localhost>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "C++ objects for reading and changing zip archives")
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_GENERATOR DEB)
set(CPACK_DEB_COMPONENT_INSTALL ON)
set(CPACK_COMPONENTS_ALL runtime development)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION libs)
set(CPACK_DEBIAN_RUNTIME_PACKAGE_NAME zipkit)
set(CPACK_DEBIAN_RUNTIME_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_RUNTIME_PACKAGE_SECTION libs)
set(CPACK_DEBIAN_DEVELOPMENT_PACKAGE_NAME zipkit-dev)
set(CPACK_DEBIAN_DEVELOPMENT_PACKAGE_SECTION libdevel)
set(CPACK_DEBIAN_DEVELOPMENT_PACKAGE_DEPENDS "zipkit (= ${PROJECT_VERSION}), libzip-dev")
set(CPACK_COMPONENT_RUNTIME_DESCRIPTION "zipkit shared library and the zipkit command-line tool")
set(CPACK_COMPONENT_DEVELOPMENT_DESCRIPTION "zipkit headers, CMake package and pkg-config file")
include(CPack)
