#!/usr/bin/env bash
# The main job on a fresh machine: installs the Debian packages the build needs,
# builds with the default preset and runs mivo-run, which boots the simulated
# board, configures its FPGA with the sample bit file, loads both modules, moves
# four DC motors and reports how well they followed.
# Usage: scripts/run-main.sh [mivo-run options]   (scripts/run-main.sh --help lists them)
# Without -o/--output the CSV files and plots go to build/main-job/.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install-deps.sh host
cmake --preset default >/dev/null
cmake --build --preset default --target mivo-run
args=("$@")
output=(--output build/main-job)
for a in "${args[@]}"; do
  case "$a" in -o|--output|--output=*|-h|--help) output=() ;; esac
done
exec build/default/tools/runner/mivo-run "${output[@]}" "${args[@]}"
