#!/usr/bin/env bash
# The benchmarks, all of them, and one table of their figures at the end:
#   bus      bus accesses per servo period from the bus trace, 0 to 4 axes, beside the floor
#   arm      ARMv4T instructions per servo period under qemu-arm (bench/arm/count.sh)
#   host     the same path's host instructions (callgrind), by object, moving and holding
#   fifo     FIFO put and get of 4 bytes beside a bare copy (host time)
#   sim      the simulator core: host instructions and servo periods per host second,
#            moving and holding, with a profile of what bounds it
#   access   host instructions and time per simulated register access, reads and writes
#   job      mivo-run end to end beside the core, the ARM build under qemu-arm, the
#            default job, memory over an hour
#   config   configuration of a 131,072-byte image: virtual time beside the serial limit
#   scope    mivo-scope: step to plot in Chromium, host instructions per servo period
#            streaming to two pages, memory over a simulated hour (bench/scope/scope_bench.sh)
#
# Usage: scripts/bench.sh [bus|arm|host|fifo|sim|access|job|config|scope]...   (default: all)
# Build tree: build/bench (preset bench, RelWithDebInfo). Each part's full output is kept in
# build/bench/results/<part>.txt. Timings depend on the machine and its load:
# the table gives medians of repetitions, and every wall-time row the machine's
# model, its clock as measured at the start and the load when it was taken.
# Instruction counts (callgrind) depend on neither. The workloads: the default
# moves run from 0.2 s to 2.2 s of a job ("moving": the 2,000 periods between),
# then every axis holds its last set-point ("holding").
set -euo pipefail
cd "$(dirname "$0")/.."
top=$PWD
parts=("$@")
[ ${#parts[@]} -gt 0 ] || parts=(bus arm host fifo sim access job config scope)
for part in "${parts[@]}"; do
  case "$part" in
    bus | arm | host | fifo | sim | access | job | config | scope) ;;
    *) echo "bench.sh: unknown part '$part' (parts: bus arm host fifo sim access job config scope)" >&2; exit 2 ;;
  esac
done
build=$top/build/bench
results=$build/results
table=$results/table.txt

scripts/install-deps.sh host
cmake --preset bench >/dev/null
cmake --build --preset bench --target servo_bus_bench fifo_bench config_bench bringup_bench \
  carrier_bench sim_run regaccess_bench clock_probe mivo-run mivointerrupt mivomotor sample_bit
mkdir -p "$results"
: >"$table"
clock_ghz=$("$build/bench/clock_probe")

# What a wall-time row is beside: the machine, its clock, the load now.
machine() {
  echo "$(grep -m1 'model name' /proc/cpuinfo | sed 's/.*: //') at $clock_ghz GHz, load $(cut -d' ' -f1 /proc/loadavg)"
}

# Numbers in awk are doubles, exact up to 2^53, but Debian's awk (mawk) prints
# those of 2^31 and more as floating point with print and saturates them with
# %d: every count leaves awk through printf "%.0f".

# Total instructions of a callgrind profile.
callgrind_total() { # profile
  awk '/^summary:/ { printf "%.0f\n", $2 }' "$1"
}

# Runs a part, its output to the screen and to results/<part>.txt; its "=|"
# rows go to the table, with the machine beside them where they are wall times.
run_part() { # part, command...
  local part=$1 at=""
  shift
  echo "== $part"
  "$@" 2>&1 | tee "$results/$part.txt" | grep -v '^=|' || true
  case "$part" in fifo | config) at="; $(machine)" ;; esac
  grep '^=|' "$results/$part.txt" | awk -v at="$at" '{ print $0 at }' >>"$table" || true
}

row() { # figure, value, goal, verdict
  printf '=|%s|%s|%s|%s\n' "$@" | tee -a "$table" >/dev/null
}

# A tool that a part needs: installed as root, otherwise the part is skipped.
have() { # command, package
  command -v "$1" >/dev/null && return 0
  if [ "$(id -u)" -eq 0 ]; then
    DEBIAN_FRONTEND=noninteractive apt-get install -y -q --no-install-recommends "$2" >/dev/null && return 0
  fi
  echo "-- $1 is missing (Debian package $2): skipped"
  return 1
}

# Self cost per object file of a callgrind profile: "cost object" lines.
callgrind_objects() {
  awk '
/^c?ob=/ {
  s = substr($0, index($0, "=") + 1); id = s
  if (match(s, /^\([0-9]+\)/)) { id = substr(s, RSTART, RLENGTH); rest = substr(s, RLENGTH + 2); if (rest != "") name[id] = rest }
  else name[id] = s
  if ($0 ~ /^ob=/) ob = id
  next
}
/^calls=/ { skip = 1; next }
/^[0-9+*-]/ { if (skip) { skip = 0; next } cost[ob] += $2; next }
END { for (o in cost) printf "%.0f %s\n", cost[o], name[o] }' "$1"
}

# Inclusive cost of all calls of the functions whose name starts with the
# given one, from the call records of a callgrind profile.
callgrind_calls_to() { # profile, function name
  awk -v want="$2" '
/^c?fn=/ {
  s = substr($0, index($0, "=") + 1); id = s
  if (match(s, /^\([0-9]+\)/)) { id = substr(s, RSTART, RLENGTH); rest = substr(s, RLENGTH + 2); if (rest != "") name[id] = rest }
  else name[id] = s
  if ($0 ~ /^cfn=/) target = name[id]
  next
}
/^calls=/ { call = 1; next }
/^[0-9+*-]/ { if (call && index(target, want) == 1) total += $2; call = 0 }
END { printf "%.0f\n", total }' "$1"
}

part_bus() {
  run_part bus "$build/bench/servo_bus_bench"
}

# The ARM cross compiler that scripts/target-check.sh sets up (its checker
# step, run when none is found).
arm_cross() {
  if [ -n "${CROSS:-}" ]; then
    echo "$CROSS"
    return
  fi
  command -v arm-linux-gnueabi-gcc >/dev/null && { echo arm-linux-gnueabi-; return; }
  if [ ! -x build-arm-toolchain/bin/arm-linux-gnueabi-gcc ]; then
    echo "-- setting up the ARM cross compiler (scripts/target-check.sh checker)" >&2
    scripts/target-check.sh checker >"$results/arm-toolchain.txt" 2>&1 || echo "-- failed: see $results/arm-toolchain.txt" >&2
  fi
  echo "$top/build-arm-toolchain/bin/arm-linux-gnueabi-"
}

part_arm() {
  CROSS=$(arm_cross) run_part arm bench/arm/count.sh "$build/arm"
}


# sim_run's periods under callgrind: the moving and holding windows are the
# differences of runs of 0.2, 2.2 and 7.2 s (the boot and the end cancel out).
windows=(0.2 2.2 7.2)

part_host() {
  echo "== host"
  have valgrind valgrind || { row "host instructions per servo period (callgrind)" "n/a" "(figure)" "no valgrind"; return; }
  local s out runs=()
  for s in "${windows[@]}"; do
    out=$results/callgrind.path.$s.out
    runs+=("$(valgrind --tool=callgrind --toggle-collect=mivo_interrupt_callback --callgrind-out-file="$out" \
      "$build/bench/sim_run" "$s" 2>/dev/null | awk '/^handler_runs/ { print $2 }')")
    callgrind_objects "$out" | awk -v s="$s" '
{ cost = $1; $1 = ""; sub(/^ /, "")
  if ($0 ~ /\.ko\.so$/) modules += cost; else if ($0 ~ /libsimkernel/) kernel += cost
  else if ($0 ~ /libsimboard/) board += cost; else other += cost }
END { printf "%s %.0f %.0f %.0f %.0f\n", s, modules, kernel, board, other }'
  done >"$results/host-objects.txt"
  awk -v r0="${runs[0]}" -v r1="${runs[1]}" -v r2="${runs[2]}" '
{ for (i = 2; i <= 5; i++) v[NR, i] = $i }
function per(i, a, b, runs) { return (v[b, i] - v[a, i]) / runs }
END {
  nm = r1 - r0; nh = r2 - r1
  printf "Host (x86-64) instructions per servo period, the main job'"'"'s servo path (callgrind, handler runs: moving %d, holding %d):\n", nm, nh
  printf "                                                 moving   holding\n"
  split("the modules'"'"' objects, inlined accesses in them|kernel stand-in (accessors, interrupt points)|board model (bus, clock, devices)|C and C++ libraries", what, "|")
  for (i = 2; i <= 5; i++) { m[i] = per(i, 1, 2, nm); h[i] = per(i, 2, 3, nh); tm += m[i]; th += h[i]
    printf "  %-46s %8.0f  %8.0f\n", what[i - 1], m[i], h[i] }
  printf "  %-46s %8.0f  %8.0f\n", "servo path in the simulator", tm, th
  printf "=|host instructions per servo period, servo path (callgrind), moving / holding|%.0f / %.0f (modules %.0f / %.0f)|(figure)|stand-in %.0f / %.0f, board model %.0f / %.0f\n", tm, th, m[2], h[2], m[3], h[3], m[4], h[4]
}' "$results/host-objects.txt" | tee "$results/host.txt" | grep -v '^=|'
  grep '^=|' "$results/host.txt" >>"$table"
}

part_fifo() {
  run_part fifo "$build/bench/fifo_bench" --benchmark_min_time=0.2
}

# Median of a counter (or of the time) of a benchmark in Google Benchmark's CSV.
csv_median() { # file, benchmark name, column (a counter's name, or real_time)
  awk -F, -v bm="\"$2/real_time_median\"" -v alt="\"$2_median\"" -v col="$3" '
/^name,/ { for (i = 1; i <= NF; i++) { gsub(/"/, "", $i); at[$i] = i }; next }
$1 == bm || $1 == alt { print $(at[col]); exit }' "$1"
}

# Median of sim_run's periods per host second over n runs.
sim_rate() { # n, seconds, from
  local i
  for ((i = 0; i < $1; i++)); do
    "$build/bench/sim_run" "$2" "$3" | awk '/^periods_per_second/ { print $2 }'
  done | sort -n | awk '{ v[NR] = $1 } END { printf "%.0f", v[int((NR + 1) / 2)] }'
}

part_sim() {
  echo "== sim"
  local csv=$results/bringup_bench.csv bare board moving holding at
  "$build/bench/bringup_bench" --benchmark_repetitions=5 --benchmark_report_aggregates_only=true \
    --benchmark_format=csv 2>/dev/null | grep -v '^Configuration' >"$csv"
  bare=$(csv_median "$csv" BM_ServoPeriodsWithoutProgram servo_periods_per_s)
  board=$(csv_median "$csv" BM_BoardWithoutModules servo_periods_per_s)
  local motor_moving motor_holding
  motor_moving=$(csv_median "$csv" BM_MotorModels/0 real_time)
  motor_holding=$(csv_median "$csv" BM_MotorModels/1 real_time)
  # The core alone: the moves of a 2.2 s job, the holding of a 12.2 s job.
  moving=$(sim_rate 5 2.2 0.2)
  holding=$(sim_rate 5 12.2 2.2)
  at=$(machine)
  "$build/bench/carrier_bench" --benchmark_format=csv --benchmark_min_time=0.2 2>/dev/null >"$results/carrier_bench.csv"
  local coroutine baton
  coroutine=$(awk -F, '$1 == "\"BM_CoroutineRoundTrip\"" { print $3 }' "$results/carrier_bench.csv")
  baton=$(awk -F, '$1 ~ /BM_ThreadBatonRoundTrip/ { print $3 }' "$results/carrier_bench.csv")
  {
    echo "Simulator speed, servo periods per host second (medians of 5 runs; $at):"
    printf '  main job, moving: the moves of a 2.2 s job (0.2 s to 2.2 s)         %10.0f\n' "$moving"
    printf '  main job, holding: 2.2 s to 12.2 s of a 12.2 s job                   %10.0f\n' "$holding"
    printf '  both modules, no program (the axes closed)                           %10.0f\n' "$bare"
    printf '  the board alone (servo timer, 4 DC motors), no modules               %10.0f\n' "$board"
    printf '  the 4 motor models of a period, fed the job'"'"'s PWM words: moving %.0f ns, holding %.0f ns\n' \
      "$motor_moving" "$motor_holding"
    printf '  coroutine hand-over and back: %.0f ns (thread baton %.0f ns)\n' "$coroutine" "$baton"
  } | tee "$results/sim.txt"
  row "simulator core: servo periods per host second, moving / holding" "$moving / $holding" ">= 1000000" \
    "$at; board alone $(printf '%.0f' "$board"), no program $(printf '%.0f' "$bare")"

  have valgrind valgrind || return 0
  # What bounds it: host instructions per period of the job's run (the boot,
  # the set-points' making and the end left out), split into the servo path
  # (the interrupt handler, inclusive) and the motor models.
  local s out
  for s in "${windows[@]}"; do
    out=$results/callgrind.main.$s.out
    valgrind --tool=callgrind --callgrind-out-file="$out" "$build/bench/sim_run" "$s" >/dev/null 2>&1
    echo "$s $(callgrind_calls_to "$out" 'mivo::bringup::HostBoard::run(') $(callgrind_calls_to "$out" mivo_interrupt_callback)" \
      "$(callgrind_calls_to "$out" sim::MotorModelSamples::next_period)"
  done >"$results/sim-split.txt"
  awk '
{ t[NR] = $2; h[NR] = $3; m[NR] = $4 }
function line(what, a, b) { printf "  %-58s %8.0f  %8.0f\n", what, a, b }
END {
  tm = (t[2] - t[1]) / 2000; th = (t[3] - t[2]) / 5000
  hm = (h[2] - h[1]) / 2000; hh = (h[3] - h[2]) / 5000
  mm = (m[2] - m[1]) / 2000; mh = (m[3] - m[2]) / 5000
  printf "Host instructions per servo period of the main job (callgrind; moving: 2.2 s run minus 0.2 s run,\n"
  printf "holding: 7.2 s run minus 2.2 s run):                                 moving   holding\n"
  line("all", tm, th)
  line("servo path: interrupt handler with its bus accesses", hm, hh)
  line("motor models (4 DC motors, latched at each servo edge)", mm, mh)
  line("the rest (scheduler, clock, program and system calls)", tm - hm - mm, th - hh - mh)
  verdict = (tm <= 10000 && th <= 10000) ? "met" : "NOT met"
  printf "=|simulator core: host instructions per servo period, 4 axes, moving / holding|%.0f / %.0f|<= 10000|%s; motor models %.0f / %.0f, servo path %.0f / %.0f, the rest %.0f / %.0f\n", tm, th, verdict, mm, mh, hm, hh, tm - hm - mm, th - hh - mh
}' "$results/sim-split.txt" | tee -a "$results/sim.txt" | grep -v '^=|'
  grep '^=|' "$results/sim.txt" >>"$table"
}

part_access() {
  echo "== access"
  local bin=$build/bench/regaccess_bench kind read_ns write_ns at
  read_ns=$("$bin" 20000000 read | awk '/^ns_per_access/ { print $2 }')
  write_ns=$("$bin" 20000000 write | awk '/^ns_per_access/ { print $2 }')
  at=$(machine)
  have valgrind valgrind || { row "host instructions per register access" "n/a" "(figure)" "no valgrind; $read_ns ns"; return; }
  # Two counts under callgrind for each kind: the difference leaves the start-up out.
  local per_read per_write
  for kind in read write; do
    valgrind --tool=callgrind --callgrind-out-file="$results/callgrind.access.$kind.1.out" "$bin" 100000 $kind >/dev/null 2>&1
    valgrind --tool=callgrind --callgrind-out-file="$results/callgrind.access.$kind.2.out" "$bin" 1100000 $kind >/dev/null 2>&1
    printf -v "per_$kind" '%s' "$(awk -v a="$(callgrind_total "$results/callgrind.access.$kind.1.out")" \
      -v b="$(callgrind_total "$results/callgrind.access.$kind.2.out")" 'BEGIN { printf "%.1f", (b - a) / 1000000 }')"
  done
  # A servo period's accesses with 4 axes driving (bus): 140 reads (128
  # samples, 2 status, 10 enable), 15 writes (4 PWM words, 10 enable, 1 acknowledge).
  local mean
  mean=$(awk -v r="$per_read" -v w="$per_write" 'BEGIN { printf "%.1f", (140 * r + 15 * w) / 155 }')
  {
    echo "16-bit accesses through a host module's readw and writew (the inlined accesses of resolved windows:"
    echo "bus access, clock advance and interrupt point), with the servo timer stopped:"
    echo "  read of a sample word, summed as the servo period sums an axis's samples: $per_read instructions, $read_ns ns"
    echo "  store of a PWM word, the four axes in turn:                            $per_write instructions, $write_ns ns"
    echo "  mean over a servo period's 140 reads and 15 writes:                    $mean instructions"
    echo "  ($at)"
  } | tee "$results/access.txt"
  row "host instructions per register access: read / write (mean of a period's 155)" "$per_read / $per_write ($mean)" \
    "(figure)" "$read_ns / $write_ns ns at $at; enable and acknowledge writes change the interrupt line too"
}

# Median of the wall times of a command run n times.
median_wall() { # n, command...
  local n=$1 i start end
  shift
  for ((i = 0; i < n; i++)); do
    start=$(date +%s.%N)
    "$@" >/dev/null 2>&1
    end=$(date +%s.%N)
    echo "$start $end"
  done | awk '{ printf "%.6f\n", $2 - $1 }' | sort -n | awk '{ v[NR] = $1 } END { printf "%.3f", v[int((NR + 1) / 2)] }'
}

part_job() {
  echo "== job"
  local run=$build/tools/runner/mivo-run out
  out=$(mktemp -d)
  local seconds=60 wall rate core plots bare start at
  wall=$(median_wall 3 "$run" --no-plots --duration $seconds -o "$out/a")
  rate=$(awk -v w="$wall" -v s=$seconds 'BEGIN { printf "%.0f", s * 1000 / w }')
  # The simulator core alone over the same minute (sim_run: the program's
  # streaming without the runner's rows, boot not counted), median of 3.
  core=$(sim_rate 3 $seconds 0)
  at=$(machine)
  local verdict=met ratio
  ratio=$(awk -v a="$rate" -v b="$core" 'BEGIN { printf "%.2f", a / b }')
  awk -v r="$ratio" 'BEGIN { exit !(r < 0.8) }' && verdict="NOT met"
  row "main job end to end with CSV, no plots (60 s, 96% holding): periods per host second" "$rate" \
    ">= 0.8 x core" "$verdict: $ratio x the core alone ($core, sim_run); $seconds s of set-points in $wall s; $at"
  # The same job as scripts/target-check.sh builds it for the board (its ARM
  # tree, with the board toolchain of scripts/board-toolchain.sh), under
  # qemu-arm as that script runs it.
  local arm=$top/build-arm/tools/runner/mivo-run arm_wall toolchain=${MIVO_BOARD_TOOLCHAIN:-} built
  [ -n "$toolchain" ] || toolchain=$(scripts/board-toolchain.sh 2>"$results/arm-build.txt") || toolchain=""
  if [ -n "$toolchain" ]; then
    echo "-- building the ARM tree's mivo-run (build-arm, board toolchain $toolchain)"
    { MIVO_BOARD_TOOLCHAIN=$toolchain cmake --preset arm && cmake --build "$top/build-arm" --target mivo-run; } \
      >>"$results/arm-build.txt" 2>&1 || echo "-- failed: see $results/arm-build.txt"
  fi
  if [ -n "$toolchain" ] && [ -x "$arm" ] && command -v qemu-arm >/dev/null; then
    arm_wall=$(median_wall 1 qemu-arm -cpu ti925t -r 2.6.18 -L "$toolchain/sysroot" "$arm" --no-plots \
      --duration $seconds -o "$out/g")
    built="$("$toolchain/bin/arm-linux-musleabi-gcc" -dumpversion), $(tr '\n' ' ' <"$toolchain/versions.txt" | sed 's/ $//')"
    row "main job, the ARM build under qemu-arm (60 s, CSV, no plots): wall time" "$arm_wall s" "(figure)" \
      "$(awk -v a="$arm_wall" -v b="$wall" 'BEGIN { printf "%.0f", a / b }') x the host build; build-arm, board toolchain ($built); $(machine)"
  else
    row "main job, the ARM build under qemu-arm (60 s, CSV, no plots): wall time" "n/a" "(figure)" \
      "no board toolchain, ARM build or qemu-arm (see results/arm-build.txt)"
  fi
  # Where a job's host instructions go (callgrind, 10 s without plots): the
  # boot, and per servo period the simulation with the runner's own share
  # inside it (the joins of samples and motor records, the analyses, the CSV
  # rows formatted and written), the rest being the simulator core.
  if have valgrind valgrind; then
    local prof=$results/callgrind.job.out
    valgrind --tool=callgrind --callgrind-out-file="$prof" "$run" --no-plots --duration 10 -o "$out/f" >/dev/null 2>&1
    awk -v total="$(awk '/^summary:/ { print $2 }' "$prof")" \
      -v sim="$(callgrind_calls_to "$prof" 'mivo::bringup::HostBoard::run(')" \
      -v samples="$(callgrind_calls_to "$prof" 'mivo::runner::AxisJoin::periods(')" \
      -v records="$(callgrind_calls_to "$prof" 'mivo::runner::AxisJoin::record(')" \
      -v csv="$(callgrind_calls_to "$prof" 'mivo::runner::CsvFile::row(')" \
      -v config="$(callgrind_calls_to "$prof" 'mivo::bringup::run_config(')" \
      -v modules="$(callgrind_calls_to "$prof" 'mivo::bringup::HostBoard::load_modules(')" '
BEGIN {
  n = 10000; own = samples + records
  printf "Host instructions of a 10 s main job without plots (callgrind, all threads): %.1fM\n", total / 1e6
  printf "  boot, once a job: config %.1fM, loading the modules %.1fM\n", config / 1e6, modules / 1e6
  printf "  per servo period: %.0f, of it the simulator core %.0f and the runner'"'"'s rows %.0f (%.1f%%), the CSV rows'"'"' formatting and writing %.0f of those\n", sim / n, (sim - own) / n, own / n, 100 * own / sim, csv / n
  printf "=|main job: the runner'"'"'s own host instructions per servo period|%.0f (CSV rows %.0f of it)|(figure)|%.1f%% of the job'"'"'s run; simulator core %.0f per period\n", own / n, csv / n, 100 * own / sim, (sim - own) / n
}' | tee "$results/job-split.txt" | grep -v '^=|'
    grep '^=|' "$results/job-split.txt" >>"$table"
  fi
  if command -v gnuplot >/dev/null; then
    plots=$(median_wall 5 "$run" -o "$out/b")
    bare=$(median_wall 5 "$run" --no-plots -o "$out/c")
    # What each plot's early start overlaps with the run: gnuplot up to its terminal and layout.
    start=$(median_wall 5 gnuplot -e "set terminal pngcairo size 1200,800; set output '/dev/null'; set multiplot layout 2,1; unset multiplot")
    verdict=met
    awk -v v="$plots" 'BEGIN { exit !(v > 0.2) }' &&
      verdict="NOT met: the plots' drawing after the run, $(awk -v a="$plots" -v b="$bare" 'BEGIN { printf "%.3f", a - b }') s"
    row "default main job (3 s, plots): wall time" "$plots s" "<= 0.2 s" \
      "$verdict; no plots $bare s; gnuplot's start-up ($start s) overlaps the run; $(machine)"
  else
    row "default main job (3 s, plots): wall time" "n/a" "<= 0.2 s" "gnuplot missing"
  fi
  # Peak resident memory of a one-hour job beside a one-minute job.
  have /usr/bin/time time || { row "RSS growth per simulated hour (one-hour main job)" "n/a" "<= 1 MiB" "no /usr/bin/time"; rm -rf "$out"; return; }
  local short long
  /usr/bin/time -f '%M' -o "$out/rss-short" "$run" --no-plots --duration 60 -o "$out/d" >/dev/null 2>&1
  /usr/bin/time -f '%M' -o "$out/rss-long" "$run" --no-plots --duration 3600 -o "$out/e" >/dev/null 2>&1
  short=$(tail -n 1 "$out/rss-short")
  long=$(tail -n 1 "$out/rss-long")
  local growth
  growth=$(awk -v a="$short" -v b="$long" 'BEGIN { printf "%.1f", (b - a) / 1024 * 3600 / 3540 }')
  {
    echo "mivo-run end to end: $rate periods per host second ($seconds s, no plots, median of 3: $wall s); simulator core alone $core ($at)"
    echo "peak RSS: 60 s job $short KiB, 3600 s job $long KiB: $growth MiB per simulated hour"
  } | tee "$results/job.txt"
  verdict=met
  awk -v v="$growth" 'BEGIN { exit !(v > 1) }' && verdict="NOT met"
  row "RSS growth per simulated hour (one-hour main job)" "$growth MiB" "<= 1 MiB" "$verdict"
  rm -rf "$out"
}

part_config() {
  run_part config "$build/bench/config_bench" --benchmark_min_time=0.2
}

part_scope() {
  cmake --build --preset bench --target mivo-scope >/dev/null 2>&1 ||
    { echo "-- mivo-scope is not built in $build (its packages are missing): skipped"; return; }
  have chromium chromium || return 0
  run_part scope bench/scope/scope_bench.sh "$build/tools/scope/mivo-scope" "$build/tools/scope/page"
}

for part in "${parts[@]}"; do
  case "$part" in
    bus | arm | host | fifo | sim | access | job | config | scope) "part_$part" ;;
  esac
done

echo
echo "== Benchmarks on $(nproc) cores ($(grep -m1 'model name' /proc/cpuinfo | sed 's/.*: //') at $clock_ghz GHz measured, load $(cut -d' ' -f1-3 /proc/loadavg))"
awk -F'|' '
{ fig[NR] = $2; val[NR] = $3; goal[NR] = $4; note[NR] = $5
  if (length($2) > w1) w1 = length($2); if (length($3) > w2) w2 = length($3); if (length($4) > w3) w3 = length($4) }
END {
  if (w1 < 6) w1 = 6; if (w2 < 5) w2 = 5; if (w3 < 4) w3 = 4
  printf "%-*s  %-*s  %-*s  %s\n", w1, "figure", w2, "value", w3, "goal", "verdict / note"
  for (i = 1; i <= NR; i++) printf "%-*s  %-*s  %-*s  %s\n", w1, fig[i], w2, val[i], w3, goal[i], note[i]
}' "$table"
