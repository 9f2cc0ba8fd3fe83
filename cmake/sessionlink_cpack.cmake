# The packages, made by CPack from the install rules (make dist runs it; see
# scripts/dist.sh). Only when sessionlink is the top-level project: an
# embedding project's packages are its own.
#
# Windows: one ZIP, sessionlink-<version>-windows.zip, with both builds
# installed into it side by side. The 64-bit build's configuration installs
# the 32-bit build (SESSIONLINK_PEER32_BUILD_DIR) and then itself, so
# `cpack` in the 64-bit build folder makes the whole archive.
#
# Linux: a .tar.gz of the whole install (under one top folder) and two
# Debian packages, split along the install components: the library package
# libsessionlink<major>.<minor> (the .so and its soname link, as Debian names
# a library after its soname) and libsessionlink-dev (header, .a, the
# development link, .pc, CMake package, the sessionlink command and its man
# page: all of COMPONENT Development). Both .debs are laid out as Debian
# policy asks (lintian finds no error in them): a copyright file and a
# changelog (packaging/debian/), compressed manual pages, binaries stripped
# with their debug information in -dbgsym packages (.ddeb), the loader cache
# refreshed through dpkg's ldconfig trigger, not by maintainer scripts, and
# dependencies from dpkg-shlibdeps.
set(SESSIONLINK_MAINTAINER
    "Seed fb51a325 maintainers <maintainers@users.noreply.c-seed-fb51a325.example>"
    CACHE STRING "Maintainer of the Debian packages: a name and an address")
set(CPACK_PACKAGE_NAME sessionlink)
set(CPACK_PACKAGE_VENDOR "The sessionlink authors")
set(CPACK_PACKAGE_CONTACT "${SESSIONLINK_MAINTAINER}")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "Messaging between processes on one machine")
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_RESOURCE_FILE_LICENSE ${PROJECT_SOURCE_DIR}/LICENSE)
set(CPACK_PACKAGE_CHECKSUM SHA256)
set(CPACK_COMPONENT_RUNTIME_DESCRIPTION "sessionlink: the shared library programs load")
set(CPACK_COMPONENT_DEVELOPMENT_DESCRIPTION
    "sessionlink: header, static library, pkg-config file and CMake package")

if(WIN32)
  set(CPACK_GENERATOR ZIP)
  set(CPACK_PACKAGE_FILE_NAME sessionlink-${PROJECT_VERSION}-windows)
  set(CPACK_INSTALL_CMAKE_PROJECTS "")
  if(SESSIONLINK_PEER32_BUILD_DIR)
    list(APPEND CPACK_INSTALL_CMAKE_PROJECTS "${SESSIONLINK_PEER32_BUILD_DIR};sessionlink;ALL;/")
  endif()
  list(APPEND CPACK_INSTALL_CMAKE_PROJECTS "${PROJECT_BINARY_DIR};sessionlink;ALL;/")
else()
  set(CPACK_GENERATOR TGZ DEB)
  set(CPACK_PACKAGE_FILE_NAME sessionlink-${PROJECT_VERSION}-${sessionlink_platform})
  # The .tar.gz holds every component; the Debian packages one each.
  set(CPACK_DEB_COMPONENT_INSTALL ON)
  set(CPACK_COMPONENTS_ALL Runtime Development)
  set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
  set(sessionlink_deb_runtime libsessionlink${PROJECT_VERSION_MAJOR}.${PROJECT_VERSION_MINOR})
  set(CPACK_DEBIAN_RUNTIME_PACKAGE_NAME ${sessionlink_deb_runtime})
  set(CPACK_DEBIAN_RUNTIME_PACKAGE_SECTION libs)
  # Depends from what the .so and the command link (dpkg-shlibdeps), and a
  # shlibs file for the packages built against the library.
  set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
  set(CPACK_DEBIAN_PACKAGE_GENERATE_SHLIBS ON)
  set(CPACK_DEBIAN_DEBUGINFO_PACKAGE ON)
  # The gateway links the library of the other package (the command holds its
  # own, statically): dpkg-shlibdeps finds it in the build (the -dev package
  # depends on that package already).
  set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS_PRIVATE_DIRS ${CMAKE_LIBRARY_OUTPUT_DIRECTORY})
  # The loader cache through dpkg's trigger. Files named postinst and postrm
  # among the extras keep CPack from writing its own, which call ldconfig.
  set(sessionlink_deb_control ${PROJECT_BINARY_DIR}/package/deb-control)
  file(MAKE_DIRECTORY ${sessionlink_deb_control})
  foreach(script postinst postrm)
    file(WRITE ${sessionlink_deb_control}/${script} "#!/bin/sh\nset -e\n")
    file(CHMOD ${sessionlink_deb_control}/${script} PERMISSIONS OWNER_READ OWNER_WRITE
         OWNER_EXECUTE GROUP_READ GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)
  endforeach()
  set(CPACK_DEBIAN_RUNTIME_PACKAGE_CONTROL_EXTRA
      ${PROJECT_SOURCE_DIR}/packaging/debian/triggers ${sessionlink_deb_control}/postinst
      ${sessionlink_deb_control}/postrm)
  set(CPACK_DEBIAN_RUNTIME_PACKAGE_CONTROL_STRICT_PERMISSION ON)
  # What the staging script adds to the installed files before they are
  # packed (copyright, changelog, compressed pages; the .tar.gz's .pc).
  set(CPACK_PRE_BUILD_SCRIPTS ${PROJECT_SOURCE_DIR}/cmake/sessionlink_cpack_staging.cmake)
  set(CPACK_SESSIONLINK_SOURCE_DIR ${PROJECT_SOURCE_DIR})
  set(CPACK_SESSIONLINK_LIBDIR ${CMAKE_INSTALL_LIBDIR})
  set(CPACK_SESSIONLINK_DEB_PACKAGES "Runtime=${sessionlink_deb_runtime};Development=libsessionlink-dev")
  set(CPACK_DEBIAN_DEVELOPMENT_PACKAGE_NAME libsessionlink-dev)
  set(CPACK_DEBIAN_DEVELOPMENT_PACKAGE_SECTION libdevel)
  set(CPACK_DEBIAN_DEVELOPMENT_PACKAGE_DEPENDS "${sessionlink_deb_runtime} (= ${PROJECT_VERSION})")
endif()
include(CPack)

# Everything the install rules above install that a build makes: make dist
# builds this target, so that a fresh clone's packages are whole.
add_custom_target(sessionlink_package_contents)
add_dependencies(sessionlink_package_contents sessionlink)
foreach(target sessionlink_static sessionlink_tool sessionlink_gateway sessionlink_msvc_import_lib
               sessionlink_man_pages)
  if(TARGET ${target})
    add_dependencies(sessionlink_package_contents ${target})
  endif()
endforeach()
