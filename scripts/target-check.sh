#!/usr/bin/env bash
# The board builds, checked on this host with Debian's ARM cross compiler:
#   modules  both modules compiled as ARMv4T objects with a 2.6 ARM kernel's
#            flags against our kernel headers, from the lists in their Kbuild
#            files, linked as Kbuild links them, then checked for what the board
#            cannot run or the kernel cannot load (scripts/arm-objcheck.sh);
#   config   config for the board (its /dev/mem layer), ARMv4T code;
#   tests    the host test suite cross-built for 32-bit ARM and run under qemu-arm.
# Before them, the checker's own test and the board load scripts' test.
#
# Usage: scripts/target-check.sh [checker|modules|config|tests]...   (default: all)
# Build trees: build-arm-modules, build-arm-config, build-arm (and build-arm-toolchain).
set -euo pipefail
cd "$(dirname "$0")/.."
top=$PWD
steps=("$@")
[ ${#steps[@]} -gt 0 ] || steps=(checker modules config tests)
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
    for f in /$lib/*; do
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
# -fvisibility=hidden lets our headers' EXPORT_SYMBOL show the exports.
kernel_cflags=(
  -std=gnu89 -nostdinc -ffreestanding -D__KERNEL__ -DMODULE
  -D__LINUX_ARM_ARCH__=4 -Uarm
  -marm -march=armv4t -mtune=arm9tdmi -mabi=aapcs-linux -mno-thumb-interwork -msoft-float
  -O2 -fno-strict-aliasing -fno-common -fno-pie -fno-stack-protector
  -fno-omit-frame-pointer -mapcs -mno-sched-prolog
  -Wall -Wextra -Wundef -Wstrict-prototypes -Wno-trigraphs -Wno-unused-parameter -Werror
  -fvisibility=hidden
  -I sim/kernel/include
)
fifo_exports="kfifo_init kfifo_alloc kfifo_free __kfifo_put __kfifo_get"

# Prints "cflags: ..." and one "module NAME: OBJECTS" line for a Kbuild file, as
# the kernel's make would read it.
kbuild_lists() { # directory, extra make arguments
  local dir=$1
  shift
  make -s --no-print-directory -f - src="$dir" "$@" <<EOF
include $dir/Kbuild
all:
	@echo "cflags: \$(EXTRA_CFLAGS)"
	@\$(foreach m,\$(obj-m:.o=),echo "module \$(m): \$(or \$(\$(m)-objs),\$(m).o)";)
EOF
}

exports_of() { # object: its exported names, one a line
  "${CROSS}readelf" -sW "$1" |
    awk '$5 == "GLOBAL" && $6 == "DEFAULT" && $7 != "UND" { print $8 }' |
    grep -v -x -e __this_module -e sim_module_init -e sim_module_exit | sort
}

# Builds every module of modules/*/Kbuild into $1; make arguments follow.
build_modules() {
  local out=$1 dir line cflags name objs o
  shift
  rm -rf "$out"
  for dir in "$top"/modules/*/; do
    dir=${dir%/}
    [ -f "$dir/Kbuild" ] || continue
    cflags=
    while IFS= read -r line; do
      case "$line" in
        "cflags: "*) cflags=${line#cflags: } ;;
        "module "*)
          name=${line#module }
          name=${name%%:*}
          objs=${line#*: }
          mkdir -p "$out/$name"
          local built=()
          for o in $objs; do
            # shellcheck disable=SC2086 # EXTRA_CFLAGS is a list of words
            "${CROSS}gcc" "${kernel_cflags[@]}" $cflags -I "$dir" -c "$dir/${o%.o}.c" -o "$out/$name/$o"
            built+=("$out/$name/$o")
          done
          # Kbuild links a module of several objects into one with ld -r.
          "${CROSS}ld" -r -o "$out/$name.o" "${built[@]}"
          ;;
      esac
    done < <(kbuild_lists "$dir" "$@")
  done
}

check_modules() {
  local out=$top/build-arm-modules
  echo "== module objects for ARMv4T (flags: ${kernel_cflags[*]})"
  build_modules "$out/default"
  scripts/arm-objcheck.sh --kernel "$out"/default/*.o
  echo "-- object code of each module (ARM, before the kernel's modpost):"
  (cd "$out/default" && "${CROSS}size" ./*.o)

  # mivomotor's calls into mivointerrupt are bound at insmod from what the
  # loaded modules export: each must be one of mivointerrupt's exports.
  local missing
  missing=$(comm -23 <("${CROSS}nm" -u "$out/default/mivomotor.o" | awk '{ print $NF }' | grep '^mivo_interrupt_' | sort) \
    <(exports_of "$out/default/mivointerrupt.o"))
  if [ -n "$missing" ]; then
    echo "mivomotor calls what mivointerrupt does not export: $missing"
    return 1
  fi
  echo "-- mivointerrupt exports: $(exports_of "$out/default/mivointerrupt.o" | tr '\n' ' ')"
  echo "-- mivomotor exports: $(exports_of "$out/default/mivomotor.o" | tr '\n' ' ')"
  local clash
  clash=$(comm -12 <(exports_of "$out/default/mivomotor.o") <(tr ' ' '\n' <<<"$fifo_exports" | sort) | tr '\n' ' ')
  [ -z "$clash" ] || echo "-- note: 2.6.10 and later kernels export these FIFO names too: $clash(see README)"

  # The Kbuild switch that moves the FIFO's exports to prefixed names.
  build_modules "$out/prefixed" MIVO_KFIFO_PREFIX=y
  scripts/arm-objcheck.sh --kernel "$out"/prefixed/*.o
  local f
  for f in $fifo_exports; do
    if exports_of "$out/prefixed/mivomotor.o" | grep -q -x -e "$f"; then
      echo "MIVO_KFIFO_PREFIX=y: mivomotor still exports $f"
      return 1
    fi
    # kfifo_init becomes mivo_kfifo_init, __kfifo_put mivo__kfifo_put
    if ! exports_of "$out/prefixed/mivomotor.o" | grep -q -x -e "mivo_${f#_}"; then
      echo "MIVO_KFIFO_PREFIX=y: mivomotor does not export mivo_${f#_}"
      return 1
    fi
  done
  echo "-- MIVO_KFIFO_PREFIX=y: mivomotor exports $(exports_of "$out/prefixed/mivomotor.o" | grep kfifo | tr '\n' ' ')"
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
}

# --- The host test suite on 32-bit ARM ----------------------------------------
check_tests() {
  local out=$top/build-arm
  echo "== host test suite cross-built for ARM (armel, ARMv4T code) under qemu-arm"
  cmake -S . -B "$out" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DMIVO_BENCHMARKS=OFF \
    -DCMAKE_TOOLCHAIN_FILE="$top/cmake/arm-linux-gnueabi.cmake" -DMIVO_ARM_CROSS="$CROSS" >/dev/null
  cmake --build "$out" -j "$jobs"
  ctest --test-dir "$out" --output-on-failure -j "$jobs" --timeout 900
}

toolchain
export CROSS
for step in "${steps[@]}"; do
  case "$step" in
    checker) CROSS=$CROSS tests/target/objcheck_test.sh ;;
    modules) check_modules ;;
    config) check_config ;;
    tests) check_tests ;;
    *) echo "unknown step $step" >&2; exit 2 ;;
  esac
done
echo "target checks passed"
