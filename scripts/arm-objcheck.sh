#!/usr/bin/env bash
# Checks ARM object files for what the board cannot run or a 2.6 ARM kernel
# cannot load. Prints one line per finding and fails if there is any.
#
# Usage: scripts/arm-objcheck.sh [--program | --kernel [--kernel-exports FILE]] OBJECT...
#   every object: ARM code for ARMv4T (ARM920T) only: no instruction of a later
#                 architecture, no Thumb code;
#   --program:    a linked board program, C library and compiler run time
#                 included. Two kinds of code in them run only on later cores
#                 and are let pass, by function name: musl's atomics for
#                 ARMv6 and ARMv7 (ldrex, strex, dmb), which it picks at start-up
#                 only where the kernel reports the TLS register of ARMv6K and
#                 later (HWCAP_TLS; an ARMv4T core gets the kernel's helpers),
#                 and libgcc's unwinder helpers for iWMMXt registers, called only
#                 for frames that saved such registers. A program must not use
#                 libgcc's 64-bit atomics through the kernel helper of 3.1 and
#                 later kernels (__kuser_cmpxchg64): they abort at start-up on 2.6;
#   --kernel:     a module object (or .ko): also no coprocessor or
#                 floating-point instruction, no compiler helper that the
#                 kernel does not export (floating point, 64-bit division,
#                 ...), only the relocations that a 2.6 module loader applies,
#                 and no export of a name that the kernel exports itself;
#   --kernel-exports FILE: the names the board's kernel exports, one a line or
#                 a Module.symvers of its tree, instead of the names below
#                 that every kernel from 2.6.10 on exports; then also every
#                 name that a module leaves undefined must be one of them or
#                 an export of another object given (the modules loaded with
#                 it), as the loader binds them ("Unknown symbol" otherwise).
# Environment: CROSS, the prefix of the ARM binutils (default arm-linux-gnueabi-).
set -euo pipefail
CROSS=${CROSS:-arm-linux-gnueabi-}
kernel=0
program=0
exports_file=
while [ $# -gt 0 ]; do
  case "$1" in
    --program) program=1 ;;
    --kernel) kernel=1 ;;
    --kernel-exports)
      [ $# -ge 2 ] || { echo "$0: --kernel-exports needs a file" >&2; exit 2; }
      exports_file=$2
      shift ;;
    *) break ;;
  esac
  shift
done
[ $# -gt 0 ] || { echo "usage: $0 [--program | --kernel [--kernel-exports FILE]] OBJECT..." >&2; exit 2; }
later_core_functions=" __a_cas_v6 __a_cas_v7 __a_barrier_v7 __gnu_Unwind_Save_WMMXC __gnu_Unwind_Restore_WMMXC "

# Names that a 2.6 kernel exports and a module of ours could define as well:
# the FIFO of include/linux/kfifo.h, from 2.6.10 on. A 2.6 loader refuses a
# module that exports one of them again ("exports duplicate symbol ... (owned
# by kernel)").
if [ -n "$exports_file" ]; then
  # one name a line, or the second column of a Module.symvers (CRC, name, where)
  kernel_exports=" $(awk 'NF == 1 { print $1 } NF >= 3 && $1 ~ /^0x/ { print $2 }' "$exports_file" | tr '\n' ' ') "
  exports_from="the board's kernel exports it too ($exports_file)"
else
  kernel_exports=" kfifo_init kfifo_alloc kfifo_free __kfifo_put __kfifo_get "
  exports_from="kernels from 2.6.10 on export it too"
fi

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

exported_names() { # object: the names of its __ksymtab_strings, one a line
  "${CROSS}readelf" -p __ksymtab_strings "$1" 2>/dev/null | sed -n 's/^ *\[ *[0-9a-f]*\] *//p'
}

# What the objects given export to each other: a module's calls into another
# module are bound at insmod from the modules already loaded.
module_exports=" "
if [ -n "$exports_file" ]; then
  for obj in "$@"; do
    module_exports+="$(exported_names "$obj" | tr '\n' ' ')"
  done
fi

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
    [ -n "$line" ] || continue
    if [ $program -eq 1 ]; then
      case "$later_core_functions" in *" ${line%% at 0x*} "*) continue ;; esac
    fi
    finding "$obj" "instruction above ARMv4T in ${line/$'\t'/: }"
  done < <(comm -23 <(sort <<<"$all") <(sort <<<"$v4t"))
  if [ $program -eq 1 ] && "${CROSS}nm" "$obj" | grep -q ' __check_for_sync8_kernelhelper$'; then
    finding "$obj" "libgcc's 64-bit atomics through __kuser_cmpxchg64, which kernels before 3.1 lack"
  fi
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

  # The relocations that a 2.6 ARM module loader applies; it refuses a module
  # with any other ("unknown relocation"), R_ARM_NONE and R_ARM_V4BX included,
  # which only much later loaders accept.
  local type count first
  while read -r count type first; do
    case "$type" in
      R_ARM_ABS32 | R_ARM_PC24 | R_ARM_CALL | R_ARM_JUMP24) ;;
      R_ARM_V4BX) finding "$obj" "$count relocations R_ARM_V4BX (bx of ARMv4T code; first $first), which a 2.6 module loader refuses: build for ARMv4 (modules/board.mk)" ;;
      *) finding "$obj" "$count relocations $type (first $first), which a 2.6 module loader refuses" ;;
    esac
  done < <("${CROSS}readelf" -rW "$obj" | awk '
    /^Relocation section / { section = $3; gsub(/\047/, "", section); sub(/^\.rela?/, "", section); next }
    $3 ~ /^R_ARM_/ {
      n[$3]++
      if (!($3 in at)) at[$3] = "in " section " at 0x" $1 ($5 != "" ? " against " $5 : "")
    }
    END { for (t in n) print n[t], t, at[t] }' | sort -k2)

  # Every name the module needs (a weak one may stay unbound) from the
  # kernel or another module: a 2.6 loader refuses the module otherwise.
  if [ -n "$exports_file" ]; then
    while read -r sym; do
      case "$kernel_exports$module_exports" in *" $sym "*) continue ;; esac
      finding "$obj" "Unknown symbol $sym: neither the board's kernel ($exports_file) nor another module given exports it, and a 2.6 loader refuses the module"
    done < <("${CROSS}nm" -u "$obj" | awk '$1 == "U" { print $2 }')
  fi

  # Exports, as the kernel's EXPORT_SYMBOL records them: the names in
  # __ksymtab_strings.
  local name
  while read -r name; do
    case "$kernel_exports" in
      *" $name "*) finding "$obj" "exports $name, and $exports_from: a 2.6 loader refuses the duplicate" ;;
    esac
  done < <(exported_names "$obj")
}

for obj in "$@"; do
  check_object "$obj"
done
exit $status
