#!/usr/bin/env bash
# Runs the kernel's checker over the module sources with our kernel headers:
# address spaces (__user, __iomem), undeclared globals, bad casts. Any finding fails.
set -euo pipefail
cd "$(dirname "$0")/.."
status=0
for f in $(find modules tests -path '*modules*' -name '*.c' | sort); do
  sparse -Wsparse-error -nostdinc -D__KERNEL__ -I sim/kernel/include -I include -I modules -I "$(dirname "$f")" "$f" || status=1
done
exit $status
