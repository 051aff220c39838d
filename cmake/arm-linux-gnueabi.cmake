# Cross build for 32-bit ARM (EABI, soft float), by default with Debian's armel
# cross compiler:
#  - config:  cmake -S config -B build-arm-config -DCMAKE_TOOLCHAIN_FILE=<this>
#  - the host test suite run under qemu-arm: cmake -S . -B build-arm -DCMAKE_TOOLCHAIN_FILE=<this>
#
# Every object is ARM code for the board's ARMv4T core (ARM920T), whatever the
# C library underneath was built for. Debian's armel C library needs ARMv5TE
# and a 3.2 or later kernel, so its programs run under qemu-arm but not on the
# board: the board's builds use cmake/arm-board.cmake, which sets
# MIVO_ARM_CROSS and MIVO_ARM_SYSROOT to the board toolchain's and includes
# this file.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR arm)

set(MIVO_ARM_CROSS "arm-linux-gnueabi-" CACHE STRING "Prefix of the ARM cross tools")
set(MIVO_ARM_SYSROOT "" CACHE PATH "Sysroot of the board's C library (empty: the compiler's own)")
set(MIVO_ARM_FLAGS "-marm -march=armv4t -mtune=arm9tdmi -mfloat-abi=soft"
    CACHE STRING "Code generation flags for the board's processor")

# The kernel modules' code generation on the board (modules/board.mk: ARMv4,
# returns with mov pc), so that the modules tested under qemu-arm are the code
# that ships; add_kernel_module adds it after the flags above.
file(STRINGS ${CMAKE_CURRENT_LIST_DIR}/../modules/board.mk mivo_board_codegen REGEX "^EXTRA_CFLAGS \\+= ")
list(TRANSFORM mivo_board_codegen REPLACE "^EXTRA_CFLAGS \\+= " "")
separate_arguments(MIVO_KERNEL_MODULE_FLAGS UNIX_COMMAND "${mivo_board_codegen}")

set(CMAKE_C_COMPILER ${MIVO_ARM_CROSS}gcc)
set(CMAKE_CXX_COMPILER ${MIVO_ARM_CROSS}g++)
set(CMAKE_C_FLAGS_INIT "${MIVO_ARM_FLAGS}")
# -Wno-psabi: GCC's notes that an ABI detail changed in GCC 7.1 concern code
# mixed with objects of older compilers, which nothing here is.
set(CMAKE_CXX_FLAGS_INIT "${MIVO_ARM_FLAGS} -Wno-psabi")

if(MIVO_ARM_SYSROOT)
  set(CMAKE_SYSROOT ${MIVO_ARM_SYSROOT})
  set(mivo_arm_prefix ${MIVO_ARM_SYSROOT})
else()
  # Debian's cross libraries live under /usr/<triplet>.
  string(REGEX REPLACE "-$" "" mivo_arm_triplet "${MIVO_ARM_CROSS}")
  get_filename_component(mivo_arm_triplet "${mivo_arm_triplet}" NAME)
  set(mivo_arm_prefix /usr/${mivo_arm_triplet})
endif()
set(CMAKE_FIND_ROOT_PATH ${mivo_arm_prefix})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
# Header-only packages (CLI11) are the same for every architecture and are
# found where the host keeps them.
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE BOTH)

# Tests (and GoogleTest's discovery of them) run under user-mode QEMU, which
# loads the ARM dynamic linker and libraries from the prefix.
find_program(MIVO_QEMU_ARM qemu-arm)
if(MIVO_QEMU_ARM)
  set(CMAKE_CROSSCOMPILING_EMULATOR ${MIVO_QEMU_ARM} -L ${mivo_arm_prefix})
endif()
