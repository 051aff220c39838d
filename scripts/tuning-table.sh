#!/usr/bin/env bash
# The tuning figure table: seeded DC motor models over the range a user's axes
# span (inertia 0.2x to 5x, friction 0.3x to 3x, load up to 0.08 N m, supply 6 V
# to 24 V), each tuned on the simulated board, and the default gains beside the
# tuned ones (without and with their lead) on the main job's trapezoidal move, on
# a 500-count step and at rest after it. A figure program, not a test; under a
# second of host time.
#
# Usage: scripts/tuning-table.sh [--models N] [--seed S] [--verbose]
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install-deps.sh host
cmake --preset default >/dev/null
cmake --build build/default --target tuning_table
build/default/bench/tuning_table "$@"
