#!/usr/bin/env bash
# The tuning figure table: ten seeded DC motor models (inertia 0.3x to 3x the
# default, friction and load varied), each tuned on the simulated board, and the
# default gains beside the tuned ones on the main job's trapezoidal move and on a
# 500-count step. A figure program, not a test; about a second of host time.
#
# Usage: scripts/tuning-table.sh [--models N] [--seed S] [--verbose]
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install-deps.sh host
cmake --preset default >/dev/null
cmake --build build/default --target tuning_table
build/default/bench/tuning_table "$@"
