#!/usr/bin/env bash
# Test of scripts/arm-objcheck.sh: each fault of objcheck_faults.c, built as
# the table says, must be found and named; the clean code must pass.
# Environment: CROSS, the prefix of the ARM cross tools (default arm-linux-gnueabi-).
set -euo pipefail
cd "$(dirname "$0")/../.."
CROSS=${CROSS:-arm-linux-gnueabi-}
export CROSS
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
# The code generation of the board's module objects: ARMv4 (modules/board.mk).
base=(-O2 -marm -march=armv4 -mabi=aapcs-linux -msoft-float -fno-pie -ffreestanding -nostdinc -Wall -Werror)

# What a 2.6.18 ARM kernel's Module.symvers holds of what the clean code calls.
symvers_base='0x00000000\tprintk\tvmlinux\n0x00000000\t__aeabi_idiv\tvmlinux'

# name | extra compiler flags | what the checker must say ("-": pass)
# | the kernel's exports, for --kernel-exports (a Module.symvers; empty: none given)
cases=(
  "clean||-"
  "clean_thumb_user|-march=armv4t -mthumb|Thumb code"
  "clz_v5|-march=armv5te -DFAULT_CLZ|instruction above ARMv4T in objcheck_fault at 0x[0-9a-f]*: clz"
  "clz_v5_attribute|-march=armv5te -DFAULT_CLZ|built for v5TE, not ARMv4T"
  "clz_v4t|-DFAULT_CLZ|compiler helper __clzsi2"
  "ldrd|-march=armv5te -DFAULT_LDRD|above ARMv4T in objcheck_fault at 0x[0-9a-f]*: ldrd"
  "smuggled|-DFAULT_SMUGGLED|instruction above ARMv4T in objcheck_fault at 0x[0-9a-f]*: clz r0, r1"
  "div64|-DFAULT_DIV64|64-bit division helper __aeabi_ldivmod"
  "mod64|-DFAULT_MOD64|64-bit division helper __aeabi_uldivmod"
  "double|-DFAULT_DOUBLE|floating point helper __aeabi_dmul"
  "float|-DFAULT_FLOAT|floating point helper __aeabi_fadd"
  "vfp|-mfloat-abi=softfp -mfpu=vfpv2 -DFAULT_DOUBLE|coprocessor or floating point instruction in objcheck_fault at 0x[0-9a-f]*: v"
  "vfp_attribute|-mfloat-abi=softfp -mfpu=vfpv2 -DFAULT_DOUBLE|floating point or SIMD hardware: Tag_FP_arch"
  "fpa|-DFAULT_FPA|coprocessor or floating point instruction in objcheck_fault at 0x[0-9a-f]*: ldfs f0"
  "coprocessor|-DFAULT_COPROCESSOR|coprocessor or floating point instruction in objcheck_fault at 0x[0-9a-f]*: mrc"
  "pie_local|-fpie|relocations R_ARM_REL32"
  "pie_extern|-fpie -DFAULT_EXTERN|position-independent code"
  "pie_extern_relocations|-fpie -DFAULT_EXTERN|relocations R_ARM_GOT_BREL"
  # ARMv4T code: the call through a pointer is a bx, which the assembler marks
  "v4bx|-march=armv4t|[0-9]* relocations R_ARM_V4BX (bx of ARMv4T code; first in .text at 0x[0-9a-f]*)"
  # unwind tables: R_ARM_NONE ties them to the personality routine
  "unwind_none|-funwind-tables|relocations R_ARM_NONE (first in .ARM.exidx at 0x[0-9a-f]* against __aeabi_unwind_cpp_pr0)"
  "unwind_prel31|-funwind-tables|relocations R_ARM_PREL31"
  "export_fifo|-DFAULT_EXPORT|exports kfifo_init, and kernels from 2.6.10 on export it too"
  "export_fifo_other_kernel|-DFAULT_EXPORT|-|$symvers_base"
  "export_given_kernel|-DFAULT_EXPORT|exports objcheck_clean, and the board's kernel exports it too|$symvers_base\n0x00000000\tobjcheck_clean\tvmlinux"
  # a module built against a tree with spin lock debugging, for a kernel without it
  "unknown_symbol|-DFAULT_UNKNOWN_SYMBOL|Unknown symbol __spin_lock_init: neither the board's kernel|$symvers_base"
  "known_symbol|-DFAULT_UNKNOWN_SYMBOL|-|$symvers_base\n0x00000000\t__spin_lock_init\tvmlinux"
  # the division helper the clean code calls, which the kernel exports (armksyms)
  "unknown_helper|-DFAULT_UNKNOWN_SYMBOL|Unknown symbol __aeabi_idiv|0x00000000\t__spin_lock_init\tvmlinux"
)

failed=0
passed=0
for c in "${cases[@]}"; do
  IFS='|' read -r name flags expect symvers <<<"$c"
  # shellcheck disable=SC2086 # flags is a list of words
  "${CROSS}gcc" "${base[@]}" $flags -c tests/target/objcheck_faults.c -o "$work/$name.o"
  mode=(--kernel)
  [ "$name" = clean_thumb_user ] && mode=()
  if [ -n "$symvers" ]; then
    printf '%b\n' "$symvers" >"$work/$name.symvers"
    mode+=(--kernel-exports "$work/$name.symvers")
  fi
  rc=0
  out=$(scripts/arm-objcheck.sh "${mode[@]}" "$work/$name.o" 2>&1) || rc=$?
  if [ "$expect" = - ]; then
    if [ $rc -ne 0 ]; then
      echo "FAIL $name: clean code was refused:"; echo "$out"; failed=$((failed + 1)); continue
    fi
  elif [ $rc -ne 1 ] || ! grep -q -e "$expect" <<<"$out"; then
    echo "FAIL $name: expected exit 1 and \"$expect\", got exit $rc:"; echo "$out"; failed=$((failed + 1)); continue
  fi
  passed=$((passed + 1))
done
# A linked program (--program) may hold the later cores' code of exactly the
# C library and run-time functions that only those cores run, by name; the same
# instruction anywhere else is a finding.
# (ldrex r0, [r2] as a word, in an object that says ARMv4T, as a linked
# program does.)
cat >"$work/program.s" <<'ASM'
	.arm
	.text
	.global __a_cas_v6
__a_cas_v6:
	.inst 0xe1920f9f
	bx lr
	.global objcheck_cas
objcheck_cas:
	.inst 0xe1920f9f
	bx lr
ASM
"${CROSS}gcc" -c -march=armv4t "$work/program.s" -o "$work/program.o"
rc=0
out=$(scripts/arm-objcheck.sh --program "$work/program.o" 2>&1) || rc=$?
plain=$(scripts/arm-objcheck.sh "$work/program.o" 2>&1) || true
if [ $rc -eq 1 ] && grep -q 'instruction above ARMv4T in objcheck_cas at 0x[0-9a-f]*: ldrex' <<<"$out" &&
  ! grep -q __a_cas_v6 <<<"$out" && grep -q 'above ARMv4T in __a_cas_v6' <<<"$plain"; then
  passed=$((passed + 1))
else
  echo "FAIL program: --program should refuse objcheck_cas's ldrex and only that, got exit $rc:"
  echo "$out"
  failed=$((failed + 1))
fi

# libgcc's 64-bit atomics check at start-up for the kernel helper of 3.1
# kernels, and abort on a 2.6 kernel: a program with them is refused.
printf '\t.arm\n\t.text\n\t.global __check_for_sync8_kernelhelper\n__check_for_sync8_kernelhelper:\n\tbx lr\n' \
  >"$work/sync8.s"
"${CROSS}gcc" -c -march=armv4t "$work/sync8.s" -o "$work/sync8.o"
rc=0
out=$(scripts/arm-objcheck.sh --program "$work/sync8.o" 2>&1) || rc=$?
if [ $rc -eq 1 ] && grep -q "libgcc's 64-bit atomics through __kuser_cmpxchg64" <<<"$out"; then
  passed=$((passed + 1))
else
  echo "FAIL sync8: --program should refuse libgcc's 64-bit atomics, got exit $rc:"
  echo "$out"
  failed=$((failed + 1))
fi

echo "objcheck: $passed passed, $failed failed"
[ $failed -eq 0 ]
