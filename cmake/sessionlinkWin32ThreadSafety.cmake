# sessionlink_check_win32_thread_safety(): in a native build with
# SESSIONLINK_THREAD_SAFETY, the sources only the Windows builds compile
# (src/platform/win32/), whose compiler there (mingw-w64 g++) has no
# thread-safety analysis, are analysed by this build's clang for the 32-bit
# Windows target against mingw-w64's headers (-fsyntax-only: nothing is
# built from them here), as part of the build (target
# sessionlink_win32_thread_safety). Skipped, with a message, where the
# mingw-w64 compiler is missing.
function(sessionlink_check_win32_thread_safety)
  find_program(SESSIONLINK_MINGW_CXX i686-w64-mingw32-g++-posix)
  if(NOT SESSIONLINK_MINGW_CXX)
    message(STATUS "No i686-w64-mingw32-g++-posix: the Win32 sources are not analysed for lock rules")
    return()
  endif()
  # The C++ library's headers as mingw-w64's g++ finds them; clang brings its
  # own compiler headers and finds the Windows ones itself.
  execute_process(COMMAND ${SESSIONLINK_MINGW_CXX} -x c++ -E -v /dev/null
                  OUTPUT_QUIET ERROR_VARIABLE search RESULT_VARIABLE status)
  string(REGEX MATCH "search starts here:\n(.*)End of search list" search "${search}")
  string(REGEX MATCHALL "[^ \n]+/c\\+\\+[^ \n]*" cxx_dirs "${CMAKE_MATCH_1}")
  if(NOT status EQUAL 0 OR NOT cxx_dirs)
    message(STATUS "mingw-w64's C++ headers not found: the Win32 sources are not analysed for lock rules")
    return()
  endif()
  set(flags --target=i686-w64-mingw32 -std=c++20 -fsyntax-only -nostdinc++
      -Wall -Wextra ${SESSIONLINK_THREAD_SAFETY_FLAGS}
      -DUNICODE -D_UNICODE -DWIN32_LEAN_AND_MEAN -DNOMINMAX -DSESSIONLINK_BUILDING
      -I${PROJECT_SOURCE_DIR}/include -I${PROJECT_SOURCE_DIR}/src)
  if(SESSIONLINK_WERROR)
    list(APPEND flags -Werror)
  endif()
  foreach(dir IN LISTS cxx_dirs)
    list(APPEND flags -isystem ${dir})
  endforeach()
  file(GLOB sources CONFIGURE_DEPENDS ${PROJECT_SOURCE_DIR}/src/platform/win32/*.cpp)
  set(stamps)
  foreach(source IN LISTS sources)
    get_filename_component(name ${source} NAME_WE)
    set(stamp ${PROJECT_BINARY_DIR}/win32-thread-safety/${name}.checked)
    add_custom_command(
      OUTPUT ${stamp}
      COMMAND ${CMAKE_CXX_COMPILER} ${flags} -MD -MF ${stamp}.d -MT ${stamp} ${source}
      COMMAND ${CMAKE_COMMAND} -E touch ${stamp}
      DEPENDS ${source}
      DEPFILE ${stamp}.d
      COMMENT "Lock rules of src/platform/win32/${name}.cpp (clang, Windows target)"
      VERBATIM)
    list(APPEND stamps ${stamp})
  endforeach()
  file(MAKE_DIRECTORY ${PROJECT_BINARY_DIR}/win32-thread-safety)
  add_custom_target(sessionlink_win32_thread_safety ALL DEPENDS ${stamps})
endfunction()
