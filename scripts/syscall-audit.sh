#!/usr/bin/env bash
# Audits the system calls that ARM programs made under qemu-arm -strace against
# the system call table of the board's kernel, Linux 2.6.18 for ARM (EABI).
# Every call made must be one that kernel implements. A call it lacks fails the
# audit, unless the C library makes it only to retry an older call when the
# kernel answers ENOSYS: those are listed below, each with the older calls it
# falls back on (which the kernel must have) and where musl does it.
#
# qemu-user hands every call to this host's kernel, which has the newer calls:
# the fallbacks themselves never run here. And the audit sees which calls are
# made, not their flags (O_CLOEXEC, private futexes, ...).
#
# Usage: scripts/syscall-audit.sh TRACE...
#   TRACE: qemu-arm's -strace output (QEMU_STRACE=1 QEMU_LOG_FILENAME=DIR/trace.%d
#   gives one file per process). Prints each call with its count and the
#   kernel's status, then the findings; exits 1 on a finding.
# Environment: MIVO_KERNEL_FACTS, the kernel's fact tables (default
# ../shared/kernel-2.6 beside the clone); where the table is absent the audit
# says so and passes.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
facts=${MIVO_KERNEL_FACTS:-$top/../shared/kernel-2.6}
table=$facts/syscalls-arm-2.6.18.tsv
[ $# -gt 0 ] || { echo "usage: $0 TRACE..." >&2; exit 2; }
if [ ! -f "$table" ]; then
  echo "syscall audit skipped: no $table (MIVO_KERNEL_FACTS)"
  exit 0
fi

# The calls that musl 1.2.3 tries first and retries with older ones on ENOSYS:
# new call, older calls, musl source.
fallbacks="
statx           fstat64,stat64,lstat64   src/stat/fstatat.c (fstatat_kstat)
clock_gettime64 clock_gettime            src/time/clock_gettime.c
prlimit64       ugetrlimit,setrlimit     src/misc/getrlimit.c, src/misc/setrlimit.c
pipe2           pipe,fcntl64             src/unistd/pipe2.c
membarrier      rt_sigaction,tkill       src/linux/membarrier.c (the dynamic linker's, emulated with signals)
"

# Each call's name: a line of qemu's trace starts with the process id and the
# call ("123 openat(..."); a call that another thread's line interrupted
# continues after the closing parenthesis ("...,0)124 munmap(...").
calls=$(cat "$@" | { grep -oE '(^|\))[0-9]+ [a-z_][a-z0-9_]*\(|Unknown syscall [0-9]+' || true; } |
  sed -E 's/^\)?[0-9]+ ([a-z0-9_]+)\($/\1/; s/^Unknown syscall ([0-9]+)$/#\1/' | sort | uniq -c | sort -k2)

made_in() { # call, traces: the first few traces that make it
  local pattern="(^|\\))[0-9]+ $1\\(" files
  [ "${1#\#}" = "$1" ] || pattern="Unknown syscall ${1#\#}\$"
  shift
  files=$({ grep -l -E "$pattern" "$@" || true; } | head -3 | tr '\n' ' ')
  echo "${files% }"
}

status=0
declare -A known=()
while IFS=$'\t' read -r number name _ state; do
  case "$number" in "#"* | number) continue ;; esac
  [ "$name" = - ] || known[$name]=$state
  known["#$number"]=$state
done <"$table"

echo "system calls made ($# traces; status in 2.6.18 ARM's table):"
findings=()
while read -r count name; do
  [ -n "$name" ] || continue
  state=${known[$name]:-absent}
  echo "  $name $count ($state)"
  [ "$state" = yes ] && continue
  entry=$(awk -v n="$name" '$1 == n { print $2 "\t" substr($0, index($0, $3)) }' <<<"$fallbacks")
  if [ -z "$entry" ]; then
    findings+=("$name: made $count times, and 2.6.18 ARM has no such call ($state); in $(made_in "$name" "$@")")
    continue
  fi
  older=${entry%%$'\t'*}
  for call in ${older//,/ }; do
    [ "${known[$call]:-absent}" = yes ] ||
      findings+=("$name: its fallback $call is not in 2.6.18 ARM either (${known[$call]:-absent})")
  done
  echo "    retried with $older on ENOSYS (musl: ${entry#*$'\t'})"
done <<<"$calls"
[ -n "$calls" ] || findings+=("no system call in the traces: are they qemu-arm -strace output?")

for f in "${findings[@]}"; do
  echo "syscall audit: $f"
  status=1
done
[ $status -ne 0 ] || echo "syscall audit passed: every call is one that 2.6.18 ARM has or one that musl retries with an older call"
exit $status
