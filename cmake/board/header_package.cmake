# A host package of headers alone for the board build (cmake/arm-board.cmake):
# its own package file would put the host's whole /usr/include on the board
# compiler's path, so here only its directory is: a directory that holds a
# link to it, the include directory of an imported target. Sets PACKAGE_FOUND
# (and PACKAGE_NOT_FOUND_MESSAGE) in the package file that calls it.
macro(mivo_board_header_package package target headers header debian_package)
  if(NOT EXISTS ${headers}/${header})
    set(${package}_FOUND FALSE)
    set(${package}_NOT_FOUND_MESSAGE "no ${headers}/${header} (Debian's ${debian_package})")
  else()
    if(NOT TARGET ${target})
      get_filename_component(mivo_link_name ${headers} NAME)
      set(mivo_headers_include ${CMAKE_BINARY_DIR}/board-${package}/include)
      file(MAKE_DIRECTORY ${mivo_headers_include})
      file(CREATE_LINK ${headers} ${mivo_headers_include}/${mivo_link_name} SYMBOLIC)
      add_library(${target} INTERFACE IMPORTED GLOBAL)
      set_target_properties(${target} PROPERTIES INTERFACE_INCLUDE_DIRECTORIES ${mivo_headers_include})
    endif()
    set(${package}_FOUND TRUE)
  endif()
endmacro()
