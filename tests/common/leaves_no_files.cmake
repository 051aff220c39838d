# Runs test programs with a temporary directory of their own and fails when
# they leave anything in it.
# Usage: cmake -DDIR=<empty directory to use> -DPROGRAMS=<program|program...> -P leaves_no_files.cmake
string(REPLACE "|" ";" programs "${PROGRAMS}")
file(REMOVE_RECURSE ${DIR})
file(MAKE_DIRECTORY ${DIR})
foreach(program ${programs})
  execute_process(COMMAND ${CMAKE_COMMAND} -E env TEST_TMPDIR=${DIR}/ TMPDIR=${DIR} ${program}
    RESULT_VARIABLE result OUTPUT_VARIABLE output ERROR_VARIABLE output)
  if(NOT result EQUAL 0)
    message(FATAL_ERROR "${program} failed (${result}):\n${output}")
  endif()
  file(GLOB left RELATIVE ${DIR} ${DIR}/*)
  if(left)
    list(JOIN left "\n  " text)
    message(FATAL_ERROR "${program} left in its temporary directory:\n  ${text}")
  endif()
endforeach()
file(REMOVE_RECURSE ${DIR})
