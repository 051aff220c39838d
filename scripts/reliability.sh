#!/usr/bin/env bash
# The reliability runs: allocation-failure and interleaving sweeps, the soak,
# the fuzzers, and the tests of faults found and not yet fixed. Each prints its
# figures as "[figures] ..." lines; the last lines of every run sum them up.
#
# Usage: scripts/reliability.sh COMMAND [ARGS]
#   sweeps                  build (build-rel) and run the allocation and
#                           interleaving sweeps, the fuzzers' seed replays and
#                           the findings that are fixed
#   soak [HOURS] [SEED]     the four-axis soak, 1 hour of board time by default
#   fuzz [SECONDS]          clang build with ASan and UBSan (build-rel-fuzz), then
#                           each fuzzer for SECONDS (60) from the seed corpus
#   fuzz-long [SECONDS] [JOBS]
#                           the same in libFuzzer's fork mode with JOBS workers
#                           (half the CPUs), for hours; the corpus is kept in
#                           build-rel-fuzz/corpus between runs
#   replay FUZZER FILE...   runs inputs (a crash file, say) through fuzz_bitstream
#                           or fuzz_syscalls with every call printed
#   coverage [DIR...]       clang build whose modules carry source coverage
#                           (build-rel-coverage): the system-call fuzzer's seeds,
#                           and its corpora in build-rel-fuzz (or the DIRs
#                           given), replayed; line and branch coverage of each
#                           module source, and of the stuck-source quarantine
#                           and the module exits
#   findings                clang UBSan build (build-rel-findings) running the
#                           tests of faults found and not yet fixed; they fail
#                           until they are fixed
#   ci                      the smoke runs for CI: sweeps, an hour of soak, each
#                           fuzzer for MIVO_FUZZ_SECONDS (45)
# Environment: MIVO_RELIABILITY_BUILD, a configured build tree to use instead
# of build-rel (CI passes its host build); MIVO_RELIABILITY_INSTRUMENTED_BUILD,
# the same for build-rel-instrumented, the tree whose modules have an interrupt
# point at every memory access, where the sweeps run again with the race report.
set -euo pipefail
cd "$(dirname "$0")/.."
top=$PWD
jobs=${CMAKE_BUILD_PARALLEL_LEVEL:-$(nproc)}
figures=$(mktemp)
trap 'rm -f "$figures"' EXIT

# Prints a run's output and keeps its figure lines for the summary.
keep() { tee -a "$figures"; }
summary() {
  echo "== figures"
  grep -h '^\[figures\]' "$figures" || true
}

host_build() {
  local dir=${MIVO_RELIABILITY_BUILD:-$top/build-rel}
  if [ ! -f "$dir/CMakeCache.txt" ]; then
    cmake --preset reliability -B "$dir" >/dev/null
  fi
  cmake --build "$dir" -j "$jobs" --target reliability_alloc_test reliability_interleave_test \
    reliability_findings_test reliability_soak_test mivo-soak fuzz_bitstream_replay fuzz_syscalls_replay \
    motor_device_test >&2
  echo "$dir"
}

# The modules with an interrupt point before every load and store, with debug
# information: the race report names source lines (a tree configured as
# Release by an older version of this script is configured again).
instrumented_build() {
  local dir=${MIVO_RELIABILITY_INSTRUMENTED_BUILD:-$top/build-rel-instrumented}
  if [ ! -f "$dir/CMakeCache.txt" ] || grep -q '^CMAKE_BUILD_TYPE:STRING=Release$' "$dir/CMakeCache.txt"; then
    cmake --preset instrumented -B "$dir" >/dev/null
  fi
  cmake --build "$dir" -j "$jobs" --target reliability_interleave_test motor_device_test kernel_test >&2
  echo "$dir"
}

sweeps() {
  local dir
  dir=$(host_build)
  echo "== allocation-failure sweeps"
  "$dir/tests/reliability/reliability_alloc_test" | keep
  echo "== interleaving and masking sweeps"
  "$dir/tests/reliability/reliability_interleave_test" | keep
  "$dir/tests/motor/motor_device_test" --gtest_filter='Masking*' | keep
  echo "== interleaving and masking sweeps at every memory access, with the race report"
  dir=$(instrumented_build)
  "$dir/tests/reliability/reliability_interleave_test" | sed 's/^\[figures\] /[figures] every access: /' | keep
  "$dir/tests/motor/motor_device_test" --gtest_filter='Masking*' | sed 's/^\[figures\] /[figures] every access: /' | keep
  "$dir/tests/kernel/kernel_test" --gtest_filter='KernelRaces*:*Race*'
  dir=$(host_build)
  echo "== findings"
  "$dir/tests/reliability/reliability_findings_test"
  echo "== fuzzers' seed corpora, replayed"
  "$dir/fuzz/fuzz_bitstream_replay"
  "$dir/fuzz/fuzz_syscalls_replay"
}

soak() {
  local dir hours=${1:-1} seed=${2:-1}
  dir=$(host_build)
  echo "== soak: $hours hours of board time, seed $seed"
  "$dir/tests/reliability/mivo-soak" --hours "$hours" --seed "$seed" | keep
}

# The clang tree: everything with ASan and UBSan, the C++ code with libFuzzer's
# coverage (not the modules: they are loaded and unloaded for every input).
fuzz_build() {
  local dir=$top/build-rel-fuzz
  cmake --preset fuzz >/dev/null
  cmake --build "$dir" -j "$jobs" --target fuzz_bitstream fuzz_syscalls fuzz_syscalls_replay \
    fuzz_bitstream_replay mivo-fuzz-seeds mivointerrupt mivomotor mivomotor_probe irqclient >&2
  rm -rf "$dir/seeds"
  "$dir/fuzz/mivo-fuzz-seeds" "$dir/seeds" >&2
  mkdir -p "$dir/artifacts"
}

# One fuzzer: name, corpus directory (under build-rel-fuzz), max input length,
# then libFuzzer's own options.
run_fuzzer() {
  local name=$1 corpus_dir=$2 max_len=$3 corpus
  shift 3
  local dir=$top/build-rel-fuzz
  local log=$dir/artifacts/$name.log
  corpus=$([ "$name" = fuzz_bitstream ] && echo bitstream || echo syscalls)
  mkdir -p "$dir/$corpus_dir/$corpus"
  echo "== $name $*"
  local status=0
  "$dir/fuzz/$name" -max_len="$max_len" -timeout=60 -rss_limit_mb=4096 -print_final_stats=1 \
    -artifact_prefix="$dir/artifacts/" "$@" "$dir/$corpus_dir/$corpus" "$dir/seeds/$corpus" \
    $([ -d "$top/fuzz/corpus/$corpus" ] && echo "$top/fuzz/corpus/$corpus") >"$log" 2>&1 ||
    status=$?
  grep -E '^#[0-9]+ *(INITED|DONE)|^Done|stat::|ERROR|SUMMARY|fuzzer:' "$log" | grep -v '^INFO' || true
  local runs
  runs=$(grep -oE '^#[0-9]+' "$log" | tr -d '#' | sort -n | tail -1)
  echo "[figures] $name: ${runs:-0} fuzz executions, $(ls "$dir/$corpus_dir/$corpus" | wc -l) corpus inputs," \
    "exit $status" | keep
  if [ "$status" -ne 0 ]; then
    echo "$name failed; its log: $log; inputs that failed:" >&2
    ls "$dir/artifacts" | grep -v '\.log$' >&2 || true
    return "$status"
  fi
}

# The smoke run starts from the seeds alone each time; the long runs keep
# what they found. The system-call fuzzer leaves LeakSanitizer out: the
# kernel's own accounting checks the modules' memory after every input.
fuzz() {
  local seconds=${1:-60}
  fuzz_build
  rm -rf "$top/build-rel-fuzz/corpus-smoke"
  run_fuzzer fuzz_bitstream corpus-smoke 4096 -max_total_time="$seconds"
  run_fuzzer fuzz_syscalls corpus-smoke 1024 -max_total_time="$seconds" -detect_leaks=0
}

fuzz_long() {
  local seconds=${1:-3600} workers=${2:-$(( (jobs + 1) / 2 ))}
  fuzz_build
  run_fuzzer fuzz_bitstream corpus 4096 -max_total_time="$seconds" -fork="$workers"
  run_fuzzer fuzz_syscalls corpus 1024 -max_total_time="$seconds" -fork="$workers" -detect_leaks=0
}

replay() {
  local name=${1:?fuzz_bitstream or fuzz_syscalls}
  shift
  local dir=$top/build-rel-fuzz
  [ -x "$dir/fuzz/${name}_replay" ] || fuzz_build
  MIVO_FUZZ_TRACE=1 "$dir/fuzz/${name}_replay" "$@"
}

# The module functions whose coverage is named: the quarantine of a stuck
# source, and the exits that follow an unload first refused for an open file.
coverage_paths="mivo_interrupt_quarantine mivo_interrupt_culprits mivo_interrupt_long_run mivo_interrupt_exit mivo_motor_exit"

coverage() {
  local dir=$top/build-rel-coverage
  cmake --preset coverage >/dev/null
  cmake --build "$dir" -j "$jobs" --target fuzz_syscalls_replay mivo-fuzz-seeds mivointerrupt mivomotor_probe \
    irqclient >&2
  rm -rf "$dir/seeds" "$dir/profiles"
  mkdir -p "$dir/profiles"
  "$dir/fuzz/mivo-fuzz-seeds" "$dir/seeds" >&2
  local corpora=("$dir/seeds/syscalls" "$top/fuzz/corpus/syscalls")
  if [ $# -gt 0 ]; then
    corpora+=("$@")
  else
    for c in "$top/build-rel-fuzz/corpus-smoke/syscalls" "$top/build-rel-fuzz/corpus/syscalls"; do
      [ -d "$c" ] && corpora+=("$c")
    done
  fi
  echo "== coverage of the modules over: ${corpora[*]}"
  LLVM_PROFILE_FILE="$dir/profiles/%m.profraw" "$dir/fuzz/fuzz_syscalls_replay" "${corpora[@]}"
  llvm-profdata merge -o "$dir/profiles/all.profdata" "$dir/profiles"/*.profraw
  local objects=("$dir/modules/mivointerrupt.ko.so" -object "$(find "$dir/tests" -name mivomotor_probe.ko.so | head -1)")
  local sources=(modules/interrupt/mivointerrupt.c modules/motor/*.c)
  llvm-cov report -instr-profile="$dir/profiles/all.profdata" "${objects[@]}" "${sources[@]}" |
    awk '$1 ~ /\.c$|^TOTAL$/ { printf "[figures] coverage %s: lines %s (%d of %d), branches %s (%d of %d)\n", $1, $10, $8 - $9, $8, $11 ? $13 : "none", $11 - $12, $11 }' |
    keep
  llvm-cov report -show-functions -instr-profile="$dir/profiles/all.profdata" "${objects[@]}" "${sources[@]}" |
    awk -v names="$coverage_paths" 'BEGIN { n = split(names, f, " "); for (i = 1; i <= n; i++) want[f[i]] = 1 }
      { split($1, a, ":"); if (a[2] in want) printf "[figures] coverage of %s: lines %s, branches %s\n", a[2], $7, $8 ? $10 " (" $8 - $9 " of " $8 ")" : "none (straight-line code)" }' |
    keep
}

findings() {
  local dir=$top/build-rel-findings
  cmake --preset findings >/dev/null
  cmake --build "$dir" -j "$jobs" --target reliability_findings_test >&2
  "$dir/tests/reliability/reliability_findings_test" --gtest_also_run_disabled_tests
}

command=${1:-}
[ $# -gt 0 ] && shift
case "$command" in
  sweeps) sweeps ;;
  soak) soak "$@" ;;
  fuzz) fuzz "$@" ;;
  fuzz-long) fuzz_long "$@" ;;
  replay) replay "$@"; exit ;;
  findings) findings; exit ;;
  coverage) coverage "$@" ;;
  ci)
    sweeps
    soak 1
    fuzz "${MIVO_FUZZ_SECONDS:-45}"
    ;;
  *)
    sed -n '2,/^set -euo/p' "$0" | sed '$d' | sed 's/^# \{0,1\}//'
    exit 2
    ;;
esac
summary
