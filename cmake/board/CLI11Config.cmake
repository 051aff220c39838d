# CLI11 for the board build (cmake/arm-board.cmake): Debian's header-only
# package, whose own package file would put the host's whole /usr/include on
# the board compiler's path. Here only its CLI directory is: a directory that
# holds a link to it.
set(mivo_cli11_headers /usr/include/CLI)
if(NOT EXISTS ${mivo_cli11_headers}/CLI.hpp)
  set(CLI11_FOUND FALSE)
  set(CLI11_NOT_FOUND_MESSAGE "no ${mivo_cli11_headers}/CLI.hpp (Debian's libcli11-dev)")
  return()
endif()
if(NOT TARGET CLI11::CLI11)
  set(mivo_cli11_include ${CMAKE_BINARY_DIR}/board-cli11/include)
  file(MAKE_DIRECTORY ${mivo_cli11_include})
  file(CREATE_LINK ${mivo_cli11_headers} ${mivo_cli11_include}/CLI SYMBOLIC)
  add_library(CLI11::CLI11 INTERFACE IMPORTED)
  set_target_properties(CLI11::CLI11 PROPERTIES INTERFACE_INCLUDE_DIRECTORIES ${mivo_cli11_include})
endif()
set(CLI11_FOUND TRUE)
