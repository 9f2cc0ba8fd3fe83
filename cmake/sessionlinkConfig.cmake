# The CMake package of sessionlink: find_package(sessionlink) gives the
# imported target sessionlink::sessionlink, with the header's folder and the
# library that fits the consumer, and on Linux sessionlink::sessionlink_static
# (libsessionlink.a, which brings the thread library with it).
#
# One install prefix may hold builds for several platforms side by side (the
# release archive holds x86 and x64): each brought its own
# sessionlink-<platform>.cmake, and this file includes the one for the
# platform the consumer builds for.
include("${CMAKE_CURRENT_LIST_DIR}/sessionlinkPlatform.cmake")
set(_sessionlink_platform_file "${CMAKE_CURRENT_LIST_DIR}/sessionlink-${sessionlink_platform}.cmake")
if(NOT EXISTS "${_sessionlink_platform_file}")
  file(GLOB _sessionlink_present RELATIVE "${CMAKE_CURRENT_LIST_DIR}"
       "${CMAKE_CURRENT_LIST_DIR}/sessionlink-*.cmake")
  set(sessionlink_FOUND FALSE)
  set(sessionlink_NOT_FOUND_MESSAGE
      "this sessionlink package holds no build for ${sessionlink_platform} (it has: ${_sessionlink_present})")
  return()
endif()
if(NOT WIN32)
  include(CMakeFindDependencyMacro)
  find_dependency(Threads)
endif()
if(NOT TARGET sessionlink::sessionlink)
  include("${_sessionlink_platform_file}")
endif()
