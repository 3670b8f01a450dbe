# Writes the version texts (OUTPUT, from version.cpp.in) at every build: the revision is the build's own
# checkout's current commit, asked of git each time, and left out when SOURCE_DIR is not the top of a
# checkout (a source archive). The file is rewritten only when its text changes.
#   cmake -DSOURCE_DIR= -DINPUT= -DOUTPUT= -DQM_VERSION_NUMBER= -DQM_VERSION_CHANNEL= -DQM_RELEASE_TEXT= -P version_text.cmake
set(QM_VERSION_REVISION "")
find_program(git_program git)
if(git_program)
  execute_process(COMMAND ${git_program} -C ${SOURCE_DIR} rev-parse --show-toplevel --short=7 HEAD
                  OUTPUT_VARIABLE git_answer RESULT_VARIABLE git_result ERROR_QUIET OUTPUT_STRIP_TRAILING_WHITESPACE)
  if(git_result EQUAL 0)
    string(REPLACE "\n" ";" git_answer "${git_answer}")
    list(GET git_answer 0 top)
    list(GET git_answer 1 revision)
    file(REAL_PATH ${top} top)
    file(REAL_PATH ${SOURCE_DIR} source)
    if(top STREQUAL source)
      set(QM_VERSION_REVISION ${revision})
    endif()
  endif()
endif()
if(QM_VERSION_REVISION)
  set(QM_VERSION_TEXT "${QM_VERSION_NUMBER} (${QM_VERSION_REVISION}) ${QM_VERSION_CHANNEL}")
else()
  set(QM_VERSION_TEXT "${QM_VERSION_NUMBER} ${QM_VERSION_CHANNEL}")
endif()
configure_file(${INPUT} ${OUTPUT} @ONLY)
