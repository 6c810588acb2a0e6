# Runs at every build: writes build_info.cpp from `git describe --tags` and the short commit,
# touching the file only when the values change.
execute_process(COMMAND git describe --tags
  WORKING_DIRECTORY ${SRC_DIR} OUTPUT_VARIABLE KEDO_GIT_DESCRIBE
  OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET RESULT_VARIABLE describe_rc)
if(NOT describe_rc EQUAL 0 OR KEDO_GIT_DESCRIBE STREQUAL "")
  set(KEDO_GIT_DESCRIBE "0.0.4")
endif()
execute_process(COMMAND git rev-parse --short HEAD
  WORKING_DIRECTORY ${SRC_DIR} OUTPUT_VARIABLE KEDO_GIT_COMMIT
  OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET)
configure_file(${IN_FILE} ${OUT_FILE}.tmp @ONLY)
execute_process(COMMAND ${CMAKE_COMMAND} -E copy_if_different ${OUT_FILE}.tmp ${OUT_FILE})
