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
# Natively the layout is a Linux one instead (GNUInstallDirs):
#
#   include/sessionlink/sessionlink.h
#   <libdir>/libsessionlink.so.0.1.0, its soname link libsessionlink.so.0.1
#            and the development link libsessionlink.so
#   <libdir>/libsessionlink.a                static variant
#   <libdir>/pkgconfig/sessionlink.pc        pkg-config (relocatable)
#   <libdir>/cmake/sessionlink/              the same CMake package
include(CMakePackageConfigHelpers)
set(sessionlink_package_build_dir ${PROJECT_BINARY_DIR}/package)

if(WIN32)
  set(sessionlink_package_dir lib/cmake/sessionlink)
  set(sessionlink_runtime_dir bin/${sessionlink_platform})
  set(sessionlink_library_dir lib/${sessionlink_platform})

  install(TARGETS sessionlink
          RUNTIME DESTINATION ${sessionlink_runtime_dir}
          ARCHIVE DESTINATION ${sessionlink_library_dir})
  install(FILES ${SESSIONLINK_MSVC_IMPORT_LIB} DESTINATION ${sessionlink_library_dir})
  install(FILES ${PROJECT_SOURCE_DIR}/include/sessionlink/sessionlink.h
          DESTINATION include/sessionlink)

  set(SESSIONLINK_PACKAGE_LIBRARY ${sessionlink_runtime_dir}/sessionlink.dll)
  set(SESSIONLINK_PACKAGE_IMPLIB_MSVC ${sessionlink_library_dir}/sessionlink.lib)
  set(SESSIONLINK_PACKAGE_IMPLIB_GNU ${sessionlink_library_dir}/libsessionlink.dll.a)
else()
  include(GNUInstallDirs)
  set(sessionlink_package_dir ${CMAKE_INSTALL_LIBDIR}/cmake/sessionlink)
  install(TARGETS sessionlink sessionlink_static
          LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR} NAMELINK_COMPONENT Development
          ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR})
  install(FILES ${PROJECT_SOURCE_DIR}/include/sessionlink/sessionlink.h
          DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}/sessionlink)
  file(RELATIVE_PATH sessionlink_pc_to_prefix "/p/${CMAKE_INSTALL_LIBDIR}/pkgconfig" "/p")
  configure_file(${PROJECT_SOURCE_DIR}/cmake/sessionlink.pc.in
                 ${sessionlink_package_build_dir}/sessionlink.pc @ONLY)
  install(FILES ${sessionlink_package_build_dir}/sessionlink.pc
          DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig)
  set(SESSIONLINK_PACKAGE_LIBRARY
      ${CMAKE_INSTALL_LIBDIR}/libsessionlink.so.${PROJECT_VERSION_MAJOR}.${PROJECT_VERSION_MINOR})
  set(SESSIONLINK_PACKAGE_IMPLIB_MSVC "")
  set(SESSIONLINK_PACKAGE_IMPLIB_GNU "")
endif()
file(RELATIVE_PATH sessionlink_package_to_prefix "/p/${sessionlink_package_dir}" "/p")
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
file(WRITE ${PROJECT_BINARY_DIR}/sessionlink-version.txt "${PROJECT_VERSION}\n")
