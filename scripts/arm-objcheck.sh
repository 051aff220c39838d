#!/usr/bin/env bash
# Checks ARM object files for what the board cannot run or a 2.6 ARM kernel
# cannot load. Prints one line per finding and fails if there is any.
#
# Usage: scripts/arm-objcheck.sh [--kernel] OBJECT...
#   every object: ARM code for ARMv4T (ARM920T) only: no instruction of a later
#                 architecture, no Thumb code;
#   --kernel:     also no coprocessor or floating-point instruction, no
#                 compiler helper that the kernel does not export (floating
#                 point, 64-bit division, ...), only relocations that the
#                 kernel's module loader applies.
# Environment: CROSS, the prefix of the ARM binutils (default arm-linux-gnueabi-).
set -euo pipefail
CROSS=${CROSS:-arm-linux-gnueabi-}
kernel=0
if [ "${1:-}" = --kernel ]; then
  kernel=1
  shift
fi
[ $# -gt 0 ] || { echo "usage: $0 [--kernel] OBJECT..." >&2; exit 2; }

# The compiler helpers of arch/arm/lib that a 2.6 ARM kernel exports to modules
# (EABI and old-ABI names): 32-bit division, 64-bit shifts, multiply, compare.
kernel_helpers=" __aeabi_idiv __aeabi_idivmod __aeabi_uidiv __aeabi_uidivmod __aeabi_lasr
  __aeabi_llsl __aeabi_llsr __aeabi_lmul __aeabi_ulcmp __divsi3 __modsi3 __udivsi3 __umodsi3
  __ashldi3 __ashrdi3 __lshrdi3 __muldi3 __ucmpdi2 __do_div64 "

status=0
finding() { # object, what
  echo "$1: $2"
  status=1
}

# Names of compiler helpers, by what they are for.
classify_helper() {
  case "$1" in
    __aeabi_ldivmod | __aeabi_uldivmod | __divdi3 | __udivdi3 | __moddi3 | __umoddi3 | __divmoddi4 | __udivmoddi4)
      echo "64-bit division helper $1 (the kernel has none: use do_div)" ;;
    __aeabi_[fd]* | __aeabi_[iul]2[fd] | __aeabi_ui2[fd] | __aeabi_ul2[fd] | __aeabi_c[fd]* | \
      __*[sdtx]f3 | __*[sdtx]f2 | __float* | __fix* | __extend* | __trunc* | __pow[sdi]* | __powi*)
      echo "floating point helper $1" ;;
    __aeabi_* | __gnu_* | __clz[sd]i2 | __ctz[sd]i2 | __ffs[sd]i2 | __popcount[sd]i2 | __parity[sd]i2 | \
      __bswap[sd]i2 | __*[sdt]i3 | __*[sdt]i4 | __sync_* | __atomic_* | __stack_chk_* | __cxa_* | \
      __gxx_personality*)
      echo "compiler helper $1, which the kernel does not export" ;;
    _GLOBAL_OFFSET_TABLE_)
      echo "position-independent code (_GLOBAL_OFFSET_TABLE_): build with -fno-pie" ;;
  esac
}

disassemble() { # object, machine: "function at offset<TAB>instruction" per instruction
  "${CROSS}objdump" -d --no-show-raw-insn -m "$2" "$1" |
    awk -F'\t' '/^[0-9a-f]+ <.*>:$/ { fn = $0; sub(/^[0-9a-f]+ </, "", fn); sub(/>:$/, "", fn); next }
      /^ *[0-9a-f]+:\t/ && $2 !~ /^\.(word|short|byte)/ {
        at = $1; gsub(/[ :]/, "", at); print fn " at 0x" at "\t" $2 ($3 != "" ? " " $3 : "") }'
}

check_object() {
  local obj=$1 attrs arch
  attrs=$("${CROSS}readelf" -A "$obj")
  arch=$(sed -n 's/^ *Tag_CPU_arch: //p' <<<"$attrs")
  case "$arch" in
    v4 | v4T) ;;
    *) finding "$obj" "built for ${arch:-an unknown architecture}, not ARMv4T (Tag_CPU_arch)" ;;
  esac
  local tag
  for tag in Tag_FP_arch Tag_Advanced_SIMD_arch Tag_WMMX_arch Tag_ABI_VFP_args; do
    if grep -q "^ *$tag:" <<<"$attrs"; then
      finding "$obj" "floating point or SIMD hardware: $(grep "^ *$tag:" <<<"$attrs" | sed 's/^ *//')"
    fi
  done

  if "${CROSS}readelf" -s "$obj" | awk '$8 ~ /^\$t(\.|$)/ { found = 1 } END { exit !found }'; then
    finding "$obj" "Thumb code"
  fi

  # An instruction of a later architecture decodes differently, or not at
  # all, when the disassembler is held to ARMv4T.
  local all v4t
  all=$(disassemble "$obj" arm)
  v4t=$(disassemble "$obj" armv4t)
  local line
  while IFS= read -r line; do
    [ -n "$line" ] && finding "$obj" "instruction above ARMv4T in ${line/$'\t'/: }"
  done < <(comm -23 <(sort <<<"$all") <(sort <<<"$v4t"))
  while IFS= read -r line; do
    [ -n "$line" ] && finding "$obj" "undefined instruction in ${line/$'\t'/: }"
  done < <(grep -E 'UNDEFINED|UNPREDICTABLE' <<<"$all" || true)

  [ $kernel -eq 1 ] || return 0

  # Floating point (FPA, VFP, NEON, Crunch) and coprocessor instructions.
  while IFS= read -r line; do
    [ -n "$line" ] && finding "$obj" "coprocessor or floating point instruction in ${line/$'\t'/: }"
  done < <(awk -F'\t' '{ split($2, m, " ") }
    m[1] ~ /^(ldc|stc|mcr|mrc|cdp|mcrr|mrrc)2?l?(eq|ne|cs|cc|mi|pl|vs|vc|hi|ls|ge|lt|gt|le|al)?$/ ||
    m[1] ~ /^v[a-z]/ ||
    m[1] ~ /^(ldf|stf|lfm|sfm|mvf|mnf|adf|suf|rsf|muf|dvf|rdf|rpw|rmf|fml|fdv|frd|pol|flt|fix|wfs|rfs|wfc|rfc|cmf|cnf|sqt|rnd|urd|nrm)[a-z]*$/ ||
    m[1] ~ /^cf[a-z0-9]+$/' <<<"$all")

  local sym what
  while read -r sym; do
    case "$kernel_helpers" in *" $sym "*) continue ;; esac
    what=$(classify_helper "$sym")
    [ -n "$what" ] && finding "$obj" "$what"
  done < <("${CROSS}nm" -u "$obj" | awk '{ print $NF }')

  # The relocations that the 2.6 ARM module loader applies; R_ARM_V4BX only
  # marks a bx for linkers that rewrite it, and is reported apart.
  local type count
  while read -r count type; do
    case "$type" in
      R_ARM_NONE | R_ARM_ABS32 | R_ARM_PC24 | R_ARM_CALL | R_ARM_JUMP24) ;;
      R_ARM_V4BX) echo "$obj: note: $count R_ARM_V4BX relocations (bx); loaders that predate them refuse the module" ;;
      *) finding "$obj" "$count relocations $type, which the kernel's module loader does not apply" ;;
    esac
  done < <("${CROSS}readelf" -rW "$obj" | awk '$3 ~ /^R_ARM_/ { print $3 }' | sort | uniq -c)
}

for obj in "$@"; do
  check_object "$obj"
done
exit $status
