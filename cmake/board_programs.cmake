# The programs that go onto the board. With the board toolchain
# (cmake/arm-board.cmake) each links statically; the list of them,
# board-programs.txt in the build tree (one path a line), is what
# scripts/target-check.sh checks as the board's code and audits for the
# system calls they make. A new board program calls mivo_board_program(target).
include_guard(GLOBAL)

function(mivo_board_program target)
  target_link_options(${target} PRIVATE ${MIVO_BOARD_PROGRAM_LINK_OPTIONS})
  set_property(GLOBAL APPEND PROPERTY MIVO_BOARD_PROGRAMS "$<TARGET_FILE:${target}>")
endfunction()

function(mivo_write_board_programs)
  get_property(programs GLOBAL PROPERTY MIVO_BOARD_PROGRAMS)
  file(GENERATE OUTPUT ${CMAKE_BINARY_DIR}/board-programs.txt CONTENT "$<JOIN:${programs},\n>\n")
endfunction()
cmake_language(DEFER DIRECTORY ${CMAKE_SOURCE_DIR} CALL mivo_write_board_programs)
