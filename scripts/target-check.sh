#!/usr/bin/env bash
# The board builds, checked on this host with Debian's ARM cross compiler:
#   modules  both modules compiled as ARMv4T objects with a 2.6 ARM kernel's
#            flags against our kernel headers, from the lists in their Kbuild
#            files, linked as Kbuild links them, then checked for what the board
#            cannot run or the kernel cannot load (scripts/arm-objcheck.sh);
#   config   config for the board (its /dev/mem layer) and a control program
#            with the control library, ARMv4T code;
#   tests    the host test suite cross-built for 32-bit ARM and run under qemu-arm;
#            the board tools of that tree (mivoctl, mivo-bitinfo) checked as ARMv4T code;
#   compare  the main job (mivo-run) on the host and under qemu-arm: the same bytes.
#   checker  first: the test of the object checker itself.
# (The load scripts' test is a CTest test of every build, tests/target.)
#
# Usage: scripts/target-check.sh [checker|modules|config|tests|compare]...   (default: all)
# Build trees: build-arm-modules, build-arm-config, build-arm, build-arm-hostref
# (the host's mivo-run) and build-arm-toolchain.
set -euo pipefail
cd "$(dirname "$0")/.."
top=$PWD
steps=("$@")
[ ${#steps[@]} -gt 0 ] || steps=(checker modules config tests compare)
jobs=$(nproc)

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

# --- Module objects -----------------------------------------------------------
# A 2.6 ARM kernel's flags for an ARM920T (ARMv4T) board with the EABI, soft
# float and frame pointers; -fno-pie because Debian's compiler makes
# position-independent code by default and no 2.6 module loader links it.
kernel_cflags=(
  -std=gnu89 -nostdinc -ffreestanding -D__KERNEL__ -DMODULE
  -D__LINUX_ARM_ARCH__=4 -Uarm
  -marm -march=armv4t -mtune=arm9tdmi -mabi=aapcs-linux -mno-thumb-interwork -msoft-float
  -O2 -fno-strict-aliasing -fno-common -fno-pie -fno-stack-protector
  -fno-omit-frame-pointer -mapcs -mno-sched-prolog
  -Wall -Wextra -Wundef -Wstrict-prototypes -Wno-trigraphs -Wno-unused-parameter -Werror
  -I sim/kernel/include
)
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
# $1 (NAME.o, NAME.exports); make arguments follow.
build_modules() {
  local out=$1
  shift
  rm -rf "$out"
  build_dir "$out" "$top/modules" "$@"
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
        # Kbuild links a module of several objects into one with ld -r.
        "${CROSS}ld" -r -o "$out/$name.o" "${built[@]}"
        sort -o "$out/$name.exports" "$out/$name.exports"
        # An export whose function is missing fails the board's build.
        missing=$(comm -23 "$out/$name.exports" \
          <("${CROSS}nm" -g --defined-only "$out/$name.o" | awk '{ print $3 }' | sort))
        [ -z "$missing" ] || { echo "$name exports what it does not define: $missing"; return 1; }
        ;;
    esac
  done < <(kbuild_lists "$dir" "$@")
}

check_modules() {
  local out=$top/build-arm-modules
  echo "== module objects for ARMv4T (flags: ${kernel_cflags[*]})"
  build_modules "$out/default"
  if [ ! -f "$out/default/mivointerrupt.o" ] || [ ! -f "$out/default/mivomotor.o" ]; then
    echo "modules/Makefile and the Kbuild files do not lead to both modules"
    return 1
  fi
  scripts/arm-objcheck.sh --kernel "$out"/default/*.o
  echo "-- object code of each module (ARM, before the kernel's modpost):"
  (cd "$out/default" && "${CROSS}size" ./*.o)

  # mivomotor's calls into mivointerrupt are bound at insmod from what the
  # loaded modules export: each must be one of mivointerrupt's exports.
  local missing
  missing=$(comm -23 <("${CROSS}nm" -u "$out/default/mivomotor.o" | awk '{ print $NF }' | grep '^mivo_interrupt_' | sort) \
    "$out/default/mivointerrupt.exports")
  if [ -n "$missing" ]; then
    echo "mivomotor calls what mivointerrupt does not export: $missing"
    return 1
  fi
  echo "-- mivointerrupt exports: $(tr '\n' ' ' <"$out/default/mivointerrupt.exports")"
  echo "-- mivomotor exports: $(tr '\n' ' ' <"$out/default/mivomotor.exports")"
  local clash
  clash=$(comm -12 "$out/default/mivomotor.exports" <(tr ' ' '\n' <<<"$fifo_exports" | sort) | tr '\n' ' ')
  [ -z "$clash" ] || echo "-- note: 2.6.10 and later kernels export these FIFO names too: $clash(see README)"

  # The Kbuild switch that moves the FIFO's exports to prefixed names.
  build_modules "$out/prefixed" MIVO_KFIFO_PREFIX=y
  scripts/arm-objcheck.sh --kernel "$out"/prefixed/*.o
  local f
  for f in $fifo_exports; do
    # kfifo_init becomes mivo_kfifo_init, __kfifo_put mivo__kfifo_put
    if grep -q -x -e "$f" "$out/prefixed/mivomotor.exports" ||
      ! grep -q -x -e "mivo_${f#_}" "$out/prefixed/mivomotor.exports"; then
      echo "MIVO_KFIFO_PREFIX=y: mivomotor should export mivo_${f#_} instead of $f"
      return 1
    fi
    if "${CROSS}nm" "$out/prefixed/mivomotor.o" | grep -q " $f\$"; then
      echo "MIVO_KFIFO_PREFIX=y: mivomotor still has a symbol $f"
      return 1
    fi
  done
  echo "-- MIVO_KFIFO_PREFIX=y: mivomotor exports $(tr '\n' ' ' <"$out/prefixed/mivomotor.exports")"
}

# --- config for the board -----------------------------------------------------
check_config() {
  local out=$top/build-arm-config
  echo "== config for the board (ARMv4T, /dev/mem layer)"
  cmake -S config -B "$out" -G Ninja -DCMAKE_BUILD_TYPE=Release \
    -DCMAKE_TOOLCHAIN_FILE="$top/cmake/arm-linux-gnueabi.cmake" -DMIVO_ARM_CROSS="$CROSS" >/dev/null
  cmake --build "$out" -j "$jobs"
  local objs
  mapfile -t objs < <(find "$out" -name '*.o' | sort)
  [ ${#objs[@]} -gt 0 ] || { echo "no objects in $out"; return 1; }
  scripts/arm-objcheck.sh "${objs[@]}"
  "${CROSS}readelf" -h "$out/config" | grep -q 'Machine: *ARM' || { echo "$out/config is not an ARM program"; return 1; }
  # It is not run here: it would map this host's /dev/mem.
  (cd "$out" && "${CROSS}size" config)

  # A control program on the board: the control library with the C library's
  # system calls and the example program, as tools/runner/example/jog.cpp says.
  local prog=$top/build-arm-config/programs src
  echo "== the control library and the example control program for the board"
  rm -rf "$prog"
  mkdir -p "$prog"
  local flags=(-std=c++20 -marm -march=armv4t -mtune=arm9tdmi -mfloat-abi=soft -O2
    -Wall -Wextra -Werror -Wno-psabi -I include -DMIVO_ON_BOARD)
  for src in library/axis.cpp library/posix_calls.cpp tools/runner/example/jog.cpp; do
    "${CROSS}g++" "${flags[@]}" -c "$src" -o "$prog/$(basename "${src%.cpp}").o"
  done
  "${CROSS}g++" -o "$prog/jog" "$prog"/*.o
  scripts/arm-objcheck.sh "$prog"/*.o
  (cd "$prog" && "${CROSS}size" jog)
}

# --- The host test suite on 32-bit ARM ----------------------------------------
# ConfigProcess starts the config program as a child process: an ARM program
# that execs another ARM program needs the host kernel to run it (binfmt_misc),
# which user-mode QEMU alone does not give. Everything else runs.
check_tests() {
  local out=$top/build-arm
  echo "== host test suite cross-built for ARM (armel, ARMv4T code) under qemu-arm"
  cmake -S . -B "$out" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DMIVO_BENCHMARKS=OFF \
    -DCMAKE_TOOLCHAIN_FILE="$top/cmake/arm-linux-gnueabi.cmake" -DMIVO_ARM_CROSS="$CROSS" >/dev/null
  cmake --build "$out" -j "$jobs"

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
  (cd "$out/tools" && "${CROSS}size" mivoctl/mivoctl bitinfo/mivo-bitinfo)

  ctest --test-dir "$out" --output-on-failure -j "$jobs" --timeout 900 -E '^config_ConfigProcess\.'
}

# --- The same main job on the host and on ARM ---------------------------------
# The simulation is deterministic: the runner's samples and report must be the
# same bytes on ARM (unsigned char, EABI layout, soft-float double) as on the host.
compare_runs() {
  local host=$top/build-arm-hostref out=$top/build-arm/compare
  echo "== mivo-run on the host and under qemu-arm, compared byte for byte"
  cmake -S . -B "$host" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DMIVO_BENCHMARKS=OFF >/dev/null
  cmake --build "$host" -j "$jobs" --target mivo-run
  cmake --build "$top/build-arm" -j "$jobs" --target mivo-run
  rm -rf "$out"
  local args=(--duration 1 --seed 7 --no-plots)
  "$host/tools/runner/mivo-run" "${args[@]}" -o "$out/host" >"$out.host.log" 2>&1
  qemu-arm -L /usr/arm-linux-gnueabi "$top/build-arm/tools/runner/mivo-run" "${args[@]}" -o "$out/arm" \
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
for step in "${steps[@]}"; do
  case "$step" in
    checker) CROSS=$CROSS tests/target/objcheck_test.sh ;;
    modules) check_modules ;;
    config) check_config ;;
    tests) check_tests ;;
    compare) compare_runs ;;
    *) echo "unknown step $step" >&2; exit 2 ;;
  esac
done
echo "target checks passed"
