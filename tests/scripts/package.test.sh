#!/usr/bin/env bash
# Builds the Debian package from the build folder, unpacks it into a scratch
# root and checks what an operator would rely on: the files are where the
# package says, the dependencies are declared, and the unit is sound.
# Usage: package.test.sh <binary> <build dir>
set -euo pipefail

binary=$1
build=$2
scratch=$(mktemp -d)
pid=
cleanup() {
  if [[ -n $pid ]]; then kill -KILL "$pid" 2>/dev/null || true; wait "$pid" 2>/dev/null || true; fi
  [[ -n ${KEEP_SCRATCH:-} ]] || rm -rf "$scratch"; echo "# scratch $scratch"
}
trap cleanup EXIT

source "$(dirname "${BASH_SOURCE[0]}")/lib/check.sh"

[[ -x $binary ]] || { echo "no binary at $binary"; exit 1; }

(cd "$build" && cpack -G DEB -B "$scratch/out" >"$scratch/cpack.log" 2>&1) || { cat "$scratch/cpack.log"; exit 1; }
debs=("$scratch"/out/*.deb)
[[ -f ${debs[0]} ]] || { echo "cpack made no .deb"; cat "$scratch/cpack.log"; exit 1; }
deb=${debs[0]}
echo "# package: $(basename "$deb")"

root=$scratch/root
dpkg-deb -x "$deb" "$root"
listing=$(dpkg-deb -c "$deb" | awk '{print $NF}')

listed() { grep -qxF "./$1" <<<"$listing" && [[ -e $root/$1 ]]; }
check "binary listed and unpacked at usr/bin/hello-backend" listed usr/bin/hello-backend
check "binary is executable" test -x "$root/usr/bin/hello-backend"
unit_path=usr/lib/systemd/system/hello-backend.service
check "unit listed and unpacked at $unit_path" listed "$unit_path"
unit=$root/$unit_path

unit_value() { sed -n "s/^$1=//p" "$unit" | tail -n 1; }
exec_start=$(unit_value ExecStart)
check "ExecStart names the packaged binary ($exec_start)" listed "${exec_start#/}"
check "Type=simple" test "$(unit_value Type)" = simple
check "Restart=on-failure" test "$(unit_value Restart)" = on-failure
check "DynamicUser=yes" test "$(unit_value DynamicUser)" = yes
check "no User= or Group= (nothing runs as root)" bash -c "! grep -Eq '^(User|Group)=' '$unit'"

limit=$(unit_value LimitNOFILE)
check "LimitNOFILE=$limit is a number" bash -c "[[ '$limit' =~ ^[0-9]+$ ]]"
check "LimitNOFILE covers 262144 connections with a margin" test "${limit:-0}" -gt 262144
if [[ -r /proc/sys/fs/nr_open ]]; then
  check "LimitNOFILE stays within fs.nr_open ($(cat /proc/sys/fs/nr_open))" \
    test "${limit:-0}" -le "$(cat /proc/sys/fs/nr_open)"
fi

depends=$(dpkg-deb -f "$deb" Depends)
echo "# Depends: $depends"
# A static binary needs no other package; one on shared libraries must name
# every package it links against.
if readelf -d "$root/usr/bin/hello-backend" | grep -q NEEDED; then
  for dep in libutf8proc2 libc6 libstdc++6 libgcc-s1; do
    check "depends on $dep" bash -c "tr ',' '\n' <<<'$depends' | sed 's/^ *//; s/[ (].*//' | grep -qxF '$dep'"
  done
else
  check "a static binary depends on nothing" test -z "$depends"
fi

# The unpacked binary still runs and prints its banner (port 3000 is ours).
"$root/usr/bin/hello-backend" >"$scratch/stdout" 2>"$scratch/stderr" &
pid=$!
for _ in $(seq 1 200); do
  grep -q "PID \.*  *$pid " "$scratch/stdout" 2>/dev/null && break
  kill -0 "$pid" 2>/dev/null || break
  sleep 0.025
done
check "unpacked binary prints its banner with its PID" grep -q "PID \.*  *$pid " "$scratch/stdout"
kill -KILL "$pid" 2>/dev/null || true
wait "$pid" 2>/dev/null || true
pid=
check "unpacked binary wrote nothing to stderr" test ! -s "$scratch/stderr"

if command -v systemd-analyze >/dev/null 2>&1; then
  # verify insists that ExecStart exists on this machine, so check a copy that
  # points at the unpacked binary; any complaint at all counts as a failure.
  mkdir -p "$scratch/verify"
  sed "s#^ExecStart=.*#ExecStart=$root/usr/bin/hello-backend#" "$unit" >"$scratch/verify/hello-backend.service"
  if out=$(systemd-analyze verify --man=no "$scratch/verify/hello-backend.service" 2>&1) && [[ -z $out ]]; then
    check "systemd-analyze verify is silent" true
  else
    echo "$out"
    check "systemd-analyze verify is silent" false
  fi
else
  echo "SKIP - systemd-analyze verify (systemd-analyze not installed)"
fi

echo "# package checks: $passed ok, $failed not ok"
[[ $failed -eq 0 ]]
