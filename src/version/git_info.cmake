# Runs at every build: writes build_info.cpp from `git describe --tags` and the short commit,
# touching the file only when the values change. A release build passes its own values
# (VERSION, COMMIT) instead; either one left empty is read from git.
if(NOT VERSION STREQUAL "")
  set(KEDO_GIT_DESCRIBE "${VERSION}")
else()
  execute_process(COMMAND git describe --tags
    WORKING_DIRECTORY ${SRC_DIR} OUTPUT_VARIABLE KEDO_GIT_DESCRIBE
    OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET RESULT_VARIABLE describe_rc)
  if(NOT describe_rc EQUAL 0 OR KEDO_GIT_DESCRIBE STREQUAL "")
    set(KEDO_GIT_DESCRIBE "0.0.4")
  endif()
endif()
if(NOT COMMIT STREQUAL "")
  set(KEDO_GIT_COMMIT "${COMMIT}")
else()
  execute_process(COMMAND git rev-parse --short HEAD
    WORKING_DIRECTORY ${SRC_DIR} OUTPUT_VARIABLE KEDO_GIT_COMMIT
    OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET)
endif()
# The values end up inside a C string literal: only a plain version and commit may pass.
foreach(value IN ITEMS "${KEDO_GIT_DESCRIBE}" "${KEDO_GIT_COMMIT}")
  if(NOT value MATCHES "^[-+.A-Za-z0-9]*$")
    message(FATAL_ERROR "version or commit with unexpected characters: ${value}")
  endif()
endforeach()
configure_file(${IN_FILE} ${OUT_FILE}.tmp @ONLY)
execute_process(COMMAND ${CMAKE_COMMAND} -E copy_if_different ${OUT_FILE}.tmp ${OUT_FILE})
