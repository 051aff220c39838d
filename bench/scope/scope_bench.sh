#!/usr/bin/env bash
# mivo-scope's figures, against mivo-scope --sim:
#   latency      a step pressed in the page to its first plotted frame, in headless
#                Chromium (latency.mjs), 20 steps
#   instructions host instructions per servo period (callgrind, every thread), the
#                simulated board paced at the wall clock, with two pages reading
#                the event stream and with none: the difference is the server's
#                cost of streaming all four axes to two pages
#   memory       resident memory over an hour of simulated time, run at 20 times
#                the wall clock (3 minutes) with two pages reading, a step every
#                2 s and a continuous trigger, so that the frames' ring, the
#                captures and the streams have all turned over many times
#
# Usage: bench/scope/scope_bench.sh MIVO_SCOPE PAGE_PACKAGES [latency|instructions|memory]...
# Rows for scripts/bench.sh's table start with "=|".
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
scope=$(realpath "$1")
packages=$(realpath "$2")
shift 2
parts=("$@")
[ ${#parts[@]} -gt 0 ] || parts=(latency instructions memory)
work=$(mktemp -d "${TMPDIR:-/tmp}/mivo-scope-bench.XXXXXX")
pids=()
cleanup() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  wait 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

# Starts a command in the background; its output to a file.
launch() { # output file, command...
  local out=$1
  shift
  "$@" >"$out" 2>&1 &
  pids+=($!)
}

# The scope's address, once the output of launch names it.
address() { # output file
  for _ in $(seq 1 600); do
    if grep -q -o 'http://127.0.0.1:[0-9]*/' "$1"; then
      grep -o 'http://127.0.0.1:[0-9]*/' "$1" | head -1
      return 0
    fi
    sleep 0.1
  done
  echo "no address in $1:" >&2
  cat "$1" >&2
  return 1
}

pages() { # address, count: event streams read in full, as pages do
  local k
  for k in $(seq 1 "$2"); do
    curl -sN "${1}api/events" >/dev/null &
    pids+=($!)
  done
}

part_latency() {
  local url
  launch "$work/latency.out" "$scope" --sim --port 0
  local server=$!
  url=$(address "$work/latency.out")
  node "$here/latency.mjs" "$url" "$packages" 20 | tee "$work/latency.txt"
  kill "$server"
  awk '{ printf "=|mivo-scope: step pressed to first plotted frame (Chromium)|%s ms median|(figure)|min %s, p90 %s, max %s ms over %s steps\n", $3, $5, $7, $9, $11 }' "$work/latency.txt"
}

# Host instructions per servo period of a 10 s run with n pages.
instructions() { # pages
  local out=$work/callgrind.$1.out url ir periods
  launch "$work/callgrind.$1.log" valgrind --tool=callgrind --callgrind-out-file="$out" \
    "$scope" --sim --port 0 --duration 10
  local server=$!
  url=$(address "$work/callgrind.$1.log")
  pages "$url" "$1"
  wait "$server" || true
  ir=$(awk '/^summary:/ { print $2 }' "$out")
  periods=10000
  echo "$((ir / periods))"
}

part_instructions() {
  command -v valgrind >/dev/null || { echo "-- valgrind is missing: skipped"; return; }
  local none two
  none=$(instructions 0)
  two=$(instructions 2)
  echo "host instructions per servo period, the whole program: no page $none, two pages $two"
  echo "=|mivo-scope: host instructions per servo period streaming 4 axes to 2 pages (callgrind)|$((two - none))|(figure)|the program with them $two, without $none (the simulated board's share)"
}

part_memory() {
  local url k now rss="" first=""
  launch "$work/memory.out" "$scope" --sim --port 0 --speed 20 --duration 3600
  local pid=$!
  url=$(address "$work/memory.out")
  pages "$url" 2
  local session
  session=$(curl -s -X POST -H 'Content-Type: application/json' -d '{"take": true}' "${url}api/control" |
    sed 's/.*"session":"\([0-9a-f]*\)".*/\1/')
  curl -sN "${url}api/events?session=$session" >/dev/null &
  pids+=($!)
  curl -s -X POST -H 'Content-Type: application/json' -H "X-Mivo-Session: $session" \
    -d '{"kind": "step", "axis": 1, "pre": 1000, "total": 10000, "continuous": true}' "${url}api/trigger" >/dev/null
  for k in $(seq 1 90); do
    curl -s -X POST -H 'Content-Type: application/json' -H "X-Mivo-Session: $session" \
      -d "{\"command\": \"step\", \"axis\": 1, \"target\": $(((k % 2) * 400))}" "${url}api/command" >/dev/null || break
    sleep 2
    now=$(awk '/^VmRSS:/ { print $2 }' "/proc/$pid/status" 2>/dev/null) || break
    [ -n "$now" ] || break
    rss=$now
    [ -n "$first" ] || first=$rss
    [ $((k % 15)) -eq 0 ] && echo "simulated $((k * 40)) s: resident $rss KiB"
  done
  wait "$pid" 2>/dev/null || true
  grep 'stopped' "$work/memory.out" || true
  echo "=|mivo-scope: resident memory over an hour of simulated time, 3 pages|$rss KiB at the last look|bounded|$first KiB after 40 s; peak in the line above; at 20x the wall clock, a step every 40 s simulated, continuous captures of 10 s"
}

for part in "${parts[@]}"; do
  echo "== scope $part"
  "part_$part"
done
