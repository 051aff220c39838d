#!/usr/bin/env bash
# Checks that the C++ sources are clang-format clean. The kernel-style C (modules,
# our kernel headers and the modules' inlined accesses, test modules, the board
# checks' module code in tests/target) follows the kernel's own style instead.
set -euo pipefail
cd "$(dirname "$0")/.."
files=$(git ls-files '*.cpp' '*.hpp' '*.h' | grep -v -E '^(modules/|sim/kernel/include/|sim/kernel/inline/|include/mivo/motor_ioctl\.h$)' |
  grep -v -E '^tests/([^/]+/(modules|core|client|probe)|target)/' || true)
[ -z "$files" ] && exit 0
clang-format --dry-run -Werror $files
