# cmake -DPEER_DIR=... -DSOURCE_DIR=... -DTOOLCHAIN=... -DTARGETS=a,b -P build_peer.cmake
# Builds targets of the other architecture's build, configuring it first if
# it has never been configured, so that the 64-bit build's tests always find
# fresh 32-bit peers.
if(NOT EXISTS "${PEER_DIR}/build.ninja")
  execute_process(COMMAND ${CMAKE_COMMAND} -S ${SOURCE_DIR} -B ${PEER_DIR} -G Ninja
                          --toolchain ${TOOLCHAIN} -DCMAKE_BUILD_TYPE=RelWithDebInfo
                  RESULT_VARIABLE configured)
  if(NOT configured EQUAL 0)
    message(FATAL_ERROR "could not configure the peer build in ${PEER_DIR}")
  endif()
endif()
string(REPLACE "," ";" TARGETS "${TARGETS}")
execute_process(COMMAND ${CMAKE_COMMAND} --build ${PEER_DIR} --target ${TARGETS}
                RESULT_VARIABLE built)
if(NOT built EQUAL 0)
  message(FATAL_ERROR "could not build ${TARGETS} in ${PEER_DIR}")
endif()
