# Code generation of both modules for the board, included by each Kbuild file.
#
# The board's kernel is built for its ARMv4T core (-march=armv4t), and the
# assemblers of today's binutils mark every bx of ARMv4T code with an
# R_ARM_V4BX relocation (a note for linkers that rewrite bx for ARMv4). A
# 2.6 ARM module loader applies only R_ARM_ABS32, R_ARM_PC24, R_ARM_CALL and
# R_ARM_JUMP24, and refuses a module with any other ("unknown relocation").
# The modules are therefore compiled for ARMv4, which has no bx: GCC returns
# and calls through pointers with mov pc, an instruction of the same ARM code
# that runs unchanged on the ARMv4T core. What mov pc gives up is only the
# switch to Thumb state, and nothing here needs it: every caller and callee of
# module code is ARM code (the kernel's, the other module's and the module's
# own), since a Linux kernel for an ARMv4T core runs in ARM state throughout.
# Halfword loads and stores, which the FPGA registers need, are ARMv4.
#
# This flag follows the kernel's own -march on the compiler's command line, so
# it wins. MIVO_ARMV4T=y keeps the kernel's -march=armv4t: for a toolchain
# whose assembler marks no bx, or a kernel whose loader applies R_ARM_V4BX.
ifneq ($(MIVO_ARMV4T),y)
EXTRA_CFLAGS += -march=armv4
endif
