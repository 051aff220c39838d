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
base=(-O2 -marm -march=armv4t -mabi=aapcs-linux -msoft-float -fno-pie -ffreestanding -nostdinc -Wall -Werror)

# name | extra compiler flags | what the checker must say ("-": pass)
cases=(
  "clean||-"
  "clean_thumb_user|-mthumb|Thumb code"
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
)

failed=0
passed=0
for c in "${cases[@]}"; do
  IFS='|' read -r name flags expect <<<"$c"
  # shellcheck disable=SC2086 # flags is a list of words
  "${CROSS}gcc" "${base[@]}" $flags -c tests/target/objcheck_faults.c -o "$work/$name.o"
  mode=--kernel
  [ "$name" = clean_thumb_user ] && mode=
  rc=0
  # shellcheck disable=SC2086 # mode is empty or one word
  out=$(scripts/arm-objcheck.sh $mode "$work/$name.o" 2>&1) || rc=$?
  if [ "$expect" = - ]; then
    if [ $rc -ne 0 ]; then
      echo "FAIL $name: clean code was refused:"; echo "$out"; failed=$((failed + 1)); continue
    fi
  elif [ $rc -ne 1 ] || ! grep -q -e "$expect" <<<"$out"; then
    echo "FAIL $name: expected exit 1 and \"$expect\", got exit $rc:"; echo "$out"; failed=$((failed + 1)); continue
  fi
  passed=$((passed + 1))
done
echo "objcheck: $passed passed, $failed failed"
[ $failed -eq 0 ]
