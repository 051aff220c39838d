#!/usr/bin/env bash
# The benchmarks, all of them, and one table of their figures at the end:
#   bus      bus accesses per servo period from the bus trace, 0 to 4 axes, beside the floor
#   arm      ARMv4T instructions per servo period under qemu-arm (bench/arm/count.sh)
#   host     the same path's host instructions (callgrind), by object
#   fifo     FIFO put and get of 4 bytes beside a bare copy (host time)
#   sim      simulator speed, servo periods per host second, with a profile of what bounds it
#   access   host instructions and time per simulated register access
#   job      mivo-run end to end: with CSV and no plots, the default job, memory over an hour
#   config   configuration of a 131,072-byte image: virtual time beside the serial limit
#
# Usage: scripts/bench.sh [bus|arm|host|fifo|sim|access|job|config]...   (default: all)
# Build tree: build/bench (preset bench, RelWithDebInfo). Each part's full output is kept in
# build/bench/results/<part>.txt. Timings depend on the machine and its load:
# the table gives medians of repetitions and the machine's core count.
set -euo pipefail
cd "$(dirname "$0")/.."
top=$PWD
parts=("$@")
[ ${#parts[@]} -gt 0 ] || parts=(bus arm host fifo sim access job config)
for part in "${parts[@]}"; do
  case "$part" in
    bus | arm | host | fifo | sim | access | job | config) ;;
    *) echo "bench.sh: unknown part '$part' (parts: bus arm host fifo sim access job config)" >&2; exit 2 ;;
  esac
done
build=$top/build/bench
results=$build/results
table=$results/table.txt

scripts/install-deps.sh host
cmake --preset bench >/dev/null
cmake --build --preset bench --target servo_bus_bench fifo_bench config_bench bringup_bench \
  carrier_bench sim_run regaccess_bench mivo-run mivointerrupt mivomotor sample_bit
mkdir -p "$results"
: >"$table"

# Runs a part, its output to the screen and to results/<part>.txt; its "=|" rows
# go to the table.
run_part() { # part, command...
  local part=$1
  shift
  echo "== $part"
  "$@" 2>&1 | tee "$results/$part.txt" | grep -v '^=|' || true
  grep '^=|' "$results/$part.txt" >>"$table" || true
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
END { for (o in cost) print cost[o], name[o] }' "$1"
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

part_arm() {
  if [ -z "${CROSS:-}" ] && ! command -v arm-linux-gnueabi-gcc >/dev/null &&
    [ ! -x build-arm-toolchain/bin/arm-linux-gnueabi-gcc ]; then
    echo "-- setting up the ARM cross compiler (scripts/target-check.sh checker)"
    scripts/target-check.sh checker >"$results/arm-toolchain.txt" 2>&1 || echo "-- failed: see $results/arm-toolchain.txt"
  fi
  run_part arm bench/arm/count.sh "$build/arm"
}

part_host() {
  echo "== host"
  have valgrind valgrind || { row "host instructions per servo period (callgrind)" "n/a" "(figure)" "no valgrind"; return; }
  local out=$results/callgrind.path.out runs
  runs=$(valgrind --tool=callgrind --toggle-collect=mivo_interrupt_callback --callgrind-out-file="$out" \
    "$build/bench/sim_run" 1 2>/dev/null | awk '/^handler_runs/ { print $2 }')
  callgrind_objects "$out" | awk -v runs="$runs" '
{ cost = $1; $1 = ""; sub(/^ /, ""); total += cost
  if ($0 ~ /\.ko\.so$/) modules += cost; else if ($0 ~ /libsimkernel/) kernel += cost
  else if ($0 ~ /libsimboard/) board += cost; else other += cost }
END {
  printf "Host (x86-64) instructions per servo period, the main job'"'"'s servo path (callgrind, %d handler runs):\n", runs
  printf "  the modules'"'"' objects, inlined reads in them %8.0f\n", modules / runs
  printf "  kernel stand-in (accessors, interrupt points) %8.0f\n", kernel / runs
  printf "  board model (bus, clock, devices)             %8.0f\n", board / runs
  printf "  C and C++ libraries                           %8.0f\n", other / runs
  printf "  servo path in the simulator                   %8.0f\n", total / runs
  printf "=|host instructions per servo period (callgrind)|%.0f (modules %.0f)|(figure)|stand-in %.0f, board model %.0f\n", total / runs, modules / runs, kernel / runs, board / runs
}' | tee "$results/host.txt" | grep -v '^=|'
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

part_sim() {
  echo "== sim"
  local csv=$results/bringup_bench.csv main bare board motor
  "$build/bench/bringup_bench" --benchmark_repetitions=5 --benchmark_report_aggregates_only=true \
    --benchmark_format=csv 2>/dev/null | grep -v '^Configuration' >"$csv"
  main=$(csv_median "$csv" BM_MainJob/20 servo_periods_per_s)
  bare=$(csv_median "$csv" BM_ServoPeriodsWithoutProgram servo_periods_per_s)
  board=$(csv_median "$csv" BM_BoardWithoutModules servo_periods_per_s)
  motor=$(csv_median "$csv" BM_DcMotorPeriod real_time)
  "$build/bench/carrier_bench" --benchmark_format=csv --benchmark_min_time=0.2 2>/dev/null >"$results/carrier_bench.csv"
  local coroutine baton
  coroutine=$(awk -F, '$1 == "\"BM_CoroutineRoundTrip\"" { print $3 }' "$results/carrier_bench.csv")
  baton=$(awk -F, '$1 ~ /BM_ThreadBatonRoundTrip/ { print $3 }' "$results/carrier_bench.csv")
  {
    echo "Simulator speed, servo periods per host second (medians of 5 runs):"
    printf '  main job: 4 DC motors, both modules, the program streaming on 4 axes  %10.0f\n' "$main"
    printf '  both modules, no program                                             %10.0f\n' "$bare"
    printf '  the board alone (servo timer, 4 DC motors), no modules               %10.0f\n' "$board"
    printf '  one DC motor period: %.0f ns; coroutine hand-over and back: %.0f ns (thread baton %.0f ns)\n' \
      "$motor" "$coroutine" "$baton"
  } | tee "$results/sim.txt"
  local verdict=met
  awk -v v="$main" 'BEGIN { exit !(v < 1000000) }' &&
    verdict="NOT met: the 4 motor models alone take $(printf '%.0f' "$(awk -v m="$motor" 'BEGIN { print 4 * m }')") ns a period (see the profile)"
  row "simulator core, 4 DC motors streaming: periods per host second" "$(printf '%.0f' "$main")" ">= 1000000" \
    "$verdict; board alone $(printf '%.0f' "$board"), no program $(printf '%.0f' "$bare")"

  have valgrind valgrind || return 0
  # What bounds it: host instructions per period of the main job, from the
  # difference of a 3 s and a 1 s run (the boot cancels out), split into the
  # servo path (the interrupt handler, inclusive) and the motor models.
  local short=$results/callgrind.main1.out long=$results/callgrind.main3.out
  valgrind --tool=callgrind --callgrind-out-file="$short" "$build/bench/sim_run" 1 >/dev/null 2>&1
  valgrind --tool=callgrind --callgrind-out-file="$long" "$build/bench/sim_run" 3 >/dev/null 2>&1
  local t1 t3 h1 h3 m1 m3
  t1=$(awk '/^summary:/ { print $2 }' "$short")
  t3=$(awk '/^summary:/ { print $2 }' "$long")
  h1=$(callgrind_calls_to "$short" mivo_interrupt_callback)
  h3=$(callgrind_calls_to "$long" mivo_interrupt_callback)
  m1=$(callgrind_calls_to "$short" sim::MotorModelSamples::next_period)
  m3=$(callgrind_calls_to "$long" sim::MotorModelSamples::next_period)
  awk -v t="$((t3 - t1))" -v h="$((h3 - h1))" -v m="$((m3 - m1))" '
BEGIN {
  n = 2000
  printf "Host instructions per servo period of the main job (callgrind, 3 s run minus 1 s run):\n"
  printf "  all                                                       %8.0f\n", t / n
  printf "  servo path: interrupt handler with its bus accesses        %8.0f  %4.1f%%\n", h / n, 100 * h / t
  printf "  motor models (4 DC motors, latched at each servo edge)     %8.0f  %4.1f%%\n", m / n, 100 * m / t
  printf "  the rest (scheduler, clock, program and system calls)      %8.0f  %4.1f%%\n", (t - h - m) / n, 100 * (t - h - m) / t
  printf "=|simulator: host instructions per servo period|%.0f|(profile)|servo path %.0f%%, motor models %.0f%%\n", t / n, 100 * h / t, 100 * m / t
}' | tee -a "$results/sim.txt" | grep -v '^=|'
  grep '^=|' "$results/sim.txt" >>"$table"
}

part_access() {
  echo "== access"
  local bin=$build/bench/regaccess_bench ns
  ns=$("$bin" 20000000 | awk '/^ns_per_access/ { print $2 }')
  have valgrind valgrind || { row "host instructions per register access" "n/a" "<= 25" "no valgrind; $ns ns"; return; }
  # Two counts under callgrind: the difference leaves the start-up out.
  local short=$results/callgrind.access1.out long=$results/callgrind.access2.out
  valgrind --tool=callgrind --callgrind-out-file="$short" "$bin" 100000 >/dev/null 2>&1
  valgrind --tool=callgrind --callgrind-out-file="$long" "$bin" 1100000 >/dev/null 2>&1
  local per
  per=$(awk -v a="$(awk '/^summary:/ { print $2 }' "$short")" -v b="$(awk '/^summary:/ { print $2 }' "$long")" \
    'BEGIN { printf "%.0f", (b - a) / 1000000 }')
  {
    echo "One 16-bit sample read through a host module's readw (the inlined read of the resolved window:"
    echo "bus access, clock advance and interrupt point), summed as the servo period sums an axis's samples:"
    echo "  host instructions per access (callgrind)  $per"
    echo "  host time per access                      $ns ns"
  } | tee "$results/access.txt"
  local verdict=met
  [ "$per" -le 25 ] || verdict="NOT met: the inlined read's window and clock checks and its three stores (time, interrupt points, the fresh bit)"
  verdict="$verdict; other accesses (PWM stores, interrupt controller) take the full way"
  row "host instructions per simulated register access" "$per ($ns ns)" "<= 25" "$verdict"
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
  local seconds=60 wall rate core plots bare start
  wall=$(median_wall 3 "$run" --no-plots --duration $seconds -o "$out/a")
  rate=$(awk -v w="$wall" -v s=$seconds 'BEGIN { printf "%.0f", s * 1000 / w }')
  # The simulator core alone over the same minute (sim_run: the program's
  # streaming without the runner's rows, boot not counted), median of 3.
  core=$(for i in 1 2 3; do "$build/bench/sim_run" $seconds | awk '/^periods_per_second/ { print $2 }'; done |
    sort -n | sed -n 2p)
  local verdict=met
  [ "$rate" -ge 500000 ] || verdict="NOT met: the simulator core, alone $core (sim_run)"
  row "main job end to end with CSV, no plots: periods per host second" "$rate" ">= 500000" \
    "$verdict; $seconds s of set-points in $wall s"
  # Where a job's host instructions go (callgrind, 10 s without plots): the
  # boot, and per servo period the simulation with the runner's own share
  # inside it (the joins of samples and motor records, the analyses, handing
  # the rows to the CSV files), the rest being the simulator core; the CSV rows
  # are formatted and written on the files' own threads.
  if have valgrind valgrind; then
    local prof=$results/callgrind.job.out
    valgrind --tool=callgrind --callgrind-out-file="$prof" "$run" --no-plots --duration 10 -o "$out/f" >/dev/null 2>&1
    awk -v total="$(awk '/^summary:/ { print $2 }' "$prof")" \
      -v sim="$(callgrind_calls_to "$prof" 'mivo::runner::BoardRun::run(')" \
      -v samples="$(callgrind_calls_to "$prof" 'mivo::runner::AxisJoin::samples(')" \
      -v records="$(callgrind_calls_to "$prof" 'mivo::runner::AxisJoin::record(')" \
      -v csv="$(callgrind_calls_to "$prof" 'mivo::runner::CsvFile::write_rows(')" \
      -v config="$(callgrind_calls_to "$prof" 'mivo::runner::BoardRun::configure(')" \
      -v modules="$(callgrind_calls_to "$prof" 'mivo::runner::BoardRun::load_modules(')" '
BEGIN {
  n = 10000; own = samples + records
  printf "Host instructions of a 10 s main job without plots (callgrind, all threads): %.1fM\n", total / 1e6
  printf "  boot, once a job: config %.1fM, loading the modules %.1fM\n", config / 1e6, modules / 1e6
  printf "  per servo period on the simulation'"'"'s thread: %.0f, of it the simulator core %.0f and the runner'"'"'s rows %.0f (%.1f%%)\n", sim / n, (sim - own) / n, own / n, 100 * own / sim
  printf "  per servo period on the CSV files'"'"' threads (the rows formatted and written): %.0f\n", csv / n
  printf "=|main job: the runner'"'"'s own host instructions per servo period|%.0f (CSV %.0f apart)|(figure)|%.1f%% of the simulation'"'"'s thread; simulator core %.0f per period\n", own / n, csv / n, 100 * own / sim, (sim - own) / n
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
      "$verdict; no plots $bare s; gnuplot's start-up ($start s) overlaps the run"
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
    echo "mivo-run end to end: $rate periods per host second ($seconds s, no plots, median of 3: $wall s); simulator core alone $core"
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

for part in "${parts[@]}"; do
  case "$part" in
    bus | arm | host | fifo | sim | access | job | config) "part_$part" ;;
  esac
done

echo
echo "== Benchmarks on $(nproc) cores ($(grep -m1 'model name' /proc/cpuinfo | sed 's/.*: //'), load $(cut -d' ' -f1-3 /proc/loadavg))"
awk -F'|' '
{ fig[NR] = $2; val[NR] = $3; goal[NR] = $4; note[NR] = $5
  if (length($2) > w1) w1 = length($2); if (length($3) > w2) w2 = length($3); if (length($4) > w3) w3 = length($4) }
END {
  if (w1 < 6) w1 = 6; if (w2 < 5) w2 = 5; if (w3 < 4) w3 = 4
  printf "%-*s  %-*s  %-*s  %s\n", w1, "figure", w2, "value", w3, "goal", "verdict / note"
  for (i = 1; i <= NR; i++) printf "%-*s  %-*s  %-*s  %s\n", w1, fig[i], w2, val[i], w3, goal[i], note[i]
}' "$table"
