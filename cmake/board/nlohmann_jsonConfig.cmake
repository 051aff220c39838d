# nlohmann-json for the board build (cmake/arm-board.cmake), for mivo-scope:
# Debian's header-only package, its nlohmann directory alone on the board
# compiler's path.
include(${CMAKE_CURRENT_LIST_DIR}/header_package.cmake)
mivo_board_header_package(nlohmann_json nlohmann_json::nlohmann_json /usr/include/nlohmann json.hpp nlohmann-json3-dev)
