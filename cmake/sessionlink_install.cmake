# Install rules and the CMake package (find_package(sessionlink) gives
# sessionlink::sessionlink). The layout is the one Windows packages use:
#
#   include/sessionlink/sessionlink.h
#   bin/<platform>/sessionlink.dll
#   lib/<platform>/sessionlink.lib           MSVC import library
#   lib/<platform>/libsessionlink.dll.a      mingw import library
#   lib/cmake/sessionlink/                   the package
#
# with <platform> x86 or x64, so that both builds install into one prefix
# (the release archive is such a prefix). Not install(EXPORT): its targets
# file would name one import library and claim the prefix for one platform,
# while here the consumer's platform picks the file and its toolchain the
# import library (see sessionlinkConfig.cmake).
#
# A native shared library joins by installing itself (lib/) and setting
# SESSIONLINK_PACKAGE_LIBRARY to its path, with both import libraries empty.
if(NOT WIN32)
  return()  # the native build has no shared library yet
endif()

include(CMakePackageConfigHelpers)
set(sessionlink_package_dir lib/cmake/sessionlink)
set(sessionlink_runtime_dir bin/${sessionlink_platform})
set(sessionlink_library_dir lib/${sessionlink_platform})

install(TARGETS sessionlink
        RUNTIME DESTINATION ${sessionlink_runtime_dir}
        ARCHIVE DESTINATION ${sessionlink_library_dir})
install(FILES ${SESSIONLINK_MSVC_IMPORT_LIB} DESTINATION ${sessionlink_library_dir})
install(FILES ${PROJECT_SOURCE_DIR}/include/sessionlink/sessionlink.h DESTINATION include/sessionlink)

set(SESSIONLINK_PACKAGE_LIBRARY ${sessionlink_runtime_dir}/sessionlink.dll)
set(SESSIONLINK_PACKAGE_IMPLIB_MSVC ${sessionlink_library_dir}/sessionlink.lib)
set(SESSIONLINK_PACKAGE_IMPLIB_GNU ${sessionlink_library_dir}/libsessionlink.dll.a)
set(sessionlink_package_build_dir ${CMAKE_BINARY_DIR}/package)
configure_file(${PROJECT_SOURCE_DIR}/cmake/sessionlink-platform.cmake.in
               ${sessionlink_package_build_dir}/sessionlink-${sessionlink_platform}.cmake @ONLY)
# Pre-1.0: a 0.N release is compatible with 0.N only. The platform is
# checked by sessionlinkConfig.cmake, so the version file leaves it alone.
write_basic_package_version_file(${sessionlink_package_build_dir}/sessionlinkConfigVersion.cmake
                                 VERSION ${PROJECT_VERSION} COMPATIBILITY SameMinorVersion
                                 ARCH_INDEPENDENT)
install(FILES ${PROJECT_SOURCE_DIR}/cmake/sessionlinkConfig.cmake
              ${PROJECT_SOURCE_DIR}/cmake/sessionlinkPlatform.cmake
              ${sessionlink_package_build_dir}/sessionlinkConfigVersion.cmake
              ${sessionlink_package_build_dir}/sessionlink-${sessionlink_platform}.cmake
        DESTINATION ${sessionlink_package_dir})

# The version, for scripts that name the release archive.
file(WRITE ${CMAKE_BINARY_DIR}/sessionlink-version.txt "${PROJECT_VERSION}\n")
