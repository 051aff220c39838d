# nlohmann-json for the board build (cmake/arm-board.cmake): Debian's
# header-only package, its nlohmann directory alone on the board compiler's
# path, as CLI11Config.cmake does for CLI11.
set(mivo_json_headers /usr/include/nlohmann)
if(NOT EXISTS ${mivo_json_headers}/json.hpp)
  set(nlohmann_json_FOUND FALSE)
  set(nlohmann_json_NOT_FOUND_MESSAGE "no ${mivo_json_headers}/json.hpp (Debian's nlohmann-json3-dev)")
  return()
endif()
if(NOT TARGET nlohmann_json::nlohmann_json)
  set(mivo_json_include ${CMAKE_BINARY_DIR}/board-nlohmann-json/include)
  file(MAKE_DIRECTORY ${mivo_json_include})
  file(CREATE_LINK ${mivo_json_headers} ${mivo_json_include}/nlohmann SYMBOLIC)
  add_library(nlohmann_json::nlohmann_json INTERFACE IMPORTED GLOBAL)
  set_target_properties(nlohmann_json::nlohmann_json PROPERTIES INTERFACE_INCLUDE_DIRECTORIES ${mivo_json_include})
endif()
set(nlohmann_json_FOUND TRUE)
