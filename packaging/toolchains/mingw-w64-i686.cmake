# Cross-compiling for 32-bit Windows with mingw-w64 on Linux (Debian and
# Ubuntu: the packages gcc-mingw-w64-i686 and g++-mingw-w64-i686):
#
#   cmake -S . -B build --toolchain <this folder>/mingw-w64-i686.cmake \
#         -DCMAKE_PREFIX_PATH=<the unpacked sessionlink archive>
#
# (CMake before 3.21: -DCMAKE_TOOLCHAIN_FILE=... instead of --toolchain.)
# Packages are looked for in CMAKE_PREFIX_PATH as well as below the
# mingw-w64 sysroot, so that find_package(sessionlink) finds the archive.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR i686)
set(CMAKE_C_COMPILER i686-w64-mingw32-gcc)
set(CMAKE_CXX_COMPILER i686-w64-mingw32-g++)
set(CMAKE_RC_COMPILER i686-w64-mingw32-windres)
set(CMAKE_FIND_ROOT_PATH /usr/i686-w64-mingw32)
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE BOTH)
