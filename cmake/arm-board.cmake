# Cross build for the board with the board's own toolchain
# (scripts/board-toolchain.sh: GCC over the musl C library, ARMv4T code, soft
# float), whose programs a 2.6 kernel runs:
#   cmake -S . -B build-arm -DCMAKE_TOOLCHAIN_FILE=$PWD/cmake/arm-board.cmake \
#         -DMIVO_BOARD_TOOLCHAIN=$(scripts/board-toolchain.sh)
# (or MIVO_BOARD_TOOLCHAIN in the environment). Everything of
# cmake/arm-linux-gnueabi.cmake holds, with the toolchain's compilers and
# sysroot; in addition:
#  - the board's programs (cmake/board_programs.cmake) link statically;
#  - tests run under qemu-arm on its ARMv4T core (-cpu ti925t: an instruction of
#    a later architecture traps) with the board kernel's release (-r 2.6.18),
#    the dynamically linked ones against the toolchain's sysroot;
#  - the sysroot holds the board's C library and nothing of the host's, so the
#    host's header-only packages that the build uses are named one by one.
set(MIVO_BOARD_TOOLCHAIN "$ENV{MIVO_BOARD_TOOLCHAIN}" CACHE PATH
    "Directory of the board toolchain (printed by scripts/board-toolchain.sh)")
if(NOT EXISTS "${MIVO_BOARD_TOOLCHAIN}/bin/arm-linux-musleabi-g++")
  message(FATAL_ERROR "MIVO_BOARD_TOOLCHAIN='${MIVO_BOARD_TOOLCHAIN}' holds no board toolchain: "
                      "build one with scripts/board-toolchain.sh and pass the directory it prints")
endif()
list(APPEND CMAKE_TRY_COMPILE_PLATFORM_VARIABLES MIVO_BOARD_TOOLCHAIN)
set(MIVO_ARM_CROSS "${MIVO_BOARD_TOOLCHAIN}/bin/arm-linux-musleabi-" CACHE STRING "Prefix of the ARM cross tools" FORCE)
set(MIVO_ARM_SYSROOT "${MIVO_BOARD_TOOLCHAIN}/sysroot" CACHE PATH "Sysroot of the board's C library" FORCE)
include(${CMAKE_CURRENT_LIST_DIR}/arm-linux-gnueabi.cmake)

set(MIVO_BOARD_PROGRAM_LINK_OPTIONS -static)
if(MIVO_QEMU_ARM)
  set(CMAKE_CROSSCOMPILING_EMULATOR ${MIVO_QEMU_ARM} -cpu ti925t -r 2.6.18 -L ${MIVO_ARM_SYSROOT})
endif()

# CLI11, header only: its headers from the host's /usr/include/CLI, without the
# rest of /usr/include (cmake/board/CLI11Config.cmake).
set(CLI11_DIR ${CMAKE_CURRENT_LIST_DIR}/board CACHE PATH "CLI11 for the board build" FORCE)
# nlohmann-json the same way, for mivo-scope (cmake/board/nlohmann_jsonConfig.cmake).
set(nlohmann_json_DIR ${CMAKE_CURRENT_LIST_DIR}/board CACHE PATH "nlohmann-json for the board build" FORCE)
