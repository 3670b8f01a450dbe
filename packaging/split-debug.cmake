# Keeps the program's debug information beside the build, in the layout debuggers look up by build id:
# OUT/.build-id/<first two hex digits>/<the rest>.debug. The installed program is stripped (see CMakeLists.txt).
#   cmake -DPROGRAM= -DREADELF= -DOBJCOPY= -DOUT= -P split-debug.cmake
execute_process(COMMAND ${READELF} -n ${PROGRAM} OUTPUT_VARIABLE notes COMMAND_ERROR_IS_FATAL ANY)
if(NOT notes MATCHES "Build ID: ([0-9a-f][0-9a-f])([0-9a-f]+)")
  message(FATAL_ERROR "${PROGRAM} has no build id (link it with --build-id)")
endif()
set(file ${OUT}/.build-id/${CMAKE_MATCH_1}/${CMAKE_MATCH_2}.debug)
file(REMOVE_RECURSE ${OUT}/.build-id)
file(MAKE_DIRECTORY ${OUT}/.build-id/${CMAKE_MATCH_1})
execute_process(COMMAND ${OBJCOPY} --only-keep-debug ${PROGRAM} ${file} COMMAND_ERROR_IS_FATAL ANY)
file(WRITE ${OUT}/quellmark.build-id "${CMAKE_MATCH_1}${CMAKE_MATCH_2}\n")
