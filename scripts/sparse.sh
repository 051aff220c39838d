#!/usr/bin/env bash
# Runs the kernel's checker over all module C, the deliverables' and the test
# modules', with our kernel headers: address spaces (__user, __iomem), undeclared
# globals, bad casts. Any finding fails. tests/target/objcheck_faults.c is no
# module: it is the object checker's own fault list (scripts/arm-objcheck.sh).
set -euo pipefail
cd "$(dirname "$0")/.."
status=0
for f in $(git ls-files 'modules/*.c' 'tests/*.c' | grep -v '^tests/target/' | sort); do
  sparse -Wsparse-error -nostdinc -D__KERNEL__ -I sim/kernel/include -I include -I modules -I "$(dirname "$f")" "$f" || status=1
done
exit $status
