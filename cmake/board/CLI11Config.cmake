# CLI11 for the board build (cmake/arm-board.cmake): Debian's header-only
# package, its CLI directory alone on the board compiler's path.
include(${CMAKE_CURRENT_LIST_DIR}/header_package.cmake)
mivo_board_header_package(CLI11 CLI11::CLI11 /usr/include/CLI CLI.hpp libcli11-dev)
