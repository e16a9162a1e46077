# Installation of the index library as a CMake package, so that another project
# can say find_package(Quillon) and link Quillon::quillon.
#
# Layout under the prefix:
#   include/quillon/*.h                  the public headers (include/quillon/ of the source tree)
#   lib/libquillon.a                     the library
#   lib/cmake/Quillon/                   QuillonConfig.cmake, its version file, the targets file
#   bin/quillon                          the program
include(GNUInstallDirs)
include(CMakePackageConfigHelpers)

file(GLOB QUILLON_PUBLIC_HEADERS CONFIGURE_DEPENDS ${PROJECT_SOURCE_DIR}/include/quillon/*.h)
install(FILES ${QUILLON_PUBLIC_HEADERS} DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}/quillon)

# An instrumented static library cannot be linked without the sanitizer runtimes,
# so a sanitizer build hands its link flags on to whoever uses the installed target.
if(QUILLON_SANITIZE)
  target_link_options(quillon_index INTERFACE $<INSTALL_INTERFACE:-fsanitize=address,undefined>)
endif()

install(TARGETS quillon_index EXPORT QuillonTargets
  ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR}
  LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR}
  INCLUDES DESTINATION ${CMAKE_INSTALL_INCLUDEDIR})
install(TARGETS quillon RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})

set(QUILLON_CMAKE_DIR ${CMAKE_INSTALL_LIBDIR}/cmake/Quillon)
install(EXPORT QuillonTargets NAMESPACE Quillon:: FILE QuillonTargets.cmake DESTINATION ${QUILLON_CMAKE_DIR})

configure_package_config_file(${PROJECT_SOURCE_DIR}/cmake/QuillonConfig.cmake.in
  ${PROJECT_BINARY_DIR}/QuillonConfig.cmake
  INSTALL_DESTINATION ${QUILLON_CMAKE_DIR})
write_basic_package_version_file(${PROJECT_BINARY_DIR}/QuillonConfigVersion.cmake
  VERSION ${PROJECT_VERSION}
  COMPATIBILITY SameMajorVersion)
install(FILES ${PROJECT_BINARY_DIR}/QuillonConfig.cmake ${PROJECT_BINARY_DIR}/QuillonConfigVersion.cmake
  DESTINATION ${QUILLON_CMAKE_DIR})

# Installs this build tree into a temporary prefix, then builds and runs the
# example against the installed package alone.
if(QUILLON_BUILD_TESTS AND (BUILD_TESTING OR QUILLON_BUILD_TESTS))
  add_test(NAME install_example
    COMMAND bash ${PROJECT_SOURCE_DIR}/tests/install_example.sh
      ${PROJECT_BINARY_DIR} ${PROJECT_SOURCE_DIR}/examples/basic ${CMAKE_CXX_COMPILER}
      $<IF:$<BOOL:${CMAKE_BUILD_TYPE}>,${CMAKE_BUILD_TYPE},Release>)
  set_tests_properties(install_example PROPERTIES TIMEOUT 600)
  # After building the program alone, the C++ package installs whether or not the Python
  # module was built. A build of its own, so not repeated under the sanitizers.
  if(NOT QUILLON_SANITIZE)
    add_test(NAME install_without_python_module
      COMMAND bash ${PROJECT_SOURCE_DIR}/tests/install_without_module.sh ${PROJECT_SOURCE_DIR} ${CMAKE_CXX_COMPILER}
        $<IF:$<BOOL:${CMAKE_BUILD_TYPE}>,${CMAKE_BUILD_TYPE},Release>)
    set_tests_properties(install_without_python_module PROPERTIES TIMEOUT 600)
  endif()
endif()
