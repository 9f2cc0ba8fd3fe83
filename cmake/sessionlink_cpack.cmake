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
# page: all of COMPONENT Development).
set(CPACK_PACKAGE_NAME sessionlink)
set(CPACK_PACKAGE_VENDOR "The sessionlink authors")
set(CPACK_PACKAGE_CONTACT "The sessionlink authors")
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
  # Depends from what the .so links (dpkg-shlibdeps), and a shlibs file
  # for the packages built against it.
  set(CPACK_DEBIAN_RUNTIME_PACKAGE_SHLIBDEPS ON)
  set(CPACK_DEBIAN_PACKAGE_GENERATE_SHLIBS ON)
  set(CPACK_DEBIAN_DEVELOPMENT_PACKAGE_NAME libsessionlink-dev)
  set(CPACK_DEBIAN_DEVELOPMENT_PACKAGE_SECTION libdevel)
  set(CPACK_DEBIAN_DEVELOPMENT_PACKAGE_DEPENDS "${sessionlink_deb_runtime} (= ${PROJECT_VERSION})")
endif()
include(CPack)
