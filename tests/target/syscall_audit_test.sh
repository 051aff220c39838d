#!/usr/bin/env bash
# Test of scripts/syscall-audit.sh: traces with a call that 2.6.18 ARM lacks
# (a newer call, an old-ABI one, an unnamed number, one hidden after another
# thread's unfinished call) must fail and name it; the C library's calls with a
# fallback and the kernel's own calls must pass. With MIVO_BOARD_TOOLCHAIN (the
# board toolchain's directory) and qemu-arm, also real programs built with it:
# one that asks for getrandom, which musl makes without a fallback, must fail.
# Exits 77 (skipped) without the kernel's table.
set -euo pipefail
cd "$(dirname "$0")/../.."
facts=${MIVO_KERNEL_FACTS:-$PWD/../shared/kernel-2.6}
if [ ! -f "$facts/syscalls-arm-2.6.18.tsv" ]; then
  echo "skipped: no $facts/syscalls-arm-2.6.18.tsv"
  exit 77
fi
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

failed=0
passed=0
expect() { # name, what the audit must say (failing, or "pass:TEXT": passing), trace files...
  local name=$1 want=$2 out rc=0
  shift 2
  out=$(scripts/syscall-audit.sh "$@" 2>&1) || rc=$?
  if [ "${want#pass:}" != "$want" ]; then
    if [ $rc -ne 0 ] || ! grep -q -e "${want#pass:}" <<<"$out"; then
      echo "FAIL $name: expected a pass and \"${want#pass:}\", got exit $rc:"
      echo "$out"
      failed=$((failed + 1))
      return
    fi
  elif [ $rc -ne 1 ] || ! grep -q -e "$want" <<<"$out"; then
    echo "FAIL $name: expected exit 1 and \"$want\", got exit $rc:"
    echo "$out"
    failed=$((failed + 1))
    return
  fi
  passed=$((passed + 1))
}

# name | trace (printf format) | what the audit must say (pass:TEXT: passing, with TEXT)
cases=(
  "kernel_calls|7 open(\"/etc/x\",O_RDONLY) = 3\n7 _llseek(3,0,0x4080,SEEK_SET) = 0\n7 exit_group(0)\n|pass:syscall audit passed"
  "fallbacks|7 statx(AT_FDCWD,\"/\",0,STATX_BASIC_STATS,0x1) = 0\n7 clock_gettime64(CLOCK_MONOTONIC,0x2) = 0\n7 prlimit64(0,RLIMIT_STACK,NULL,0x3) = 0\n|pass:retried with clock_gettime on ENOSYS"
  "newer_call|7 openat(AT_FDCWD,\"/etc/x\",O_RDONLY) = 3\n|openat: made 1 times, and 2.6.18 ARM has no such call (absent)"
  "old_abi_call|7 time(NULL) = 5\n|time: made 1 times, and 2.6.18 ARM has no such call (no-eabi)"
  "unnamed_number|7 read(0,0x1,1) = 1\nUnknown syscall 400\n|#400: made 1 times"
  "after_an_unfinished_call|7 futex(0x1,FUTEX_PRIVATE_FLAG|FUTEX_WAIT,2,NULL,NULL,0)8 getrandom(0x2,4,0) = 4\n = 0\n|getrandom: made 1 times"
  "empty|\n|no system call in the traces"
)
for c in "${cases[@]}"; do
  name=${c%%|*}
  want=${c##*|}
  trace=${c#*|}
  trace=${trace%|*}
  # shellcheck disable=SC2059 # the trace is the format
  printf "$trace" >"$work/$name.trace"
  expect "$name" "$want" "$work/$name.trace"
done

# Real programs of the board toolchain under qemu's ARMv4T core.
tc=${MIVO_BOARD_TOOLCHAIN:-}
if [ -n "$tc" ] && command -v qemu-arm >/dev/null; then
  cat >"$work/prog.c" <<'EOF'
#include <stdio.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <time.h>
int main(int argc, char **argv)
{
	struct stat st;
	struct timespec now;
	unsigned char seed[4];
	(void)argv;
	clock_gettime(CLOCK_MONOTONIC, &now);
	if (stat("/", &st) != 0)
		return 1;
	if (argc > 1 && getrandom(seed, sizeof(seed), 0) < 0)
		perror("getrandom");
	printf("ok\n");
	return 0;
}
EOF
  "$tc/bin/arm-linux-musleabi-gcc" -O2 -static -Wall -Werror "$work/prog.c" -o "$work/prog"
  for run in clean getrandom; do
    mkdir "$work/$run"
    args=()
    [ $run = clean ] || args=(x)
    QEMU_STRACE=1 QEMU_LOG_FILENAME="$work/$run/trace.%d" \
      qemu-arm -cpu ti925t -r 2.6.18 "$work/prog" "${args[@]}" >/dev/null
  done
  expect program_clean "pass:syscall audit passed" "$work"/clean/trace.*
  expect program_getrandom "getrandom: made 1 times, and 2.6.18 ARM has no such call" "$work"/getrandom/trace.*
else
  echo "no MIVO_BOARD_TOOLCHAIN or no qemu-arm: the traces of real programs are left out"
fi

echo "syscall audit test: $passed passed, $failed failed"
[ $failed -eq 0 ]
