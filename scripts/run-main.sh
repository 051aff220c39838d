#!/usr/bin/env bash
# The main job on a fresh machine: installs the Debian packages the build needs,
# builds with the default preset and runs mivo-run, which boots the simulated
# board, configures its FPGA with the sample bit file, loads both modules, moves
# four DC motors and reports how well they followed.
# Usage: scripts/run-main.sh [mivo-run options]   (scripts/run-main.sh --help lists them)
# Paths in the options are taken from the directory it is called from. Without
# -o/--output the CSV files and plots go to build/main-job/ in the repository.
# MIVO_RUN names a mivo-run to use instead of building one (build/release's, say).
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
program=${MIVO_RUN:-}
if [ -z "$program" ]; then
  (cd "$top" && scripts/install-deps.sh host && cmake --preset default >/dev/null &&
    cmake --build --preset default --target mivo-run)
  program=$top/build/default/tools/runner/mivo-run
fi
output=(--output "$top/build/main-job")
for a in "$@"; do
  case "$a" in -o | --output | --output=* | -o?* | -h | --help) output=() ;; esac
done
exec "$program" "${output[@]}" "$@"
