#!/usr/bin/env bash
# The board builds, checked on this host. The modules are compiled with Debian's
# ARM cross compiler (a kernel's compiler: no C library in them), the programs
# with the board toolchain (scripts/board-toolchain.sh, built once and cached):
#   modules  both modules compiled with a 2.6 ARM kernel's flags and then their
#            Kbuild files' (ARMv4 code) against our kernel headers, from the
#            lists in their Kbuild files, linked into .ko files as Kbuild links
#            them, for a kernel tree with its own FIFO and one without, then
#            checked for what the board cannot run or the kernel cannot load
#            (scripts/arm-objcheck.sh), which must refuse the same modules'
#            ARMv4T code and the FIFO's plain names where the kernel has them;
#   config   config for the board (its /dev/mem layer) and a control program
#            with the control library: static programs, ARMv4T code throughout;
#   tests    the host test suite cross-built with the board toolchain and run
#            under qemu-arm's ARMv4T core with the board kernel's release, its
#            system calls and those of the board programs audited against
#            2.6.18's (scripts/syscall-audit.sh); the board programs of that
#            tree (board-programs.txt: mivoctl, mivo-bitinfo) checked whole;
#   compare  the main job (mivo-run) on the host and under qemu-arm: the same bytes.
#   checker  first: the tests of the object checker and of the audit.
# (The load scripts' test is a CTest test of every build, tests/target.)
#
# Usage: scripts/target-check.sh [checker|modules|config|tests|compare]...   (default: all)
# Build trees: build-arm-modules, build-arm-config, build-arm, build-arm-hostref
# (the host's mivo-run) and build-arm-toolchain (Debian's compiler, unpacked).
set -euo pipefail
cd "$(dirname "$0")/.."
top=$PWD
steps=("$@")
[ ${#steps[@]} -gt 0 ] || steps=(checker modules config tests compare)
jobs=${CMAKE_BUILD_PARALLEL_LEVEL:-$(nproc)}

# --- Cross compiler -----------------------------------------------------------
# Debian's ARM cross compilers conflict with gcc-multilib, which the 32-bit host
# build needs. Where gcc-multilib is installed, the two compiler packages are
# unpacked into build-arm-toolchain instead of installed; everything else they
# need (binutils, C and C++ libraries, cc1) installs as usual.
toolchain() {
  scripts/install-deps.sh ci
  [ -z "${CROSS:-}" ] || return 0 # the caller's own tools
  if command -v arm-linux-gnueabi-gcc >/dev/null && command -v arm-linux-gnueabi-g++ >/dev/null; then
    CROSS=arm-linux-gnueabi-
    return
  fi
  if ! dpkg-query -W -f='${Status}' gcc-multilib 2>/dev/null | grep -q "install ok installed"; then
    DEBIAN_FRONTEND=noninteractive apt-get install -y -q --no-install-recommends \
      gcc-arm-linux-gnueabi g++-arm-linux-gnueabi
    CROSS=arm-linux-gnueabi-
    return
  fi
  local tc=$top/build-arm-toolchain gccpkg major
  gccpkg=$(apt-cache show gcc-arm-linux-gnueabi | sed -n 's/^Depends:.*\(gcc-[0-9][0-9]*-arm-linux-gnueabi\) .*/\1/p' | head -1)
  major=${gccpkg#gcc-}
  major=${major%%-*}
  if [ ! -x "$tc/bin/arm-linux-gnueabi-g++" ]; then
    echo "== unpacking $gccpkg and g++-$major-arm-linux-gnueabi into $tc (gcc-multilib is installed)"
    rm -rf "$tc"
    mkdir -p "$tc/debs" "$tc/bin"
    (cd "$tc/debs" && apt-get download -q "$gccpkg" "g++-$major-arm-linux-gnueabi" 2>/dev/null) ||
      (apt-get update -q && cd "$tc/debs" && apt-get download -q "$gccpkg" "g++-$major-arm-linux-gnueabi")
    local deb
    for deb in "$tc"/debs/*.deb; do dpkg-deb -x "$deb" "$tc/root"; done
    # cc1 and the target libraries come from the installed packages.
    local lib=usr/lib/gcc-cross/arm-linux-gnueabi/$major f
    for f in "/$lib"/*; do
      [ -e "$tc/root/$lib/${f##*/}" ] || ln -s "$f" "$tc/root/$lib/"
    done
    ln -s /usr/arm-linux-gnueabi "$tc/root/usr/arm-linux-gnueabi"
    ln -s "../root/usr/bin/arm-linux-gnueabi-gcc-$major" "$tc/bin/arm-linux-gnueabi-gcc"
    ln -s "../root/usr/bin/arm-linux-gnueabi-g++-$major" "$tc/bin/arm-linux-gnueabi-g++"
    for f in as ld objdump readelf nm size ar ranlib strip objcopy; do
      ln -s "/usr/bin/arm-linux-gnueabi-$f" "$tc/bin/"
    done
  fi
  CROSS=$tc/bin/arm-linux-gnueabi-
}

# The board toolchain: built on the first run, then taken from its cache.
board_toolchain() {
  if [ -z "${MIVO_BOARD_TOOLCHAIN:-}" ]; then
    MIVO_BOARD_TOOLCHAIN=$(scripts/board-toolchain.sh)
  fi
  export MIVO_BOARD_TOOLCHAIN
  BOARD_CROSS=$MIVO_BOARD_TOOLCHAIN/bin/arm-linux-musleabi-
  echo "== board toolchain: $MIVO_BOARD_TOOLCHAIN ($("${BOARD_CROSS}gcc" -dumpversion), $(tr '\n' ';' <"$MIVO_BOARD_TOOLCHAIN/versions.txt"))"
}

# A board program, linked: static, and ARMv4T code throughout, C library and
# compiler run time included (scripts/arm-objcheck.sh --program).
check_board_programs() { # programs...
  local prog
  for prog in "$@"; do
    if "${BOARD_CROSS}readelf" -lW "$prog" | grep -q -e INTERP -e DYNAMIC; then
      echo "$prog is not a static program"
      return 1
    fi
  done
  CROSS=$BOARD_CROSS scripts/arm-objcheck.sh --program "$@"
  echo "-- static ARMv4T programs, sizes as loaded (text + data + bss) and of the stripped file:"
  for prog in "$@"; do
    "${BOARD_CROSS}strip" -o "$prog.stripped" "$prog"
    echo "   $(basename "$prog"): $("${BOARD_CROSS}size" "$prog" | awk 'NR == 2 { print $1 " + " $2 " + " $3 }') bytes, $(stat -c %s "$prog.stripped") bytes"
    rm -f "$prog.stripped"
  done
}

# --- Module objects -----------------------------------------------------------
# A 2.6 ARM kernel's flags (scripts/kernel-cflags.sh), then each Kbuild file's.
# shellcheck source=scripts/kernel-cflags.sh
. scripts/kernel-cflags.sh
fifo_exports="kfifo_init kfifo_alloc kfifo_free __kfifo_put __kfifo_get"

# What the kernel's make reads from a directory's Kbuild file (or, without one,
# its Makefile, with KERNELRELEASE set as in a kernel build): "cflags: ...",
# "subdir DIR" for each obj-m entry DIR/, "module NAME: OBJECTS" for the others.
kbuild_lists() { # directory, extra make arguments
  local dir=$1 file
  shift
  file=$dir/Kbuild
  [ -f "$file" ] || file=$dir/Makefile
  make -s --no-print-directory -f - src="$dir" KERNELRELEASE=2.6 "$@" <<EOF
include $file
all:
	@echo "cflags: \$(EXTRA_CFLAGS)"
	@\$(foreach d,\$(filter %/,\$(obj-m)),echo "subdir \$(d:/=)";)
	@\$(foreach m,\$(patsubst %.o,%,\$(filter %.o,\$(obj-m))),echo "module \$(m): \$(or \$(\$(m)-objs),\$(m).o)";)
EOF
}

# The names a source exports, as the kernel's EXPORT_SYMBOL records them: the
# argument after macro expansion, so that -D renames of the Kbuild file count.
source_exports() { # source, compiler flags...
  local src=$1 name
  shift
  sed -n 's/^EXPORT_SYMBOL\(_GPL\)\{0,1\}(\([A-Za-z0-9_]*\)).*/\2/p' "$src" |
    while read -r name; do
      echo "$name" | "${CROSS}gcc" -E -P "$@" -x c - | tr -d ' '
    done
}

# Builds every module that modules/Makefile leads the kernel's build to, into
# $1, as the kernel's build does: NAME.o from the module's objects with the
# export records of EXPORT_SYMBOL (which our headers do not make), then
# NAME.ko from NAME.o and the NAME.mod.o of its module record and information
# (depends=, the modules whose exports it calls), as a 2.6 modpost writes it.
# NAME.exports lists the exports. Make arguments follow (srctree=: the tree).
build_modules() {
  local out=$1 ko
  shift
  rm -rf "$out"
  build_dir "$out" "$top/modules" "$@"
  for ko in "$out"/*.o; do link_ko "$out" "$(basename "$ko" .o)"; done
}

build_dir() { # output, directory, make arguments
  local out=$1 dir=$2 line cflags='' name objs o missing
  shift 2
  while IFS= read -r line; do
    case "$line" in
      "cflags: "*) cflags=${line#cflags: } ;;
      "subdir "*) build_dir "$out" "$dir/${line#subdir }" "$@" ;;
      "module "*)
        name=${line#module }
        name=${name%%:*}
        objs=${line#*: }
        mkdir -p "$out/$name"
        local built=()
        : >"$out/$name.exports"
        for o in $objs; do
          # shellcheck disable=SC2086 # EXTRA_CFLAGS is a list of words
          "${CROSS}gcc" "${kernel_cflags[@]}" $cflags -I "$dir" -c "$dir/${o%.o}.c" -o "$out/$name/$o"
          # shellcheck disable=SC2086
          source_exports "$dir/${o%.o}.c" $cflags >>"$out/$name.exports"
          built+=("$out/$name/$o")
        done
        sort -o "$out/$name.exports" "$out/$name.exports"
        {
          echo '#include "kbuild_records.h"'
          awk '{ print "extern char " $1 "[];\nKERNEL_EXPORT(" $1 ");" }' "$out/$name.exports"
        } >"$out/$name/exports.c"
        "${CROSS}gcc" "${kernel_cflags[@]}" -I tests/target -c "$out/$name/exports.c" -o "$out/$name/exports.o"
        # Kbuild links a module of several objects into one with ld -r.
        "${CROSS}ld" -r -o "$out/$name.o" "${built[@]}" "$out/$name/exports.o"
        # An export whose function is missing fails the board's build.
        missing=$(comm -23 "$out/$name.exports" \
          <("${CROSS}nm" -g --defined-only "$out/$name.o" | awk '{ print $3 }' | sort))
        [ -z "$missing" ] || { echo "$name exports what it does not define: $missing"; return 1; }
        ;;
    esac
  done < <(kbuild_lists "$dir" "$@")
}

link_ko() { # output, module name
  local out=$1 name=$2 other depends=
  for other in "$out"/*.exports; do
    [ "$other" != "$out/$name.exports" ] || continue
    if [ -n "$(comm -12 <("${CROSS}nm" -u "$out/$name.o" | awk '{ print $NF }' | sort) "$other")" ]; then
      depends=${depends:+$depends,}$(basename "$other" .exports)
    fi
  done
  cat >"$out/$name/mod.c" <<EOF
#include "kbuild_records.h"
int __sim_module_init(void);
void __sim_module_exit(void);
MODULE_RECORD("$name", __sim_module_init, __sim_module_exit);
MODULE_INFO_LINE(depends, "$depends");
EOF
  "${CROSS}gcc" "${kernel_cflags[@]}" -I tests/target -c "$out/$name/mod.c" -o "$out/$name.mod.o"
  "${CROSS}ld" -r -o "$out/$name.ko" "$out/$name.o" "$out/$name.mod.o"
}

# The board's module objects: built against a tree with its own FIFO (a 2.6.10
# or later kernel, the board's 2.6.18) and against one without (before 2.6.10),
# then checked as the loader sees them, each .ko.
check_modules() {
  local out=$top/build-arm-modules
  echo "== module objects as a 2.6 ARM kernel's build makes them (flags: ${kernel_cflags[*]}, then the Kbuild files')"
  rm -rf "$out"
  mkdir -p "$out/tree-fifo/include/linux" "$out/tree-nofifo/include/linux"
  : >"$out/tree-fifo/include/linux/kfifo.h"

  build_modules "$out/board" srctree="$out/tree-fifo"
  if [ ! -f "$out/board/mivointerrupt.ko" ] || [ ! -f "$out/board/mivomotor.ko" ]; then
    echo "modules/Makefile and the Kbuild files do not lead to both modules"
    return 1
  fi
  echo "-- code generation of both modules (modules/board.mk): $(board_codegen_cflags)"
  scripts/arm-objcheck.sh --kernel "$out"/board/*.ko
  echo "-- relocations of each .ko (all of them the four that a 2.6 loader applies):"
  local ko
  for ko in "$out"/board/*.ko; do
    echo "   $(basename "$ko"): $("${CROSS}readelf" -rW "$ko" | awk '$3 ~ /^R_ARM_/ { n[$3]++ } END { for (t in n) printf "%s %d  ", t, n[t] }')"
  done
  echo "-- object code of each module (ARM, as insmod gets it):"
  (cd "$out/board" && "${CROSS}size" ./*.ko)
  grep -q -x 'depends=mivointerrupt' <("${CROSS}readelf" -p .modinfo "$out/board/mivomotor.ko" | sed -n 's/^ *\[ *[0-9a-f]*\] *//p') ||
    { echo "mivomotor.ko does not depend on mivointerrupt"; return 1; }

  # mivomotor's calls into mivointerrupt are bound at insmod from what the
  # loaded modules export: each must be one of mivointerrupt's exports.
  local missing
  missing=$(comm -23 <("${CROSS}nm" -u "$out/board/mivomotor.ko" | awk '{ print $NF }' | grep '^mivo_interrupt_' | sort) \
    "$out/board/mivointerrupt.exports")
  if [ -n "$missing" ]; then
    echo "mivomotor calls what mivointerrupt does not export: $missing"
    return 1
  fi
  echo "-- mivointerrupt exports: $(tr '\n' ' ' <"$out/board/mivointerrupt.exports")"
  echo "-- mivomotor exports on a tree with its own FIFO: $(tr '\n' ' ' <"$out/board/mivomotor.exports")"
  check_fifo_names "$out/board" prefixed "a tree with include/linux/kfifo.h" || return 1

  # A tree without the FIFO: the plain names, which such a kernel does not have.
  build_modules "$out/old" srctree="$out/tree-nofifo"
  # That kernel's exports: what our headers declare, which is what the modules
  # call of it; their calls of each other the checker binds from their own
  # exports.
  comm -23 <("${CROSS}nm" -u "$out"/old/*.ko | awk '$1 == "U" { print $2 }' | sort -u) \
    <(sort -u "$out"/old/*.exports) >"$out/kernel-without-fifo.exports"
  scripts/arm-objcheck.sh --kernel --kernel-exports "$out/kernel-without-fifo.exports" "$out"/old/*.ko
  check_fifo_names "$out/old" plain "a tree without include/linux/kfifo.h" || return 1
  echo "-- mivomotor exports on a tree without it: $(tr '\n' ' ' <"$out/old/mivomotor.exports")"
  build_modules "$out/asked" srctree="$out/tree-nofifo" MIVO_KFIFO_PREFIX=y
  check_fifo_names "$out/asked" prefixed "MIVO_KFIFO_PREFIX=y" || return 1

  # The checker refuses what the loader refuses in these very modules: their
  # ARMv4T code (bx) with MIVO_ARMV4T=y, and the plain FIFO names on a kernel
  # that has them.
  build_modules "$out/armv4t" srctree="$out/tree-fifo" MIVO_ARMV4T=y
  expect_refused "$out/armv4t/mivointerrupt.ko" "relocations R_ARM_V4BX" || return 1
  expect_refused "$out/armv4t/mivomotor.ko" "relocations R_ARM_V4BX" || return 1
  expect_refused "$out/old/mivomotor.ko" "exports kfifo_init, and kernels from 2.6.10 on export it too" || return 1
}

check_fifo_names() { # build directory, prefixed|plain, which build
  local dir=$1 f
  for f in $fifo_exports; do
    # kfifo_init becomes mivo_kfifo_init, __kfifo_put mivo__kfifo_put
    local plain=no prefixed=no
    grep -q -x -e "$f" "$dir/mivomotor.exports" && plain=yes
    grep -q -x -e "mivo_${f#_}" "$dir/mivomotor.exports" && prefixed=yes
    if [ "$2" = prefixed ] && { [ $plain = yes ] || [ $prefixed = no ] ||
      "${CROSS}nm" "$dir/mivomotor.ko" | grep -q " $f\$"; }; then
      echo "$3: mivomotor should have mivo_${f#_} in place of $f"
      return 1
    fi
    if [ "$2" = plain ] && { [ $plain = no ] || [ $prefixed = yes ]; }; then
      echo "$3: mivomotor should export $f"
      return 1
    fi
  done
}

expect_refused() { # object, what the checker must say
  local out rc=0
  out=$(scripts/arm-objcheck.sh --kernel "$1" 2>&1) || rc=$?
  if [ $rc -ne 1 ] || ! grep -q -F -e "$2" <<<"$out"; then
    echo "the checker passes $1, which a 2.6.18 loader refuses (expected \"$2\"):"
    echo "$out"
    return 1
  fi
  echo "-- refused as expected: $(grep -F -e "$2" <<<"$out" | head -1)"
}

# --- config for the board -----------------------------------------------------
check_config() {
  local out=$top/build-arm-config
  echo "== config for the board (board toolchain, /dev/mem layer)"
  cmake -S config -B "$out" -G Ninja -DCMAKE_BUILD_TYPE=Release \
    -DCMAKE_TOOLCHAIN_FILE="$top/cmake/arm-board.cmake" -DMIVO_BOARD_TOOLCHAIN="$MIVO_BOARD_TOOLCHAIN" >/dev/null
  cmake --build "$out" -j "$jobs"
  local objs
  mapfile -t objs < <(find "$out" -name '*.o' | sort)
  [ ${#objs[@]} -gt 0 ] || { echo "no objects in $out"; return 1; }
  CROSS=$BOARD_CROSS scripts/arm-objcheck.sh "${objs[@]}"
  grep -q -x "$out/config" "$out/board-programs.txt" || { echo "config is not among $out/board-programs.txt"; return 1; }
  # It is not run here but for its usage message: it would map this host's /dev/mem.
  check_board_programs "$out/config"

  # A control program on the board: the control library with the C library's
  # system calls and the example program, as tools/runner/example/jog.cpp says.
  local prog=$top/build-arm-config/programs src
  echo "== the control library and the example control program for the board"
  rm -rf "$prog"
  mkdir -p "$prog"
  local flags=(-std=c++20 -marm -march=armv4t -mtune=arm9tdmi -mfloat-abi=soft -O2
    -Wall -Wextra -Werror -Wno-psabi -I include -DMIVO_ON_BOARD)
  for src in library/axis.cpp library/posix_calls.cpp tools/runner/example/jog.cpp; do
    "${BOARD_CROSS}g++" "${flags[@]}" -c "$src" -o "$prog/$(basename "${src%.cpp}").o"
  done
  "${BOARD_CROSS}g++" -static -o "$prog/jog" "$prog"/*.o
  CROSS=$BOARD_CROSS scripts/arm-objcheck.sh "$prog"/*.o
  check_board_programs "$prog/jog"
}

# --- The host test suite on 32-bit ARM ----------------------------------------
# ConfigProcess starts the config program as a child process: an ARM program
# that execs another ARM program needs the host kernel to run it (binfmt_misc),
# which user-mode QEMU alone does not give. Everything else runs, under qemu's
# ARMv4T core (cmake/arm-board.cmake), each process's system calls traced for
# the audit.
check_tests() {
  local out=$top/build-arm
  echo "== host test suite cross-built with the board toolchain, under qemu-arm -cpu ti925t -r 2.6.18"
  cmake --preset arm >/dev/null
  cmake --build "$out" -j "$jobs"
  local CROSS=$BOARD_CROSS

  # The board's tools come out of the same tree, built with the board's flags:
  # their objects must be ARMv4T code like config's.
  local dir objs=()
  for dir in library/CMakeFiles/mivo_control.dir tools/mivoctl/CMakeFiles/mivoctl_tool.dir \
    tools/mivoctl/CMakeFiles/mivoctl.dir tools/bitinfo/CMakeFiles/mivo_bitinfo.dir \
    tools/bitinfo/CMakeFiles/mivo-bitinfo.dir; do
    [ -d "$out/$dir" ] || { echo "no $dir in $out: has a board tool moved?"; return 1; }
    mapfile -t -O ${#objs[@]} objs < <(find "$out/$dir" -name '*.o')
  done
  echo "-- board tools (mivoctl, mivo-bitinfo, the control library): ${#objs[@]} objects"
  scripts/arm-objcheck.sh "${objs[@]}"
  # The modules that the tests load are the board's code (modules/board.mk).
  local codegen obj
  codegen=$(board_codegen_cflags)
  [ "$codegen" = -march=armv4 ] || { echo "modules/board.mk gives $codegen: update this check"; return 1; }
  mapfile -t objs < <(find "$out/modules" -name '*.o')
  [ ${#objs[@]} -gt 0 ] || { echo "no module objects in $out/modules"; return 1; }
  for obj in "${objs[@]}"; do
    "${CROSS}readelf" -A "$obj" | grep -q '^ *Tag_CPU_arch: v4$' ||
      { echo "$obj is not built as the board's modules are ($codegen)"; return 1; }
  done
  echo "-- module objects under test: ${#objs[@]}, all ARMv4 code as on the board"
  local programs
  mapfile -t programs <"$out/board-programs.txt"
  echo "-- board programs of this tree: ${programs[*]##*/}"
  check_board_programs "${programs[@]}"

  local traces=$out/syscall-traces
  rm -rf "$traces"
  mkdir -p "$traces"
  QEMU_STRACE=1 QEMU_LOG_FILENAME="$traces/trace.%d" \
    ctest --test-dir "$out" --output-on-failure -j "$jobs" --timeout 900 -E '^config_ConfigProcess\.'
  # The board programs on their own too, as far as this host lets them run:
  # their start, options and files (config would map /dev/mem; mivoctl finds no
  # device files here).
  local qemu=(qemu-arm -cpu ti925t -r 2.6.18) prog
  for prog in "${programs[@]}" "$top/build-arm-config/config" "$top/build-arm-config/programs/jog"; do
    [ -x "$prog" ] || continue
    QEMU_STRACE=1 QEMU_LOG_FILENAME="$traces/trace.%d" "${qemu[@]}" "$prog" --help >/dev/null 2>&1 || true
  done
  QEMU_STRACE=1 QEMU_LOG_FILENAME="$traces/trace.%d" "${qemu[@]}" "$out/tools/bitinfo/mivo-bitinfo" \
    "$out/sample.bit" >/dev/null
  QEMU_STRACE=1 QEMU_LOG_FILENAME="$traces/trace.%d" "${qemu[@]}" "$out/tools/mivoctl/mivoctl" status \
    >/dev/null 2>&1 || true
  echo "-- system calls of the suite and the board programs ($(find "$traces" -type f | wc -l) processes):"
  scripts/syscall-audit.sh "$traces"/trace.*
}

# --- The same main job on the host and on ARM ---------------------------------
# The simulation is deterministic: the runner's samples and report must be the
# same bytes on ARM (unsigned char, EABI layout, soft-float double) as on the host.
compare_runs() {
  local host=$top/build-arm-hostref out=$top/build-arm/compare
  echo "== mivo-run on the host and under qemu-arm, compared byte for byte"
  cmake --preset arm-hostref >/dev/null
  cmake --build "$host" -j "$jobs" --target mivo-run
  cmake --build "$top/build-arm" -j "$jobs" --target mivo-run
  rm -rf "$out"
  local args=(--duration 1 --seed 7 --no-plots)
  "$host/tools/runner/mivo-run" "${args[@]}" -o "$out/host" >"$out.host.log" 2>&1
  qemu-arm -cpu ti925t -r 2.6.18 -L "$MIVO_BOARD_TOOLCHAIN/sysroot" "$top/build-arm/tools/runner/mivo-run" "${args[@]}" -o "$out/arm" \
    >"$out.arm.log" 2>&1
  local f differ=0
  for f in "$out"/host/*; do
    cmp "$f" "$out/arm/${f##*/}" || differ=1
  done
  [ $differ -eq 0 ] || { echo "host and ARM runs differ (logs: $out.host.log, $out.arm.log)"; return 1; }
  echo "-- same: $(cd "$out/host" && echo *)"
}

toolchain
export CROSS
board_toolchain
for step in "${steps[@]}"; do
  case "$step" in
    checker)
      CROSS=$CROSS timeout 300 tests/target/objcheck_test.sh
      timeout 300 tests/target/syscall_audit_test.sh || [ $? -eq 77 ]
      ;;
    modules) check_modules ;;
    config) check_config ;;
    tests) check_tests ;;
    compare) compare_runs ;;
    *) echo "unknown step $step" >&2; exit 2 ;;
  esac
done
echo "target checks passed"
