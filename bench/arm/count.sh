#!/usr/bin/env bash
# Instructions per servo period on the board's instruction set: the modules'
# own sources built as ARMv4T code with a 2.6 ARM kernel's flags, linked with
# this directory's freestanding kernel and harness into one static program,
# run under qemu-arm -cpu ti925t with one instruction per translation block
# and the execution log on; every logged block is one executed instruction,
# and the log names the function it belongs to.
#
# Usage: bench/arm/count.sh [output directory]   (default: build-perf-arm)
# The cross compiler: $CROSS (a prefix), else arm-linux-gnueabi- on the PATH,
# else the one that scripts/target-check.sh unpacks into build-arm-toolchain.
# Prints the counts and "=|figure|value|goal|verdict" rows for scripts/bench.sh.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
top=$(cd "$here/../.." && pwd)
out=${1:-$top/build-perf-arm}
mkdir -p "$out"

if [ -z "${CROSS:-}" ]; then
  if command -v arm-linux-gnueabi-gcc >/dev/null; then
    CROSS=arm-linux-gnueabi-
  elif [ -x "$top/build-arm-toolchain/bin/arm-linux-gnueabi-gcc" ]; then
    CROSS=$top/build-arm-toolchain/bin/arm-linux-gnueabi-
  fi
fi
if [ -z "${CROSS:-}" ] || ! command -v qemu-arm >/dev/null; then
  echo "No ARM cross compiler or no qemu-arm: scripts/target-check.sh checker sets them up."
  echo "=|ARMv4T instructions per servo period, 4 axes|n/a|modules <= 1600|not measured (no cross compiler)"
  exit 0
fi

# The board's module flags, as scripts/target-check.sh builds the modules (the
# kernel's, then the code generation of modules/board.mk), with debug
# information for the count by source function, plus the accessor layer
# included ahead of our kernel headers.
# shellcheck source=scripts/kernel-cflags.sh
. "$top/scripts/kernel-cflags.sh"
# shellcheck disable=SC2207 # the flags are words
cflags=("${kernel_cflags[@]}" $(board_codegen_cflags) -g
  -I "$top/include" -I "$top/modules" -I "$here"
  -include "$here/board_io.h"
)
cc() { "${CROSS}gcc" "${cflags[@]}" "$@"; }

# The interrupt module's entries are renamed: both modules define them.
cc -D__sim_module_init=bench_interrupt_init -D__sim_module_exit=bench_interrupt_exit \
  -D__this_module=bench_interrupt_this_module \
  -c "$top/modules/interrupt/mivointerrupt.c" -o "$out/mivointerrupt.o"
for src in main servo queues commands kfifo; do
  cc -c "$top/modules/motor/$src.c" -o "$out/motor_$src.o"
done
# The copy loops must stay loops, not become calls of the C library's memcpy.
cc -fno-tree-loop-distribute-patterns -c "$here/kernel.c" -o "$out/kernel.o"
cc -c "$here/servo_path.c" -o "$out/servo_path.o"
"${CROSS}gcc" -nostdlib -static -no-pie -Wl,-e,_start -o "$out/servo_path" \
  "$out/servo_path.o" "$out/kernel.o" "$out/mivointerrupt.o" "$out"/motor_*.o

# Which function is whose: the modules', the kernel's (our stand-ins), or a
# measured FIFO or copy function; everything else is harness and not counted.
{
  "${CROSS}nm" --defined-only "$out/mivointerrupt.o" "$out"/motor_*.o | awk 'NF == 3 && $2 ~ /[tT]/ { print $3, "module" }'
  "${CROSS}nm" --defined-only "$out/kernel.o" | awk 'NF == 3 && $2 ~ /[tT]/ { print $3, "kernel" }'
  printf '%s measure\n' bench_fifo_locked bench_fifo_unlocked bench_copy_memcpy bench_copy_word
} >"$out/groups.txt"

run=$(qemu-arm -cpu ti925t -singlestep -d exec,nochain -D "$out/exec.log" "$out/servo_path")
echo "$run" | sed 's/^servo_path: *//; s/ axis /\n  axis /g'
total_periods=$(echo "$run" | sed -n 's/.*periods \([0-9]*\) measured \([0-9]*\).*/\1/p')
measured=$(echo "$run" | sed -n 's/.*periods \([0-9]*\) measured \([0-9]*\).*/\2/p')
[ -n "$measured" ] || { echo "servo_path did not finish its periods"; exit 1; }

awk -v warm=$((total_periods - measured)) -v groups="$out/groups.txt" -v pcs="$out/period_pcs.txt" -v totals="$out/period_totals.txt" '
BEGIN {
  while ((getline line < groups) > 0) { split(line, f, " "); group[f[1]] = f[2] }
}
/^Trace/ {
  sym = $NF
  if (sym ~ /^\[/) sym = "?"
  split($4, field, "/")
  pc = field[2]
  if (window == "") {
    if (sym == "bench_period_begin") { window = "period"; ++periods; delete now }
    else if (sym == "bench_fifo_begin") { window = "fifo"; kind = ""; fifo_count = 0 }
    next
  }
  if (window == "period" && sym == "bench_period_end") {
    window = ""
    if (periods <= warm) { delete at; next }
    t = 0; m = 0
    for (s in now) { t += now[s]; if (group[s] == "module") m += now[s] }
    if (t < lo || lo == "") lo = t
    if (t > hi) hi = t
    for (s in now) last[s] = now[s]
    for (s in last) if (!(s in now)) delete last[s]
    printf "" > pcs
    for (p in at) printf "0x%s %d\n", p, at[p] > pcs
    close(pcs)
    delete at
    next
  }
  if (window == "fifo" && sym == "bench_fifo_end") {
    window = ""
    fifo[kind] = fifo_count
    next
  }
  g = group[sym]
  if (g == "") next
  if (window == "period") { now[sym]++; at[pc]++ }
  else { fifo_count++; if (g == "measure") kind = sym }
}
END {
  printf "Instructions per servo period on ARMv4T (qemu-arm -cpu ti925t, execution log, one instruction per block),\n"
  printf "4 axes open and streaming, P, I and D on, every axis driving; %d periods counted:\n", periods - warm
  n = 0
  for (s in last) order[++n] = s
  for (i = 1; i <= n; i++) for (j = i + 1; j <= n; j++)
    if (last[order[j]] > last[order[i]]) { x = order[i]; order[i] = order[j]; order[j] = x }
  mod = 0; ker = 0
  for (i = 1; i <= n; i++) {
    s = order[i]
    printf "  %-28s %6d  %s\n", s, last[s], group[s] == "module" ? "module" : "kernel (our stand-in)"
    if (group[s] == "module") mod += last[s]; else ker += last[s]
  }
  printf "  %-28s %6d\n", "modules", mod
  printf "  %-28s %6d  (do_gettimeofday, __wake_up, memcpy: minimal versions)\n", "kernel calls", ker
  printf "  %-28s %6d  goal: modules <= 1600; every counted period %s\n", "servo path", mod + ker, lo == hi ? "the same" : sprintf("between %d and %d", lo, hi)
  printf "\nFIFO, one 4-byte record (instructions, the call included):\n"
  printf "  put and get, interrupts masked (kfifo_put, kfifo_get)  %4d\n", fifo["bench_fifo_locked"]
  printf "  put and get, unmasked (__kfifo_put, __kfifo_get)       %4d\n", fifo["bench_fifo_unlocked"]
  printf "  bare copy: memcpy of 4 bytes                           %4d\n", fifo["bench_copy_memcpy"]
  printf "  bare copy: one 32-bit load and store                   %4d\n", fifo["bench_copy_word"]
  printf "%d %d\n", mod + ker, mod > totals
  printf "=|ARMv4T instructions, FIFO put+get of 4 bytes, masked|%d|(figure)|bare copy: memcpy %d, word %d\n", fifo["bench_fifo_locked"], fifo["bench_copy_memcpy"], fifo["bench_copy_word"]
}' "$out/exec.log"

# The same period by source function: each counted instruction goes to the
# innermost function of its inline chain (debug information), the one-line
# helpers (register accessors, interrupt masking, sample read, shift) to the
# function that uses them.
echo
echo "The same period by source function (inlined static functions apart):"
# The unpacked toolchain links only some of binutils; the installed one has all.
addr2line=${CROSS}addr2line
[ -x "$addr2line" ] || command -v "$addr2line" >/dev/null || addr2line=arm-linux-gnueabi-addr2line
"$addr2line" -a -f -i -e "$out/servo_path" $(awk '{ print $1 }' "$out/period_pcs.txt") |
  awk -v pcs="$out/period_pcs.txt" -v totals="$out/period_totals.txt" '
BEGIN {
  while ((getline line < pcs) > 0) { split(line, f, " "); hex[f[1]] = f[2] }
  split("__raw_readw __raw_writew __sim_local_irq_save __sim_local_irq_restore mot_sample mot_asr", h, " ")
  for (i in h) helper[h[i]] = 1
}
/^0x/ { address = $1; chosen = 0; expect_name = 1; next }
expect_name {
  expect_name = 0
  if (!chosen && !($1 in helper)) { by[$1] += hex[address]; chosen = 1 }
  next
}
{ expect_name = 1 }
END {
  for (s in by) order[++k] = s
  for (i = 1; i <= k; i++) for (j = i + 1; j <= k; j++)
    if (by[order[j]] > by[order[i]]) { x = order[i]; order[i] = order[j]; order[j] = x }
  for (i = 1; i <= k; i++) printf "  %-28s %6d\n", order[i], by[order[i]]
  # what bounds it: the sample sums, the FIFO transfers, the masking of source 0
  samples = by["mot_sum_samples"] + by["mot_sum_4_samples"] + by["mot_integrate_bemf"] + by["mot_handle_current"]
  fifo = by["__kfifo_get"] + by["__kfifo_put"] + by["kfifo_get"] + by["kfifo_put"] + by["kfifo_len"] + \
    by["__kfifo_len"] + by["__kfifo_word_aligned"] + by["sim_kernel_memcpy"]
  masking = by["mivo_interrupt_set_enable"] + by["mivo_interrupt_enable"] + by["mivo_interrupt_disable"]
  getline line < totals
  split(line, t, " ")
  printf "  (the 128 sample reads and sums %d, the 8 FIFO transfers %d, the 10 maskings of source 0 %d)\n", samples, fifo, masking
  verdict = (t[2] <= 1600) ? "met" : sprintf("NOT met: samples %d, FIFO %d, masking %d", samples, fifo, masking)
  printf "=|ARMv4T instructions per servo period, 4 axes|%d (modules %d)|modules <= 1600|%s\n", t[1], t[2], verdict
}'
