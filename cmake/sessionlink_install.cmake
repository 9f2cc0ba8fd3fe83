# Install rules and the CMake package (find_package(sessionlink) gives
# sessionlink::sessionlink, and natively sessionlink::sessionlink_static too).
# Windows uses the layout Windows packages use:
#
#   include/sessionlink/sessionlink.h
#   bin/<platform>/sessionlink.dll
#   bin/<platform>/sessionlink.dll.debug     its debug information
#   lib/<platform>/sessionlink.lib           MSVC import library
#   lib/<platform>/libsessionlink.dll.a      mingw import library
#   lib/cmake/sessionlink/                   the package
#   README.md, LICENSE, examples/            for the archive's reader
#   toolchains/mingw-w64-<arch>.cmake        for a cross build against it
#
# with <platform> x86 or x64, so that both builds install into one prefix
# (the release archive is such a prefix). There the platform's file is
# written by hand (sessionlink-platform.cmake.in), not by install(EXPORT):
# its targets file would name one import library and claim the prefix for
# one platform, while here the consumer's platform picks the file and its
# toolchain the import library (see sessionlinkConfig.cmake).
#
# Natively the layout is a Linux one instead (GNUInstallDirs):
#
#   include/sessionlink/sessionlink.h
#   <libdir>/libsessionlink.so.0.1.0, its soname link libsessionlink.so.0.1
#            and the development link libsessionlink.so
#   <libdir>/libsessionlink.a                static variant
#   <libdir>/pkgconfig/sessionlink.pc        pkg-config, with the plain paths
#            of the prefix it was installed into
#   <libdir>/cmake/sessionlink/              the same CMake package, its
#            platform file made by install(EXPORT) with both targets
#
# where <libdir> is lib/<multiarch triplet> (lib/x86_64-linux-gnu) for the
# prefixes /usr and /usr/local when the compiler names one, as Debian lays
# out its own libraries (the dynamic loader searches both), and lib otherwise.
#
# Every file belongs to one of two components, which the Linux packages
# split along: Runtime (what a program needs to run: the DLL, the .so and
# its soname link) and Development (everything else).
include(CMakePackageConfigHelpers)
set(sessionlink_package_build_dir ${PROJECT_BINARY_DIR}/package)

if(WIN32)
  set(sessionlink_package_dir lib/cmake/sessionlink)
  set(sessionlink_runtime_dir bin/${sessionlink_platform})
  set(sessionlink_library_dir lib/${sessionlink_platform})

  install(TARGETS sessionlink
          RUNTIME DESTINATION ${sessionlink_runtime_dir} COMPONENT Runtime
          ARCHIVE DESTINATION ${sessionlink_library_dir} COMPONENT Development)
  install(FILES $<TARGET_FILE:sessionlink>.debug DESTINATION ${sessionlink_runtime_dir}
          COMPONENT Development)
  install(FILES ${SESSIONLINK_MSVC_IMPORT_LIB} DESTINATION ${sessionlink_library_dir}
          COMPONENT Development)
  # What a DLL user reads and builds first: the user README (not this
  # repository's, which speaks to sessionlink's developers), the licence and
  # the examples, whose CMakeLists.txt builds on its own with find_package.
  configure_file(${PROJECT_SOURCE_DIR}/packaging/README-windows.md
                 ${sessionlink_package_build_dir}/README.md @ONLY)
  install(FILES ${sessionlink_package_build_dir}/README.md DESTINATION . COMPONENT Development)
  install(FILES ${PROJECT_SOURCE_DIR}/LICENSE DESTINATION . COMPONENT Development)
  # Toolchain files for a mingw-w64 cross build on Linux against the archive.
  install(FILES ${PROJECT_SOURCE_DIR}/packaging/toolchains/mingw-w64-i686.cmake
                ${PROJECT_SOURCE_DIR}/packaging/toolchains/mingw-w64-x86_64.cmake
          DESTINATION toolchains COMPONENT Development)
  install(FILES ${PROJECT_SOURCE_DIR}/examples/CMakeLists.txt
                ${PROJECT_SOURCE_DIR}/examples/share_memory_demo.c
                ${PROJECT_SOURCE_DIR}/examples/messaging_demo.c
          DESTINATION examples COMPONENT Development)
  install(FILES ${PROJECT_SOURCE_DIR}/include/sessionlink/sessionlink.h
          DESTINATION include/sessionlink COMPONENT Development)

  set(SESSIONLINK_PACKAGE_LIBRARY ${sessionlink_runtime_dir}/sessionlink.dll)
  set(SESSIONLINK_PACKAGE_IMPLIB_MSVC ${sessionlink_library_dir}/sessionlink.lib)
  set(SESSIONLINK_PACKAGE_IMPLIB_GNU ${sessionlink_library_dir}/libsessionlink.dll.a)
  file(RELATIVE_PATH sessionlink_package_to_prefix "/p/${sessionlink_package_dir}" "/p")
  configure_file(${PROJECT_SOURCE_DIR}/cmake/sessionlink-platform.cmake.in
                 ${sessionlink_package_build_dir}/sessionlink-${sessionlink_platform}.cmake @ONLY)
  install(FILES ${sessionlink_package_build_dir}/sessionlink-${sessionlink_platform}.cmake
          DESTINATION ${sessionlink_package_dir} COMPONENT Development)
else()
  # GNUInstallDirs picks the multiarch folder only for the prefix /usr as
  # configured, but CPack's Debian packages install into /usr whatever the
  # build was configured with (by default /usr/local): name it for both.
  # A prefix of one's own ($HOME/.local, /opt/...) keeps lib/.
  if(CMAKE_LIBRARY_ARCHITECTURE AND NOT DEFINED CMAKE_INSTALL_LIBDIR
     AND CMAKE_INSTALL_PREFIX MATCHES "^/usr(/local)?/?$")
    set(CMAKE_INSTALL_LIBDIR lib/${CMAKE_LIBRARY_ARCHITECTURE}
        CACHE PATH "Object code libraries (lib/<multiarch> where the compiler names one)")
  endif()
  include(GNUInstallDirs)
  set(sessionlink_package_dir ${CMAKE_INSTALL_LIBDIR}/cmake/sessionlink)
  install(TARGETS sessionlink sessionlink_static EXPORT sessionlinkTargets
          LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT Runtime
                  NAMELINK_COMPONENT Development
          ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT Development)
  install(FILES ${PROJECT_SOURCE_DIR}/include/sessionlink/sessionlink.h
          DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}/sessionlink COMPONENT Development)
  # The .pc names the prefix the files are installed into, known only at
  # install time (cmake --install --prefix, CPack's /usr), in plain paths:
  # -I/usr/include and -L/usr/lib/<multiarch> are then the system folders
  # pkg-config leaves out of the flags. CPack's .tar.gz, which a user unpacks
  # anywhere, gets one relative to the file instead (cmake/sessionlink_cpack_staging.cmake).
  set(SESSIONLINK_PC_PREFIX @SESSIONLINK_PC_PREFIX@)
  configure_file(${PROJECT_SOURCE_DIR}/cmake/sessionlink.pc.in
                 ${sessionlink_package_build_dir}/sessionlink.pc.in @ONLY)
  # Made in a folder of the prefix's own: installs of one build into
  # several prefixes at once (the tests do) write no file in common.
  install(CODE "
    set(SESSIONLINK_PC_PREFIX \"\${CMAKE_INSTALL_PREFIX}\")
    string(MD5 sessionlink_pc_dir \"\$ENV{DESTDIR}\${CMAKE_INSTALL_PREFIX}\")
    set(sessionlink_pc ${sessionlink_package_build_dir}/install/\${sessionlink_pc_dir}/sessionlink.pc)
    configure_file(${sessionlink_package_build_dir}/sessionlink.pc.in \${sessionlink_pc} @ONLY)
    file(INSTALL \${sessionlink_pc}
         DESTINATION \"\${CMAKE_INSTALL_PREFIX}/${CMAKE_INSTALL_LIBDIR}/pkgconfig\")"
          COMPONENT Development)
  install(EXPORT sessionlinkTargets NAMESPACE sessionlink::
          FILE sessionlink-${sessionlink_platform}.cmake
          DESTINATION ${sessionlink_package_dir} COMPONENT Development)
  # The library's manual page, for `man 3 sessionlink`, and one page per
  # function, made from the header's reference comments at build time.
  install(FILES ${PROJECT_SOURCE_DIR}/man/sessionlink.3
          DESTINATION ${CMAKE_INSTALL_MANDIR}/man3 COMPONENT Development)
  find_package(Python3 REQUIRED COMPONENTS Interpreter)
  set(sessionlink_man3_dir ${PROJECT_BINARY_DIR}/man/man3)
  add_custom_command(
    OUTPUT ${PROJECT_BINARY_DIR}/man/pages.stamp
    COMMAND ${CMAKE_COMMAND} -E rm -rf ${sessionlink_man3_dir}
    COMMAND ${CMAKE_COMMAND} -E make_directory ${sessionlink_man3_dir}
    COMMAND ${Python3_EXECUTABLE} ${PROJECT_SOURCE_DIR}/scripts/man_pages.py
            ${PROJECT_SOURCE_DIR}/include/sessionlink/sessionlink.h ${sessionlink_man3_dir}
            ${PROJECT_VERSION}
    COMMAND ${CMAKE_COMMAND} -E touch ${PROJECT_BINARY_DIR}/man/pages.stamp
    DEPENDS ${PROJECT_SOURCE_DIR}/scripts/man_pages.py
            ${PROJECT_SOURCE_DIR}/include/sessionlink/sessionlink.h
    COMMENT "Manual pages of the header's functions")
  add_custom_target(sessionlink_man_pages ALL DEPENDS ${PROJECT_BINARY_DIR}/man/pages.stamp)
  install(DIRECTORY ${sessionlink_man3_dir}/ DESTINATION ${CMAKE_INSTALL_MANDIR}/man3
          COMPONENT Development FILES_MATCHING PATTERN "*.3")
endif()
# Pre-1.0: a 0.N release is compatible with 0.N only. The platform is
# checked by sessionlinkConfig.cmake, so the version file leaves it alone.
write_basic_package_version_file(${sessionlink_package_build_dir}/sessionlinkConfigVersion.cmake
                                 VERSION ${PROJECT_VERSION} COMPATIBILITY SameMinorVersion
                                 ARCH_INDEPENDENT)
install(FILES ${PROJECT_SOURCE_DIR}/cmake/sessionlinkConfig.cmake
              ${PROJECT_SOURCE_DIR}/cmake/sessionlinkPlatform.cmake
              ${sessionlink_package_build_dir}/sessionlinkConfigVersion.cmake
        DESTINATION ${sessionlink_package_dir} COMPONENT Development)

# The version, for scripts that name the release archive.
file(WRITE ${PROJECT_BINARY_DIR}/sessionlink-version.txt "${PROJECT_VERSION}\n")
