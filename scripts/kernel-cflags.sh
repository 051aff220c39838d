# shellcheck shell=bash
# Sourced by scripts/target-check.sh and bench/arm/count.sh: the compiler flags
# that the board's module objects are built with, so that what is checked,
# tested and counted is what ships.
#
# kernel_cflags: what a 2.6 ARM kernel's build gives a module for an ARM920T
# (ARMv4T) board with the EABI, soft float and frame pointers, here against our
# kernel headers; -fno-pie because Debian's compiler makes position-independent
# code by default and no 2.6 module loader links it. The Kbuild files' own
# EXTRA_CFLAGS follow them, as in the kernel's build: board_codegen_cflags
# prints those that both modules share (modules/board.mk).
mivo_top=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
# shellcheck disable=SC2034 # used by the scripts that source this file
kernel_cflags=(
  -std=gnu89 -nostdinc -ffreestanding -D__KERNEL__ -DMODULE
  -D__LINUX_ARM_ARCH__=4 -Uarm
  -marm -march=armv4t -mtune=arm9tdmi -mabi=aapcs-linux -mno-thumb-interwork -msoft-float
  -O2 -fno-strict-aliasing -fno-common -fno-pie -fno-stack-protector
  -fno-omit-frame-pointer -mapcs -mno-sched-prolog
  -Wall -Wextra -Wundef -Wstrict-prototypes -Wno-trigraphs -Wno-unused-parameter -Werror
  -I "$mivo_top/sim/kernel/include"
)

board_codegen_cflags() {
  make -s --no-print-directory -f - <<EOF2
include $mivo_top/modules/board.mk
all:
	@echo \$(EXTRA_CFLAGS)
EOF2
}
