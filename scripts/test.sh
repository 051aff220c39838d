#!/usr/bin/env bash
# Builds the project and runs every test on the simulated board.
# Usage: scripts/test.sh [default|sanitize|m32|release|instrumented]
set -euo pipefail
cd "$(dirname "$0")/.."
preset=${1:-default}
if [ "$preset" = default ]; then scripts/install-deps.sh host; else scripts/install-deps.sh ci; fi
cmake --workflow --preset "$preset"
