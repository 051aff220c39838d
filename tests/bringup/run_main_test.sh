#!/usr/bin/env bash
# scripts/run-main.sh takes the paths of its options from the caller's
# directory, not from the repository's.
# Usage: run_main_test.sh SOURCE_TREE MIVO_RUN
set -euo pipefail
source_tree=$1 run=$2
scratch=$(mktemp -d "${TMPDIR:-/tmp}/mivo_run_main_XXXXXX")
trap 'rm -rf "$scratch"' EXIT
fail() { echo "FAIL: $*" >&2; exit 1; }
cd "$scratch"

printf '# counts\n0\n25\n50\n' >ramp.csv
MIVO_RUN=$run "$source_tree/scripts/run-main.sh" --trajectory ramp.csv --duration 0.2 -o myrun --no-plots \
  >log 2>&1 || { cat log; fail "run-main.sh with relative paths"; }
[ -s myrun/report.txt ] && [ -s myrun/axis0.csv ] || fail "no output in the caller's myrun"
grep -q "set-points from ramp.csv;" myrun/report.txt || fail "report does not name ramp.csv"
[ ! -e "$source_tree/myrun" ] || fail "output written into the source tree"

printf '0,1\n0,1\n0,abc\n' >bad.csv
if MIVO_RUN=$run "$source_tree/scripts/run-main.sh" --trajectory bad.csv -o badrun >log 2>&1; then
  fail "a bad trajectory ran"
fi
grep -qxF "mivo-run: bad.csv:3: column 2: 'abc' is not a whole number of counts" log || { cat log; fail "message"; }
echo "run-main.sh test passed"
