#!/usr/bin/env bash
# cmake --install of a build tree into a scratch prefix, moved elsewhere before
# use: the installed mivo-run finds its modules and sample bit file beside
# itself, no installed program carries a path of the build or source tree, and
# a control program builds against the installed package with CMake
# (find_package(mivo), shared and static) and with pkg-config.
# Usage: install_test.sh BUILD_TREE SOURCE_TREE CXX_COMPILER
set -euo pipefail
build=$1 source=$2 cxx=$3
scratch=$(mktemp -d "${TMPDIR:-/tmp}/mivo_install_XXXXXX")
trap 'rm -rf "$scratch"' EXIT
fail() { echo "FAIL: $*" >&2; exit 1; }

cmake --install "$build" --prefix "$scratch/staged" >"$scratch/install.log" || { cat "$scratch/install.log"; fail "install"; }
mv "$scratch/staged" "$scratch/prefix"
prefix=$scratch/prefix

for f in bin/mivoctl bin/mivo-bitinfo bin/mivo-run bin/mivo-sim-shell bin/mkbit bin/mivo-sim-config \
  include/mivo/axis.hpp include/mivo/motor_ioctl.h lib/libmivo_control.a lib/libmivo_control.so \
  lib/cmake/mivo/mivoConfig.cmake lib/pkgconfig/mivo.pc lib/mivo/modules/mivointerrupt.ko.so \
  lib/mivo/modules/mivomotor.ko.so share/mivo/sample.bit share/mivo/board/mivo_load share/mivo/board/mivo_unload \
  share/man/man1/mivo-sim-config.1; do
  [ -e "$prefix/$f" ] || fail "$f not installed"
done
if command -v help2man >/dev/null; then
  for p in mivoctl mivo-bitinfo mivo-run mivo-sim-shell mkbit; do
    grep -q '^\.SH OPTIONS' "$prefix/share/man/man1/$p.1" || fail "man page of $p has no options"
  done
fi

# No path of the trees in the programs (debug information aside: stripped copies).
for f in "$prefix"/bin/* "$prefix"/lib/mivo/*.so "$prefix"/lib/libmivo_control.so; do
  strip -o "$scratch/stripped" "$f"
  if strings -a "$scratch/stripped" | grep -F -e "$build" -e "$source" >"$scratch/paths"; then
    fail "$f names the build or source tree: $(head -3 "$scratch/paths")"
  fi
done

# The main job from the installed programs, in a directory away from both trees.
mkdir "$scratch/work"
(cd "$scratch/work" && env -u MIVO_MODULE_DIR -u MIVO_SAMPLE_BIT "$prefix/bin/mivo-run" --duration 0.05 \
  --no-plots -o run >"$scratch/run.log" 2>&1) || { cat "$scratch/run.log"; fail "installed mivo-run"; }
grep -qF "config $prefix/share/mivo/sample.bit" "$scratch/run.log" || fail "mivo-run did not use the installed sample"
[ -s "$scratch/work/run/report.txt" ] || fail "no report from the installed mivo-run"
if MIVO_MODULE_DIR=$scratch/none "$prefix/bin/mivo-run" --duration 0.05 --no-plots -o "$scratch/work/run2" \
  >"$scratch/missing.log" 2>&1; then
  fail "mivo-run ran without its modules"
fi
grep -qF "mivo-run: the simulated board's modules: $scratch/none/mivointerrupt.ko.so does not exist (from MIVO_MODULE_DIR)" \
  "$scratch/missing.log" || { cat "$scratch/missing.log"; fail "no clear message for missing modules"; }

# A program against the package: CMake, shared and static.
cmake -S "$source/tests/install/consumer" -B "$scratch/consumer" -G Ninja -DCMAKE_CXX_COMPILER="$cxx" \
  -DCMAKE_PREFIX_PATH="$prefix" >"$scratch/consumer.log" 2>&1 &&
  cmake --build "$scratch/consumer" >>"$scratch/consumer.log" 2>&1 || { cat "$scratch/consumer.log"; fail "CMake consumer"; }
for program in consumer consumer_static; do
  out=$("$scratch/consumer/$program" "$scratch/no_axis") || fail "$program: $out"
  [ "$out" = "open on $scratch/no_axis: No such file or directory" ] || fail "$program printed: $out"
done
# Whole output first: with pipefail, grep -q leaving early would fail ldd with SIGPIPE.
libs=$(ldd "$scratch/consumer/consumer")
grep -qF "$prefix/lib/libmivo_control.so" <<<"$libs" || fail "consumer does not use the installed shared library"

# The same with pkg-config.
export PKG_CONFIG_PATH=$prefix/lib/pkgconfig
read -ra flags <<<"$(pkg-config --cflags --libs mivo)"
"$cxx" "$source/tests/install/consumer/main.cpp" "${flags[@]}" -Wl,-rpath,"$(pkg-config --variable=libdir mivo)" \
  -o "$scratch/consumer_pc" || fail "pkg-config consumer"
out=$("$scratch/consumer_pc" "$scratch/no_axis") || fail "consumer_pc: $out"
[ "$out" = "open on $scratch/no_axis: No such file or directory" ] || fail "consumer_pc printed: $out"
echo "install test passed"
