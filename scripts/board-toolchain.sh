#!/usr/bin/env bash
# The board's cross toolchain: GCC for arm-linux-musleabi (C and C++), ARMv4T
# code in ARM state, soft float, over the musl C library, built from Debian's
# packages alone:
#   GCC       gcc-12-source (Debian's tarball with Debian's build fix for a tree
#             without the GFDL manuals, gcc-gfdl-build.diff),
#   binutils  binutils-arm-linux-gnueabi (the same EABI ELF tools: this
#             toolchain's arm-linux-musleabi-as, -ld, ... are links to them),
#   musl      Debian's musl source package (apt-get source, from a deb-src
#             entry that this script adds where there is none).
# Every library in it, the C library's own start-up code included, is ARMv4T
# code; programs link statically with -static (the board needs no C library of
# its own) or dynamically against the sysroot's /lib/ld-musl-arm.so.1.
#
# The toolchain goes to $MIVO_BOARD_TOOLCHAIN_CACHE/<key> (default
# /var/cache/mivo/board-toolchain), outside any clone, and is built once: the key
# holds the three packages' versions and a hash of this script's commands, so a new package
# version or a changed recipe builds a new one beside it. Builds of the same key
# wait for each other (flock).
#
# Usage: scripts/board-toolchain.sh       builds the toolchain if it is not there
#                                         and prints its directory (bin/arm-linux-musleabi-g++,
#                                         sysroot/); the build's output goes to stderr
# MIVO_BOARD_TOOLCHAIN_JOBS: parallel jobs of the build (default: every core).
set -euo pipefail
cd "$(dirname "$0")/.."
recipe=$PWD/scripts/board-toolchain.sh
target=arm-linux-musleabi
cache=${MIVO_BOARD_TOOLCHAIN_CACHE:-/var/cache/mivo/board-toolchain}
jobs=${MIVO_BOARD_TOOLCHAIN_JOBS:-$(nproc)}
log() { echo "board-toolchain: $*" >&2; }

scripts/install-deps.sh board >&2

# musl's source package needs a deb-src entry for the release the host runs.
if ! apt-cache showsrc musl 2>/dev/null | grep -q '^Version:'; then
  # shellcheck source=/dev/null
  codename=$(. /etc/os-release && echo "$VERSION_CODENAME")
  mirror=$(sed -n 's/^URIs: *\(http[^ ]*debian\/*\)$/\1/p' /etc/apt/sources.list.d/*.sources 2>/dev/null | head -1)
  log "adding a deb-src entry for $codename (${mirror:-http://deb.debian.org/debian})"
  cat >/etc/apt/sources.list.d/mivo-deb-src.sources <<EOF
Types: deb-src
URIs: ${mirror:-http://deb.debian.org/debian}
Suites: $codename
Components: main
Signed-By: /usr/share/keyrings/debian-archive-keyring.gpg
EOF
  apt-get update -q >&2
fi

gcc_version=$(dpkg-query -W -f='${Version}' gcc-12-source)
binutils_version=$(dpkg-query -W -f='${Version}' binutils-arm-linux-gnueabi)
musl_version=$(apt-cache showsrc musl | sed -n 's/^Version: *//p' | sort -V | tail -1)
# The recipe's commands, not its comments, make the key.
recipe_hash=$(grep -v '^ *#' "$recipe" | sha256sum | cut -c1-12)
key="gcc-$gcc_version.binutils-$binutils_version.musl-$musl_version.$recipe_hash"
prefix=$cache/$key

mkdir -p "$cache"
exec 9>"$cache/.lock"
flock 9
if [ -f "$prefix/.complete" ]; then
  echo "$prefix"
  exit 0
fi

log "building $key in $prefix with $jobs jobs"
rm -rf "$prefix"
work=$(mktemp -d "${TMPDIR:-/tmp}/mivo-board-toolchain.XXXXXX")
trap 'rm -rf "$work"; [ -f "$prefix/.complete" ] || rm -rf "$prefix"' EXIT
sysroot=$prefix/sysroot
mkdir -p "$prefix/bin" "$prefix/$target/bin" "$sysroot"
times=$prefix/build-times.txt
: >"$times"
start=$(date +%s)
step_start=$start
stage() { # records how long the stage that ends here took
  local now
  now=$(date +%s)
  echo "$1 $((now - step_start)) s" >>"$times"
  log "$1 done in $((now - step_start)) s"
  step_start=$now
}

# binutils: Debian's arm-linux-gnueabi tools under this target's names.
for tool in addr2line ar as c++filt elfedit gprof ld ld.bfd nm objcopy objdump ranlib readelf size strings strip; do
  ln -s "/usr/bin/arm-linux-gnueabi-$tool" "$prefix/bin/$target-$tool"
done
for tool in ar as ld ld.bfd nm objcopy objdump ranlib readelf strip; do
  ln -s "../../bin/$target-$tool" "$prefix/$target/bin/$tool"
done
export PATH=$prefix/bin:$PATH

# Sources.
tar -xJf /usr/src/gcc-12/gcc-12.2.0-dfsg.tar.xz -C "$work"
gcc_src=$work/gcc-12.2.0
patch -s -d "$gcc_src" -p2 </usr/src/gcc-12/debian/patches/gcc-gfdl-build.diff
(cd "$work" && apt-get source -q musl >/dev/null 2>&1) ||
  { log "apt-get source musl failed"; exit 1; }
musl_src=$(find "$work" -maxdepth 1 -type d -name 'musl-*' | head -1)
stage sources

# musl's headers first: GCC's target libraries build against them.
make -s -C "$musl_src" ARCH=arm prefix=/usr DESTDIR="$sysroot" install-headers >&2

# The compiler. --with-arch, --with-mode and --with-float make ARMv4T ARM code
# with soft float the default of every compilation, the libraries' included.
mkdir "$work/gcc"
(cd "$work/gcc" && "$gcc_src/configure" --target=$target --prefix="$prefix" --with-sysroot="$sysroot" \
  --with-arch=armv4t --with-tune=arm9tdmi --with-mode=arm --with-float=soft \
  --enable-languages=c,c++ --disable-multilib --disable-nls --disable-bootstrap --disable-lto \
  --disable-libsanitizer --disable-libquadmath --disable-libgomp --disable-libitm --disable-libvtv \
  --disable-libssp --disable-libcc1 --disable-plugin --disable-gnu-indirect-function \
  --enable-threads=posix --enable-tls --enable-__cxa_atexit --disable-werror \
  --with-pkgversion="mivo board toolchain $recipe_hash" >&2)
make -C "$work/gcc" -j "$jobs" all-gcc >&2
make -C "$work/gcc" install-gcc >&2
stage all-gcc
# libgcc without its shared library, which needs the C library that is not
# built yet; the variable must reach libgcc's own make, hence inside MAKE.
make -C "$work/gcc" -j "$jobs" MAKE="make enable_shared=no" all-target-libgcc >&2
make -C "$work/gcc" MAKE="make enable_shared=no" install-target-libgcc >&2
stage libgcc

# musl, static and shared: libstdc++'s configure links test programs
# dynamically, and fails on a C library without libc.so.
(cd "$musl_src" && ./configure --target=$target --prefix=/usr --syslibdir=/lib \
  CROSS_COMPILE="$target-" CC="$target-gcc" >&2)
make -C "$musl_src" -j "$jobs" >&2
make -C "$musl_src" DESTDIR="$sysroot" install >&2
# The dynamic loader's link, relative so that the sysroot works where it is
# (qemu-arm -L sysroot).
ln -sf ../usr/lib/libc.so "$sysroot/lib/ld-musl-arm.so.1"
stage musl

# The rest: libgcc's shared library, libstdc++, libatomic (which 64-bit
# std::atomic needs: -latomic). libstdc++'s file system library uses the
# directory-relative calls (openat, unlinkat, fchmodat) where the C library has
# them, and musl does, but a 2.6.18 ARM kernel has none of them: it is told they
# are not there and uses the plain calls.
glibcxx_cv_openat=no glibcxx_cv_unlinkat=no glibcxx_cv_fchmodat=no \
  make -C "$work/gcc" -j "$jobs" >&2
make -C "$work/gcc" install >&2
# The run-time libraries of dynamically linked programs (the cross-built test
# suite under qemu-arm -L sysroot) where the board's loader looks for them.
cp -a "$prefix/$target/lib/"lib{stdc++,gcc_s,atomic}.so* "$sysroot/usr/lib/"
rm -f "$sysroot/usr/lib/"*-gdb.py
stage libstdc++

# Stripped: the host programs of all their symbols, the target libraries of
# their debugging information.
find "$prefix/bin" "$prefix/libexec" -type f -perm -u+x -exec strip -p {} + 2>/dev/null || true
find "$prefix" "$sysroot" \( -name '*.a' -o -name '*.so*' -o -name '*.o' \) -type f -path "*$target*" \
  -exec "$target-strip" -p --strip-debug {} + 2>/dev/null || true
find "$sysroot/usr/lib" \( -name '*.a' -o -name '*.so*' -o -name '*.o' \) -type f \
  -exec "$target-strip" -p --strip-debug {} + 2>/dev/null || true
rm -rf "$prefix/share" "$prefix/include"
find "$prefix" -name '*.la' -delete
stage strip

echo "total $(($(date +%s) - start)) s, $jobs jobs, $(du -sh "$prefix" | cut -f1) installed" >>"$times"
cat >"$prefix/versions.txt" <<EOF
gcc-12-source $gcc_version
binutils-arm-linux-gnueabi $binutils_version
musl (source) $musl_version
recipe $recipe_hash
EOF
log "$(tail -1 "$times")"
touch "$prefix/.complete"
echo "$prefix"
