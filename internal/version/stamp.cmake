# Writes OUT, a header with the commit the sources were built from:
#   cmake -DSOURCE_DIR=DIR -DOUT=FILE -P stamp.cmake
# The commit is the abbreviated hash of HEAD, with "-dirty" when tracked files
# differ from it. It is empty when git is missing or SOURCE_DIR is not the top
# of a checkout (an unpacked source archive, even one that sits inside some
# other repository). OUT is rewritten only when its text changes, so an
# unchanged commit costs no recompilation.
cmake_minimum_required(VERSION 3.25)
set(commit "")
find_program(GIT_EXECUTABLE git)
if(GIT_EXECUTABLE)
  execute_process(COMMAND "${GIT_EXECUTABLE}" -C "${SOURCE_DIR}" rev-parse --show-toplevel
                  OUTPUT_VARIABLE top OUTPUT_STRIP_TRAILING_WHITESPACE
                  RESULT_VARIABLE rc ERROR_QUIET)
  if(rc EQUAL 0)
    file(REAL_PATH "${top}" top)
    file(REAL_PATH "${SOURCE_DIR}" src)
  endif()
  if(rc EQUAL 0 AND top STREQUAL src)
    # --exclude=*: never a tag name, always the hash; --dirty refreshes the
    # index first, so a touched but unchanged file does not count.
    execute_process(COMMAND "${GIT_EXECUTABLE}" -C "${SOURCE_DIR}" describe --always --abbrev=12
                            --exclude=* --dirty
                    OUTPUT_VARIABLE described OUTPUT_STRIP_TRAILING_WHITESPACE
                    RESULT_VARIABLE rc ERROR_QUIET)
    if(rc EQUAL 0 AND described MATCHES "^[0-9a-f]+(-dirty)?$")
      set(commit "${described}")
    endif()
  endif()
endif()
set(text "// Written by stamp.cmake at build time.\n#define QS_COMMIT \"${commit}\"\n")
if(EXISTS "${OUT}")
  file(READ "${OUT}" old)
else()
  set(old "")
endif()
if(NOT old STREQUAL text)
  file(WRITE "${OUT}" "${text}")
endif()
