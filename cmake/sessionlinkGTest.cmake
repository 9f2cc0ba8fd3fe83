# GoogleTest for the tests: GTest::gtest.
#
# Natively the installed one, through find_package (Debian: libgtest-dev).
# A cross build (the Windows DLLs) cannot link the host's libgtest.a, so it
# builds GoogleTest from its sources with the cross compiler (Debian:
# googletest, in /usr/src/googletest), without the project's warning flags.
if(CMAKE_CROSSCOMPILING)
  set(SESSIONLINK_GTEST_SOURCE_DIR /usr/src/googletest CACHE PATH
      "GoogleTest's sources, built with the cross compiler for the tests")
  if(NOT EXISTS ${SESSIONLINK_GTEST_SOURCE_DIR}/CMakeLists.txt)
    message(FATAL_ERROR
      "The tests of a cross build need GoogleTest's sources, and there are none in "
      "SESSIONLINK_GTEST_SOURCE_DIR=${SESSIONLINK_GTEST_SOURCE_DIR}. Install them (Debian: "
      "apt-get install googletest), point SESSIONLINK_GTEST_SOURCE_DIR at a copy, or configure "
      "with -DSESSIONLINK_BUILD_TESTS=OFF to build only the library.")
  endif()
  set(gtest_force_shared_crt ON CACHE BOOL "" FORCE)
  set(INSTALL_GTEST OFF CACHE BOOL "" FORCE)
  set(BUILD_GMOCK OFF CACHE BOOL "" FORCE)
  add_subdirectory(${SESSIONLINK_GTEST_SOURCE_DIR} ${PROJECT_BINARY_DIR}/googletest
                   EXCLUDE_FROM_ALL SYSTEM)
else()
  find_package(GTest)
  if(NOT TARGET GTest::gtest)
    message(FATAL_ERROR
      "The tests need GoogleTest, and find_package(GTest) found none. Install it (Debian and "
      "Ubuntu: apt-get install libgtest-dev; Fedora: dnf install gtest-devel), point "
      "CMAKE_PREFIX_PATH or GTest_DIR at an install of it, or configure with "
      "-DSESSIONLINK_BUILD_TESTS=OFF to build only the library.")
  endif()
endif()
