# Sets sessionlink_platform: the name of the platform a build of sessionlink
# serves, as install folders and package files spell it. On Windows it is
# x86 or x64 (the folder names Windows packages use); elsewhere
# <system>-<processor> in lower case (linux-x86_64). The build and the
# installed CMake package both include this file, so that a consumer looks
# for exactly the name a build installed under.
if(WIN32)
  if(CMAKE_SIZEOF_VOID_P EQUAL 8)
    set(sessionlink_platform x64)
  else()
    set(sessionlink_platform x86)
  endif()
else()
  string(TOLOWER "${CMAKE_SYSTEM_NAME}-${CMAKE_SYSTEM_PROCESSOR}" sessionlink_platform)
endif()
