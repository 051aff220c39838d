#!/usr/bin/env bash
# Test of the board's load and unload scripts (tools/board/mivo_load,
# mivo_unload), run by a POSIX shell against a scratch root, with stand-ins for
# insmod, rmmod, mknod, chgrp and chmod that log their arguments and can be
# told to fail. The node names are those of the simulated system's nodes
# (sim/system/system.cpp): /dev/mivo_interrupt<N>, /dev/mivo_motor<N>.
set -euo pipefail
scripts=$(cd "$(dirname "$0")/../../tools/board" && pwd)
shell=${MIVO_TEST_SH:-sh}
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

mkdir -p "$work/bin"
for tool in insmod rmmod mknod chgrp chmod; do
  cat >"$work/bin/$tool" <<'EOF'
#!/bin/sh
tool=${0##*/}
case $tool in
chgrp | chmod) # the files in one order, whatever the shell's glob gave
	what=$1
	shift
	echo "$tool $what $(printf '%s\n' "$@" | LC_ALL=C sort | tr '\n' ' ')" ;;
*) echo "$tool $*" ;;
esac | sed "s|$MIVO_ROOT||g; s| $||" >>"$MIVO_LOG"
for arg in "$@"; do # MIVO_FAIL: "tool file" pairs, the file by its last part
	case " $MIVO_FAIL " in *" $tool ${arg##*/} "*) exit 1 ;; esac
done
[ "$tool" = mknod ] && : >"$1"
exit 0
EOF
  chmod +x "$work/bin/$tool"
done

failed=0
passed=0
check() { # name, condition text, command...
  local name=$1 what=$2
  shift 2
  if "$@"; then
    passed=$((passed + 1))
  else
    echo "FAIL $name: $what"
    failed=$((failed + 1))
  fi
}

# run NAME GROUPFILE FAIL SCRIPT...: a fresh root, then the script; sets rc, log
run() {
  local name=$1 groups=$2
  shift 2
  root=$work/$name
  rm -rf "$root"
  mkdir -p "$root/dev" "$root/etc"
  printf '%s' "$groups" >"$root/etc/group"
  again "$@"
}

# again FAIL SCRIPT...: the script on the same root, with a fresh log
again() {
  local fail=$1
  shift
  : >"$work/log"
  rc=0
  PATH="$work/bin:$PATH" MIVO_ROOT=$root MIVO_LOG=$work/log MIVO_FAIL=$fail \
    "$shell" "$@" >/dev/null 2>&1 || rc=$?
  log=$(cat "$work/log")
}

nodes_of() { # name count major: the mknod lines of one module
  local i
  for ((i = 0; i < $2; i++)); do echo "mknod /dev/$1$i c $3 $i"; done
}
files_of() { # name count: " /dev/<name>0 ..." in the stand-ins' order
  local i
  for ((i = 0; i < $2; i++)); do echo "/dev/$1$i"; done | LC_ALL=C sort | tr '\n' ' ' | sed 's/^/ /; s/ $//'
}
present() { # root, names...: which of /dev/<names> exist, in order
  local r=$1 n
  shift
  for n in "$@"; do [ -e "$r/dev/$n" ] && echo "$n"; done
  return 0
}

# Load: interrupt module, its 16 nodes, group and mode; then the motor module and its 4.
ko=/opt/mivo
expected_load="insmod $ko/mivointerrupt.ko
$(nodes_of mivo_interrupt 16 210)
chgrp staff$(files_of mivo_interrupt 16)
chmod 664$(files_of mivo_interrupt 16)
insmod $ko/mivomotor.ko
$(nodes_of mivo_motor 4 214)
chgrp staff$(files_of mivo_motor 4)
chmod 664$(files_of mivo_motor 4)"
run load $'root:x:0:\nstaff:x:50:\n' "" "$scripts/mivo_load" $ko
check load "exit 0" test $rc -eq 0
check load "the calls in order" test "$log" = "$expected_load"

# Without a staff group the nodes go to wheel.
run wheel $'root:x:0:\nwheel:x:10:\n' "" "$scripts/mivo_load" $ko
check wheel "group wheel" grep -q -x "chgrp wheel$(files_of mivo_motor 4)" <<<"$log"

# Without a directory, the modules are looked for beside the script.
run beside "" "" "$scripts/mivo_load"
check beside "modules beside the script" test "$(head -1 <<<"$log")" = "insmod $scripts/mivointerrupt.ko"

# mivointerrupt refused: nothing else happens.
run no_interrupt "" "insmod mivointerrupt.ko" "$scripts/mivo_load" $ko
check no_interrupt "exit 1" test $rc -eq 1
check no_interrupt "only the insmod" test "$log" = "insmod $ko/mivointerrupt.ko"

# mivomotor refused (unknown symbols, say): its nodes are not made, the
# interrupt module and its nodes go again.
run no_motor "" "insmod mivomotor.ko" "$scripts/mivo_load" $ko
check no_motor "exit 1" test $rc -eq 1
check no_motor "ends with rmmod mivointerrupt" test "$(tail -1 <<<"$log")" = "rmmod mivointerrupt"
check no_motor "no mknod for the motor" test "$(grep -c 'c 214' <<<"$log" || true)" = 0
check no_motor "no nodes left" test -z "$(ls "$root/dev")"

# A node that cannot be made, or not given its group or mode, undoes the load
# in reverse order: no module stays loaded, no node stays behind.
# name | the failing call | the calls the log must end with
unwind_cases=(
  "interrupt_mknod|mknod mivo_interrupt5|mknod /dev/mivo_interrupt5 c 210 5
rmmod mivointerrupt"
  "interrupt_chgrp|chgrp mivo_interrupt0|rmmod mivointerrupt"
  "motor_mknod|mknod mivo_motor2|mknod /dev/mivo_motor2 c 214 2
rmmod mivomotor
rmmod mivointerrupt"
  "motor_chmod|chmod mivo_motor3|chmod 664$(files_of mivo_motor 4)
rmmod mivomotor
rmmod mivointerrupt"
)
for c in "${unwind_cases[@]}"; do
  IFS='|' read -r -d '' name fail tail_expected <<<"$c" || true
  tail_expected=${tail_expected%$'\n'}
  run "$name" "" "$fail" "$scripts/mivo_load" $ko
  check "$name" "exit 1" test $rc -eq 1
  check "$name" "ends with: $tail_expected" test "$(tail -n "$(wc -l <<<"$tail_expected")" <<<"$log")" = "$tail_expected"
  check "$name" "no nodes left" test -z "$(ls "$root/dev")"
  check "$name" "every insmod undone" test "$(grep -c '^insmod' <<<"$log")" = "$(grep -c '^rmmod' <<<"$log")"
done

# A second load replaces the nodes it finds.
run reload "" "" "$scripts/mivo_load" $ko
again "" "$scripts/mivo_load" $ko
check reload "exit 0 again" test $rc -eq 0
check reload "the same calls again" test "$log" = "${expected_load//staff/wheel}"

# Unload: mivomotor and its nodes, then mivointerrupt and its nodes.
run unload "" "" "$scripts/mivo_load" $ko
again "" "$scripts/mivo_unload"
check unload "exit 0" test $rc -eq 0
check unload "rmmod in reverse order" test "$log" = $'rmmod mivomotor\nrmmod mivointerrupt'
check unload "no nodes left" test -z "$(ls "$root/dev")"

# mivomotor busy (a file open): the script stops, every node stays.
run busy "" "" "$scripts/mivo_load" $ko
again "rmmod mivomotor" "$scripts/mivo_unload"
check busy "exit 1" test $rc -eq 1
check busy "mivointerrupt left alone" test "$log" = "rmmod mivomotor"
check busy "all 20 nodes kept" test "$(present "$root" mivo_interrupt{0..15} mivo_motor{0..3} | wc -l)" = 20

# mivointerrupt busy after mivomotor went: the interrupt nodes stay.
run interrupt_busy "" "" "$scripts/mivo_load" $ko
again "rmmod mivointerrupt" "$scripts/mivo_unload"
check interrupt_busy "exit 1" test $rc -eq 1
check interrupt_busy "motor nodes gone, interrupt nodes kept" \
  test "$(present "$root" mivo_interrupt{0..15} mivo_motor{0..3} | tr '\n' ' ')" = "$(printf 'mivo_interrupt%d ' {0..15})"

echo "load scripts: $passed passed, $failed failed"
[ $failed -eq 0 ]
